// Shared set-up of the remote tests: a fresh data directory per test with a cipher and a
// store of saved connections on it, as a start of the service makes them, the log lines of "ssh_config_manager" and
// "pelmora" captured, and a guard that lets every request through.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "http/router.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_crypto.hpp"

namespace remote_tests {

using common::Json;

inline http::Guard const let_everything_through = [](http::Request const&) { return std::optional<http::Answer>{}; };

inline std::filesystem::path source_file(std::string const& name)
{
    if (auto const* root = std::getenv("PELMORA_SOURCE_DIR"))
        return std::filesystem::path(root) / "tests/remote" / name;
    return std::filesystem::path(__FILE__).parent_path() / name;
}

class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmora_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_dir = pattern;
        common::set_data_dir(data_dir);
        for (auto const* name : logger_names) common::logger(name).sinks().push_back(sink_);
        start_cipher();
    }

    // The cipher and the store a start of the service makes: the key file is read again, or
    // made when there is none.
    void start_cipher()
    {
        store_.reset();
        cipher_.emplace();
        store_.emplace(*cipher_);
    }

    remote::SSHConfigEncryption& cipher() { return *cipher_; }
    remote::SSHConfigManager& store() { return *store_; }

    void TearDown() override
    {
        for (auto const* name : logger_names) {
            auto& sinks = common::logger(name).sinks();
            std::erase(sinks, sink_);
        }
        std::error_code ec;
        std::filesystem::remove_all(data_dir, ec);
    }

    std::string logs() const { return captured_.str(); }
    void forget_logs() { captured_.str(""); }

    std::filesystem::path file(std::string const& name) const { return data_dir / name; }
    std::string read(std::string const& name) const { return common::read_file(file(name)); }
    Json read_store() const { return common::read_json_file(file("pelmora_remote_configs.json")); }
    void write(std::string const& name, std::string const& bytes) const
    {
        common::write_file_atomically(file(name), bytes);
    }
    void write_store(Json const& store) const { common::write_json_file(file("pelmora_remote_configs.json"), store); }

    std::filesystem::path data_dir;

private:
    std::optional<remote::SSHConfigEncryption> cipher_;
    std::optional<remote::SSHConfigManager> store_;
    static constexpr char const* logger_names[] = {"ssh_config_manager", "pelmora"};
    std::ostringstream captured_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_, true);
};

}  // namespace remote_tests
