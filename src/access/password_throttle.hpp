// Password checks, by client address and for the whole service: logins and the password
// asked again for a backup export or a change of the sign-in methods share them, so that
// guesses cannot move between them. A browser that has signed in before (a device cookie,
// device_cookie.hpp) has a budget of its own that strangers cannot spend.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace access_control {

// The network an address belongs to for the throttle: its /24 for IPv4, its /64 for IPv6
// ("192.0.2.0/24", "2001:db8::/64"); text that is no address stands for itself.
std::string address_prefix(std::string const& address);

// Password checks per client address, per network and for the whole service. Per address:
// after a few failures each further one doubles the wait before the next attempt, up to a
// minute, and attempts still being checked count as failures until they are known, so
// parallel guesses gain nothing. Per network (address_prefix) the same with more free
// failures, so that rotating through the addresses of one network gains little. For
// everyone together: a bucket of checks that refills slowly, so guesses from many networks
// are slowed as well. A browser with a device cookie (`device`, its id) is checked only
// against its own failures, as an address is: neither strangers' failures nor the shared
// bucket hold it back. A success forgets the address (or device) and gives its check back.
// Loop thread only.
class PasswordThrottle {
public:
    static constexpr unsigned free_failures = 5;
    static constexpr unsigned free_failures_per_network = 20;
    static constexpr std::chrono::seconds longest_wait{60};
    static constexpr double shared_checks = 10;
    static constexpr std::chrono::seconds shared_refill{2};  // one check back per interval

    // Takes a check for this address (or device), or gives the time to wait before it may
    // try again.
    std::chrono::seconds begin(std::string const& address, std::string const& device = {})
    {
        auto const now = Clock::now();
        if (!device.empty()) return take(device_key(device), free_failures, now);
        for (auto const& [key, free] : stranger_keys(address))
            if (auto wait = wait_of(key, free, now); wait.count() > 0) return wait;
        refill(now);
        if (shared_left_ < 1) {
            auto const missing = (1 - shared_left_) * std::chrono::duration<double>(shared_refill).count();
            return std::chrono::seconds(static_cast<long>(std::ceil(missing)));
        }
        shared_left_ -= 1;
        for (auto const& [key, free] : stranger_keys(address)) take(key, free, now);
        return std::chrono::seconds(0);
    }

    // Ends a check that begin() let through: whether the password matched, or nullopt when
    // it was not checked after all (the service was busy).
    void end(std::string const& address, std::optional<bool> matched, std::string const& device = {})
    {
        if (!device.empty()) {
            note(device_key(device), free_failures, matched);
            return;
        }
        if (!matched || *matched) shared_left_ = std::min(shared_checks, shared_left_ + 1);
        for (auto const& [key, free] : stranger_keys(address)) note(key, free, matched);
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        unsigned failures = 0;
        unsigned in_flight = 0;
        Clock::time_point blocked_until{};
    };
    struct Key {
        std::string key;
        unsigned free;
    };

    static std::string device_key(std::string const& device) { return "device " + device; }

    static std::array<Key, 2> stranger_keys(std::string const& address)
    {
        return {Key{"address " + address, free_failures},
                Key{"network " + address_prefix(address), free_failures_per_network}};
    }

    std::chrono::seconds wait_of(std::string const& key, unsigned free, Clock::time_point now) const
    {
        auto entry = entries_.find(key);
        if (entry == entries_.end()) return std::chrono::seconds(0);
        auto const& known = entry->second;
        if (known.blocked_until > now) return std::chrono::ceil<std::chrono::seconds>(known.blocked_until - now);
        // Attempts still being checked may all fail: they count as failures meanwhile.
        if (known.in_flight > 0 && known.failures + known.in_flight >= free) return std::chrono::seconds(1);
        return std::chrono::seconds(0);
    }

    // The entry's wait, or a check taken on it.
    std::chrono::seconds take(std::string const& key, unsigned free, Clock::time_point now)
    {
        if (auto wait = wait_of(key, free, now); wait.count() > 0) return wait;
        if (entries_.size() >= 4096) forget_idle();
        ++entries_[key].in_flight;
        return std::chrono::seconds(0);
    }

    void note(std::string const& key, unsigned free, std::optional<bool> matched)
    {
        auto& entry = entries_[key];
        if (entry.in_flight > 0) --entry.in_flight;
        if (!matched) {
            if (entry.in_flight == 0 && entry.failures == 0) entries_.erase(key);
            return;
        }
        if (*matched) {
            entry.failures = 0;
            entry.blocked_until = {};
            if (entry.in_flight == 0) entries_.erase(key);
            return;
        }
        ++entry.failures;
        if (entry.failures < free) return;
        auto const doublings = std::min(entry.failures - free, 6u);
        entry.blocked_until = Clock::now() + std::min(std::chrono::seconds(1u << doublings), longest_wait);
    }

    void refill(Clock::time_point now)
    {
        auto const elapsed = std::chrono::duration<double>(now - refilled_) / shared_refill;
        shared_left_ = std::min(shared_checks, shared_left_ + elapsed);
        refilled_ = now;
    }

    // Entries that may try again are dropped first when the table is full.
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
