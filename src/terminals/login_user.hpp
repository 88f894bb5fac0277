// The NAS administrator account: the local account with UID 1000.
#pragma once

#include <string>

#include "common/json_file.hpp"

namespace terminals {

struct LoginUser {
    std::string username;
    int uid = 0;
    int gid = 0;
    std::string home;
    std::string shell;
    std::string method = "nas_admin_1000";

    common::Json to_json() const;
};

// Throws std::runtime_error when there is no account with UID 1000.
LoginUser get_login_user();

}  // namespace terminals
