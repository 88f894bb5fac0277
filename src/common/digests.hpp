// Digests as lowercase hexadecimal text. MD5 fed piece by piece, for content too large to
// hold at once (background images read from a request body file); md5_hex
// (random_ids.hpp) is its one-piece form. SHA-256 of a text in one piece.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace common {

class Md5Digest {
public:
    Md5Digest();  // throws std::runtime_error when the digest cannot be set up
    ~Md5Digest();
    Md5Digest(Md5Digest const&) = delete;
    Md5Digest& operator=(Md5Digest const&) = delete;

    void update(std::string_view bytes);
    // 32 lowercase hexadecimal digits; the digest takes no more bytes afterwards.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// 64 lowercase hexadecimal digits. Throws std::runtime_error when the digest fails.
std::string sha256_hex(std::string_view bytes);

}  // namespace common
