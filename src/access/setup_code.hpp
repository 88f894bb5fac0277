// The first start's setup code: while no administrator password is set, whoever reaches
// the port could choose it. Setup from loopback (the machine itself) is allowed as is;
// setup from any other address needs a one-time code that the service writes to its log
// (and so to standard error, the journal) when it starts:
//   首次设置码: ABCDE-FGHIJ-KLMNO（从本机以外的地址设置管理员密码时需要输入）
// That line is the code's only appearance: answers and other log lines never carry it.
// Loop thread only.
#pragma once

#include <string>
#include <string_view>

namespace access_control {

// At start-up: makes the code and logs it when no password is set.
void announce_setup_code_if_needed();

// Whether setup from this client address needs the code (any address but loopback).
bool setup_code_needed(std::string const& address);

// Whether `typed` is the code (case, spaces and dashes aside). When there is no code (the
// password was set at start and its file has gone since), a new one is made and logged.
bool setup_code_matches(std::string_view typed);

// After the password is set: the code opens nothing any more.
void forget_setup_code();

}  // namespace access_control
