// Password checks, by client address and for the whole service: logins and the password
// asked again for a backup export share them, so that guesses cannot move between the two.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace access_control {

// Password checks per client address and for the whole service. Per address: after a few
// failures each further one doubles the wait before the next attempt, up to a minute, and
// attempts still being checked count as failures until they are known, so parallel
// guesses gain nothing. For everyone together: a bucket of checks that refills slowly, so
// guesses from many addresses are slowed as well (the owner waits seconds, not minutes). A
// success forgets the address and gives its check back. Loop thread only.
class PasswordThrottle {
public:
    static constexpr unsigned free_failures = 5;
    static constexpr std::chrono::seconds longest_wait{60};
    static constexpr double shared_checks = 10;
    static constexpr std::chrono::seconds shared_refill{2};  // one check back per interval

    // Takes a check for this address, or gives the time to wait before it may try again.
    std::chrono::seconds begin(std::string const& address)
    {
        auto const now = Clock::now();
        if (auto entry = entries_.find(address); entry != entries_.end()) {
            auto const& known = entry->second;
            if (known.blocked_until > now) return std::chrono::ceil<std::chrono::seconds>(known.blocked_until - now);
            // Attempts still being checked may all fail: they count as failures meanwhile.
            if (known.in_flight > 0 && known.failures + known.in_flight >= free_failures)
                return std::chrono::seconds(1);
        }
        refill(now);
        if (shared_left_ < 1) {
            auto const missing = (1 - shared_left_) * std::chrono::duration<double>(shared_refill).count();
            return std::chrono::seconds(static_cast<long>(std::ceil(missing)));
        }
        shared_left_ -= 1;
        if (entries_.size() >= 4096) forget_idle();
        ++entries_[address].in_flight;
        return std::chrono::seconds(0);
    }

    // Ends a check that begin() let through: whether the password matched, or nullopt when
    // it was not checked after all (the service was busy).
    void end(std::string const& address, std::optional<bool> matched)
    {
        auto& entry = entries_[address];
        if (entry.in_flight > 0) --entry.in_flight;
        if (!matched || *matched) shared_left_ = std::min(shared_checks, shared_left_ + 1);
        if (!matched) {
            if (entry.in_flight == 0 && entry.failures == 0) entries_.erase(address);
            return;
        }
        if (*matched) {
            entry.failures = 0;
            entry.blocked_until = {};
            if (entry.in_flight == 0) entries_.erase(address);
            return;
        }
        ++entry.failures;
        if (entry.failures < free_failures) return;
        auto const doublings = std::min(entry.failures - free_failures, 6u);
        entry.blocked_until = Clock::now() + std::min(std::chrono::seconds(1u << doublings), longest_wait);
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        unsigned failures = 0;
        unsigned in_flight = 0;
        Clock::time_point blocked_until{};
    };

    void refill(Clock::time_point now)
    {
        auto const elapsed = std::chrono::duration<double>(now - refilled_) / shared_refill;
        shared_left_ = std::min(shared_checks, shared_left_ + elapsed);
        refilled_ = now;
    }

    // Addresses that may try again are dropped first when the table is full.
    void forget_idle()
    {
        std::erase_if(entries_, [now = Clock::now()](auto const& entry) {
            return entry.second.in_flight == 0 && entry.second.blocked_until + longest_wait < now;
        });
        if (entries_.size() >= 4096) entries_.clear();
    }

    std::map<std::string, Entry> entries_;
    double shared_left_ = shared_checks;
    Clock::time_point refilled_ = Clock::now();
};

// The one throttle of the process.
PasswordThrottle& password_throttle();

}  // namespace access_control
