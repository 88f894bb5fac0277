// The bound on consecutive wrong second-factor codes (NIST SP 800-63B 5.2.2 asks for at
// most 100). Whoever knows the password may guess codes from any number of addresses, so
// the count is kept for the account, not per address: for each browser with a device
// cookie (device_cookie.hpp) and once for everyone else together, so that a stranger's
// guesses never hold back the owner's own browser. After a few free failures each further
// one doubles the wait before the next code is checked, from 30 s up to 15 minutes; at the
// bound the app's codes are refused until a recovery code (far beyond guessing) or a
// signed-in browser's code is accepted. A right code ends the count. Kept in memory: a
// restart, which needs root, starts it afresh. Loop thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

namespace access_control {

class CodeGuessLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned free_failures = 5;
    static constexpr unsigned most_failures = 100;
    static constexpr std::chrono::seconds first_wait{30};
    static constexpr std::chrono::seconds longest_wait{15 * 60};

    // The wait before the next code of this device ("" for everyone without one) is checked.
    std::chrono::seconds wait(std::string const& device, Clock::time_point now = Clock::now()) const
    {
        auto found = entries_.find(device);
        if (found == entries_.end() || found->second.blocked_until <= now) return std::chrono::seconds(0);
        return std::chrono::ceil<std::chrono::seconds>(found->second.blocked_until - now);
    }

    // Whether the bound is reached: only recovery codes are checked.
    bool locked(std::string const& device) const
    {
        auto found = entries_.find(device);
        return found != entries_.end() && found->second.failures >= most_failures;
    }

    // Counts a wrong code; gives the consecutive failures so far.
    unsigned note_failure(std::string const& device, Clock::time_point now = Clock::now())
    {
        if (!entries_.contains(device) && entries_.size() >= 1024) forget_quiet(now);
        auto& entry = entries_[device];
        ++entry.failures;
        if (entry.failures >= free_failures) {
            auto const doublings = std::min(entry.failures - free_failures, 5u);
            entry.blocked_until = now + std::min<std::chrono::seconds>(first_wait * (1u << doublings), longest_wait);
        }
        return entry.failures;
    }

    void note_success(std::string const& device) { entries_.erase(device); }

private:
    struct Entry {
        unsigned failures = 0;
        Clock::time_point blocked_until{};
    };

    // Devices whose wait has passed make room first; everyone else's count is never dropped.
    void forget_quiet(Clock::time_point now)
    {
        std::erase_if(entries_, [now](auto const& entry) {
            return !entry.first.empty() && entry.second.failures < most_failures && entry.second.blocked_until <= now;
        });
    }

    std::map<std::string, Entry> entries_;
};

// The one limit of the process.
CodeGuessLimit& code_guess_limit();

}  // namespace access_control
