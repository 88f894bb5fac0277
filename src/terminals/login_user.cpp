/*
 * Looks up the account with UID 1000 in the system's user database and copies it into a LoginUser,
 * whose to_json() puts the same fields into a JSON record.
 */
#include "terminals/login_user.hpp"

#include <pwd.h>
#include <stdexcept>
#include <vector>

namespace terminals {

common::Json LoginUser::to_json() const
{
    common::Json record;
    record["username"] = username;
    record["uid"] = uid;
    record["gid"] = gid;
    record["home"] = home;
    record["shell"] = shell;
    record["method"] = method;
    return record;
}

LoginUser get_login_user()
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A missing account gives 0 with found left null, so both results are tested.
    int error = ::getpwuid_r(1000, &entry, buffer.data(), buffer.size(), &found);
    // Said plainly: this text reaches the log and the page whenever a local shell is asked for.
    if (error != 0 || !found)
        throw std::runtime_error("本机没有 UID 为 1000 的账户（NAS 管理员），无法打开本地终端；"
                                 "请先创建该账户 (getpwuid(1000): not found)");
    LoginUser user;
    // The passwd strings point into buffer, which ends with this function, so they are copied; a
    // null one becomes empty.
    user.username = entry.pw_name ? entry.pw_name : "";
    user.uid = static_cast<int>(entry.pw_uid);
    user.gid = static_cast<int>(entry.pw_gid);
    user.home = entry.pw_dir ? entry.pw_dir : "";
    user.shell = entry.pw_shell ? entry.pw_shell : "";
    return user;
}

}  // namespace terminals
