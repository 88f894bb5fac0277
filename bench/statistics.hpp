// Percentiles of latency samples and the medians across runs.
#pragma once

#include <vector>

namespace bench {

// The value below which `fraction` of the samples lie (nearest rank); 0 for no samples.
double percentile(std::vector<double> samples, double fraction);
double median(std::vector<double> values);

}  // namespace bench
