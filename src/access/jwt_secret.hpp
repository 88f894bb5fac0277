// The token-signing secret: the file <data>/pelmora_jwt_secret_v2 (43 characters of
// unpadded base64url, mode 0600) and the copy held in memory for the whole run. The main
// token validation signs and checks with the copy; some guards read the file each time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace access_control {

std::filesystem::path jwt_secret_file();

// Reads the secret file, or makes a new secret and saves it. When the file cannot be
// written the new secret serves this run only. Its three messages go to standard output.
std::string get_jwt_secret();

// Sets the in-memory secret from get_jwt_secret(); the start-up hook calls it once, before
// the first request.
void init_jwt_secret();

// A new secret in the file and in memory: every token signed before is refused from now
// on (after a password change, or when the second factor is turned on), the list of
// tokens in use starts empty, and the listeners hear of it. Loop thread only. Throws when
// the file cannot be written; the old secret then stays.
void renew_jwt_secret();

// Called after each renewal and after tokens are signed out from the list of tokens in
// use, on the loop thread: what was let in with an earlier token (open terminal sockets)
// ends; pages whose token still holds open their sockets again.
void on_tokens_revoked(std::function<void()> listener);

// Tells the listeners that tokens were signed out. Loop thread only.
void announce_tokens_revoked();

// The in-memory secret. Throws std::logic_error until init_jwt_secret has run.
std::string const& jwt_secret();

}  // namespace access_control
