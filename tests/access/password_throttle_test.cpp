// The throttle's networks and devices, and the bound on wrong second-factor codes, without
// bcrypt or sockets: each case drives the classes as the sign-in does.
#include <gtest/gtest.h>

#include <string>

#include "access/code_guess_limit.hpp"
#include "access/password_throttle.hpp"

namespace {

using access_control::CodeGuessLimit;
using access_control::PasswordThrottle;
using namespace std::chrono_literals;

// One failed check of `address` (or `device`); false when the throttle said wait.
bool fail_once(PasswordThrottle& throttle, std::string const& address, std::string const& device = {})
{
    if (throttle.begin(address, device).count() > 0) return false;
    throttle.end(address, false, device);
    return true;
}

TEST(PasswordThrottle, AddressesFallIntoTheirNetworks)
{
    struct Row {
        char const* address;
        char const* prefix;
    } const rows[] = {
        {"192.0.2.77", "192.0.2.0/24"},
        {"::ffff:192.0.2.77", "192.0.2.0/24"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (auto const& row : rows) EXPECT_EQ(access_control::address_prefix(row.address), row.prefix) << row.address;
}

TEST(PasswordThrottle, RotatingThroughOneNetworkIsHeldBackThere)
{
    PasswordThrottle throttle;
    // Spread over time as a patient guesser would: the shared bucket never runs dry here.
    unsigned let_through = 0;
    for (int host = 1; host <= 40; ++host) {
        auto const address = "2001:db8:0:7::" + std::to_string(host);
        if (fail_once(throttle, address)) ++let_through;
        throttle.end("refill", std::nullopt);  // gives the shared check back, as a busy answer does
    }
    EXPECT_EQ(let_through, PasswordThrottle::free_failures_per_network);
    EXPECT_GT(throttle.begin("2001:db8:0:7::99").count(), 0) << "a fresh address of the same /64";
    EXPECT_EQ(throttle.begin("2001:db8:0:8::1").count(), 0) << "another /64";
}

TEST(PasswordThrottle, StrangersNeverSpendADevicesBudget)
{
    PasswordThrottle throttle;
    for (int host = 1; host <= 30; ++host) fail_once(throttle, "10.0." + std::to_string(host) + ".1");
    EXPECT_GT(throttle.begin("10.9.9.9").count(), 0) << "the shared bucket is spent";
    EXPECT_EQ(throttle.begin("10.9.9.9", "device-a").count(), 0);
    throttle.end("10.9.9.9", true, "device-a");

    // A device's own failures hold back that device only.
    for (unsigned i = 0; i < PasswordThrottle::free_failures; ++i)
        EXPECT_TRUE(fail_once(throttle, "10.9.9.9", "device-b"));
    EXPECT_GT(throttle.begin("10.9.9.9", "device-b").count(), 0);
    EXPECT_EQ(throttle.begin("10.9.9.9", "device-a").count(), 0);
}

TEST(CodeGuessLimit, WaitsGrowAndTheBoundStopsAppCodes)
{
    CodeGuessLimit limit;
    auto now = CodeGuessLimit::Clock::now();
    for (unsigned i = 1; i < CodeGuessLimit::free_failures; ++i) {
        limit.note_failure("", now);
        EXPECT_EQ(limit.wait("", now).count(), 0) << i;
    }
    limit.note_failure("", now);
    EXPECT_EQ(limit.wait("", now), CodeGuessLimit::first_wait);
    limit.note_failure("", now);
    EXPECT_EQ(limit.wait("", now), 2 * CodeGuessLimit::first_wait);
    EXPECT_EQ(limit.wait("device", now).count(), 0) << "a device keeps its own count";

    unsigned failures = 0;
    while (!limit.locked("")) {
        now += CodeGuessLimit::longest_wait;
        EXPECT_LE(limit.wait("", now).count(), 0);
        failures = limit.note_failure("", now);
        EXPECT_LE(limit.wait("", now), CodeGuessLimit::longest_wait);
    }
    EXPECT_EQ(failures, CodeGuessLimit::most_failures);
    EXPECT_FALSE(limit.locked("device"));
    limit.note_success("");
    EXPECT_FALSE(limit.locked(""));
    EXPECT_EQ(limit.wait("", now).count(), 0);
}

}  // namespace
