// A fresh data directory per test, the in-memory secret loaded from it, and the lines that
// the access-control loggers wrote during the test (each as "[level] message").
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "access/bcrypt.hpp"
#include "access/jwt_secret.hpp"
#include "access/token_signer.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/random_ids.hpp"

namespace access_test {

namespace fs = std::filesystem;

// SetUp adds the capturing sink to these loggers and TearDown takes it off the same ones; a logger
// missing here writes lines that logged() cannot see.
inline constexpr char const* logger_names[] = {"pelmora", "ssh_config_manager", "theme_manager", "customcmd_manager",
                                               "backup_manager"};

class AccessTest : public ::testing::Test {
protected:
    // The order matters: the data directory is set and the sink attached before the secret is
    // initialised, so the secret belongs to this test's directory and log lines about it are
    // captured.
    void SetUp() override
    {
        // The random suffix keeps test processes that run at the same time out of each other's
        // directories.
        data_dir_ = fs::temp_directory_path() / ("pelmora_access_test_" + common::random_hex(12));
        fs::create_directories(data_dir_);
        common::set_data_dir(data_dir_);

        // The sink holds a reference to captured_, not a copy, so the stream has to outlive it.
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
        sink_->set_pattern("[%l] %v");
        for (auto name : logger_names) common::logger(name).sinks().push_back(sink_);

        ::testing::internal::CaptureStdout();
        // Whatever this prints is captured and dropped, to keep it out of the test output.
        access_control::init_jwt_secret();
        ::testing::internal::GetCapturedStdout();
    }

    void TearDown() override
    {
        // The loggers outlive the fixture; a sink left behind would write into a destroyed stream
        // during the next test.
        for (auto name : logger_names) {
            auto& sinks = common::logger(name).sinks();
            std::erase(sinks, sink_);
        }
        // With an error code, remove_all reports a failed deletion instead of throwing, so
        // leftovers do not fail a test.
        std::error_code ignored;
        fs::remove_all(data_dir_, ignored);
    }

    fs::path const& data_dir() const { return data_dir_; }
    std::string log_text() const { return captured_.str(); }
    bool logged(std::string_view line) const { return log_text().find(line) != std::string::npos; }

    // A token signed like an issued one whose `exp` lies `from_now` ahead (negative: past).
    static std::string token_expiring(std::chrono::seconds from_now, std::string_view secret)
    {
        auto const now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        // The issue time is derived from the expiry: for -5 s, exp is now - 5 and iat is now -
        // 86405, which keeps the one-day lifetime.
        return access_control::sign_hs256(common::Json{{"exp", (now + from_now).count()},
                                                       {"iat", (now + from_now - std::chrono::hours(24)).count()},
                                                       {"session_id", "test"}},
                                          secret);
    }
    static std::string token_expiring(std::chrono::seconds from_now)
    {
        // The secret is read at the time of the call, so a test that initialises it again gets
        // tokens signed with the new one.
        return token_expiring(from_now, access_control::jwt_secret());
    }

    // Stores `password` with a cheap hash so that tests that only need a password run fast.
    void store_password(std::string_view password) const
    {
        // Bcrypt's cost is an exponent: 4 means 16 rounds, against 2048 for the cost of 11 that
        // the tests expect from AuthManager.
        auto salt = access_control::bcrypt::make_salt(4);
        // Written without going through AuthManager, so that created_at is a fixed value which
        // tests can compare after a password change.
        common::write_json_file(common::data_file("pelmora_auth.json"),
                                common::Json{{"password_hash", access_control::bcrypt::hash(password, salt)},
                                             {"salt", salt},
                                             {"created_at", "2024-05-01T13:45:12.345678"},
                                             {"version", "1.0"}},
                                {.ascii_only = true, .mode = std::nullopt});
    }

private:
    fs::path data_dir_;
    std::ostringstream captured_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace access_test
