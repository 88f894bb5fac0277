// Shared set-up of the personalisation tests: a fresh data directory per test (with its
// backgrounds/ folder, as at start-up), a router holding the routes behind a stand-in
// guard, and small helpers to call them and to look at files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json_file.hpp"
#include "common/paths.hpp"
#include "http/router.hpp"
#include "personalisation/theme_store.hpp"
#include "support/route_call.hpp"

namespace personalisation_test {

namespace fs = std::filesystem;
using common::Json;

inline constexpr char const* valid_token = "Bearer good";

// Lets "Bearer good" through and refuses anything else with 401, like the real guards.
inline http::Guard stand_in_guard()
{
    return [](http::Request const& request) -> std::optional<http::Answer> {
        if (request.header("Authorization") == valid_token) return std::nullopt;
        return http::Answer::detail(401, "缺少认证令牌");
    };
}

class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "pelmora_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_ = pattern;
        common::set_data_dir(data_);
        personalisation::ensure_background_dir();
        backgrounds_ = data_ / "backgrounds";
    }

    void TearDown() override { fs::remove_all(data_); }

    http::Answer call(http::Verb method, std::string target, std::string body = "",
                      std::string content_type = "application/json", bool with_token = true)
    {
        test_support::RouteCall route_call{method, std::move(target), std::move(body), {}};
        if (!content_type.empty()) route_call.headers.emplace_back("Content-Type", content_type);
        if (with_token) route_call.headers.emplace_back("Authorization", valid_token);
        return test_support::call_route(router_, route_call);
    }

    static Json json_of(http::Answer const& answer) { return test_support::answer_json(answer); }

    static void write(fs::path const& path, std::string const& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static std::string read(fs::path const& path) { return common::read_file(path); }

    fs::path data_;
    fs::path backgrounds_;
    http::Router router_;
};

}  // namespace personalisation_test
