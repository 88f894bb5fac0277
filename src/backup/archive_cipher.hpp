// Archives encrypted with a passphrase the user chooses, in the format of
// `openssl enc -aes-256-cbc -pbkdf2 -iter 600000` ("Salted__", 8 bytes of salt, then
// AES-256-CBC with PKCS#7 padding; key and IV from PBKDF2-HMAC-SHA256 of the passphrase),
// so that an exported archive can also be opened by hand:
//   openssl enc -d -aes-256-cbc -pbkdf2 -iter 600000 -in backup.tar.gz.enc -out backup.tar.gz
// Blocking (the key derivation alone takes a good part of a second): worker pool only.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace backup {

inline constexpr int passphrase_iterations = 600'000;
inline constexpr std::size_t shortest_passphrase = 8;
inline constexpr std::string_view encrypted_suffix = ".enc";

// The passphrase does not open the archive (or the archive is damaged).
struct WrongPassphrase : std::runtime_error {
    WrongPassphrase() : std::runtime_error("密码短语错误，或备份文件已损坏") { }
};

// Whether the file begins as an encrypted archive does ("Salted__").
bool is_encrypted_archive(std::filesystem::path const& path);

// Writes `plain` encrypted with `passphrase` to the new file `encrypted` (mode 0600).
// Throws std::runtime_error.
void encrypt_file(std::filesystem::path const& plain, std::filesystem::path const& encrypted,
                  std::string_view passphrase);

// Writes the decrypted `encrypted` to the new file `plain` (mode 0600). Throws
// WrongPassphrase, or std::runtime_error when a file cannot be read or written.
void decrypt_file(std::filesystem::path const& encrypted, std::filesystem::path const& plain,
                  std::string_view passphrase);

}  // namespace backup
