/*
 * Sorts its own copy of the values, so the caller's order stays as it was, and answers 0 for an
 * empty list.
 */
#include "statistics.hpp"

#include <algorithm>
#include <cmath>

namespace bench {

double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    // Ranks count from 1: fraction 0.95 of 10 samples gives rank 10, index 9. The clamp turns rank
    // 0 into 1.
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace bench
