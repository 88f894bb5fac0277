// What the authentication endpoints share: their JSON body read by themselves, their
// answers, HTTP 200 with `success` first and `error` on failure (429 with Retry-After
// when the password throttle says wait), and how their routes report a failure.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "access/guards.hpp"
#include "access/issued_tokens.hpp"
#include "common/audit_log.hpp"
#include "common/json_file.hpp"
#include "http/answers.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace access_control {

// The body as a JSON object; anything else is a failure (std::runtime_error, Json::parse_error).
inline common::Json object_body(http::Request const& request)
{
    auto body = common::parse_json(request.body);
    if (!body.is_object()) throw std::runtime_error("request body is not a JSON object");
    return body;
}

// A missing member reads as empty text; a member of another type is a failure.
inline std::string text_member(common::Json const& body, char const* name)
{
    auto member = body.find(name);
    if (member == body.end()) return {};
    if (!member->is_string()) throw std::runtime_error(std::string("member ") + name + " is not a string");
    return member->get<std::string>();
}

// A failure of an authentication route: its log line (with "{text}") and "服务器错误",
// never the failure's own text, in the answer.
inline http::FailureReport auth_failure(char const* line) { return {.lines = {line}, .answer_text = "服务器错误"}; }

// A route for the signed-in administrator (the main guard) that fails as an authentication
// route does.
inline void add_signed_in_route(http::Router& router, http::Verb method, char const* path, http::Handler handler,
                                char const* failure_line)
{
    router.add_with_success_flag(method, path, verify_token_for_api(), std::move(handler), auth_failure(failure_line));
}

inline http::Answer too_many(std::chrono::seconds wait, std::string const& text)
{
    auto answer = http::Answer::json(http::failure(text), 429);
    answer.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return answer;
}

// The texts of the second factor, apart from the password's own.
inline constexpr char const* code_required_text = "请输入两步验证码";
inline constexpr char const* wrong_code_text = "两步验证码错误";

// The password was right, and the second factor's code is asked for.
// A refusal that asks for the second factor's code (again).
inline http::Answer code_refusal(std::string const& text)
{
    auto body = http::failure(text);
    body["needs_code"] = true;
    return http::Answer::json(body);
}

inline http::Answer code_required() { return code_refusal(code_required_text); }

inline http::Answer wrong_code() { return code_refusal(wrong_code_text); }

// Where a request for a token comes from, for the list of tokens in use.
inline TokenOrigin origin_of(http::Request const& request)
{
    return {audit::client_of(request.peer), request.header("User-Agent").value_or("")};
}

}  // namespace access_control
