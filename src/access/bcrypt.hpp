// bcrypt hashing of the administrator password through libxcrypt. Only the first 72 bytes
// of a password take part (bcrypt's own limit, kept so that every stored hash stays valid);
// hashes of the $2a$, $2b$ and $2y$ schemes verify, new ones are made with $2b$.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace access_control::bcrypt {

// Cost of new hashes: about 0.1 s per hash on an idle two-core machine, 0.3 s under load,
// so that a login stays quick. Stored hashes keep the cost they were made with.
inline constexpr int default_cost = 11;

// The longest part of a password that bcrypt reads.
inline constexpr std::size_t significant_bytes = 72;

// A fresh "$2b$<cost>$<22 characters>" salt (29 characters) from the system's random source.
// Throws std::runtime_error when libxcrypt refuses.
std::string make_salt(int cost = default_cost);

// The 60-character modular-crypt hash of `password` under `salt`. Throws std::runtime_error
// for a password with a NUL byte (the C interface would cut it short) or a refused salt.
std::string hash(std::string_view password, std::string_view salt);

// Whether `password` matches `stored_hash`. Throws std::runtime_error when the stored text
// is not a bcrypt hash of a known scheme, or the password holds a NUL byte; the error texts
// never carry the password or the hash.
bool matches(std::string_view password, std::string_view stored_hash);

}  // namespace access_control::bcrypt
