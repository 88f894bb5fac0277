/*
 * Encrypts and decrypts whole files with a key derived from a passphrase, in blocks of 64 KiB so
 * that large archives need little memory. Encryption writes a clear header of marker and salt,
 * then the cipher text; decryption reads that header first, since the key cannot be derived
 * without the salt. Both directions share pump() for the data itself. The output is always a new
 * file, and it is removed again when a later step fails.
 */
#include "backup/archive_cipher.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/file_descriptor.hpp"

namespace backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view magic = "Salted__";
constexpr std::size_t salt_size = 8;
constexpr std::size_t key_size = 32;
constexpr std::size_t iv_size = 16;

// Reads errno, so it has to be called directly after the failed system call.
[[noreturn]] void fail(std::string const& what, fs::path const& path)
{
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

common::FileDescriptor open_for_reading(fs::path const& path)
{
    common::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) fail("cannot open", path);
    return file;
}

common::FileDescriptor create_private(fs::path const& path)
{
    // O_EXCL refuses a path that already exists. The callers rely on this: the file they unlink
    // after an error is one they created themselves.
    common::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) fail("cannot create", path);
    return file;
}

// Gives 0 only at the end of the input; an interrupted read is repeated.
std::size_t read_some(int fd, unsigned char* buffer, std::size_t size, fs::path const& path)
{
    for (;;) {
        auto const n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", path);
        return static_cast<std::size_t>(n);
    }
}

// A single read() may return less than was asked for, so this goes on until the buffer is full. A
// result below `size` means the file ended early, which the callers check.
std::size_t read_full(int fd, unsigned char* buffer, std::size_t size, fs::path const& path)
{
    std::size_t total = 0;
    while (total < size) {
        auto const n = read_some(fd, buffer + total, size - total, path);
        if (n == 0) break;
        total += n;
    }
    return total;
}

// write() may take only part of the data; the loop moves on by what was taken and offers the rest
// again.
void write_all(int fd, unsigned char const* data, std::size_t size, fs::path const& path)
{
    while (size > 0) {
        auto const n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write", path);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Some file systems report a failed write only on closing, so a file counts as written only after
// this.
void close_checked(common::FileDescriptor& file, fs::path const& path)
{
    if (!file.close()) fail("cannot write", path);
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Key and IV of openssl enc -pbkdf2: 48 bytes of PBKDF2-HMAC-SHA256, wiped when dropped.
struct KeyMaterial {
    std::array<unsigned char, key_size + iv_size> bytes{};
    KeyMaterial(std::string_view passphrase, unsigned char const* salt)
    {
        if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, salt_size,
                              passphrase_iterations, EVP_sha256(), static_cast<int>(bytes.size()), bytes.data()) != 1)
            throw std::runtime_error("PBKDF2 failed");
    }
    // OPENSSL_cleanse is used because the compiler may drop a plain memset of memory that is about
    // to go away.
    ~KeyMaterial() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    // The key is bytes 0 to 31 and the IV bytes 32 to 47 of the one derived block.
    unsigned char const* key() const { return bytes.data(); }
    unsigned char const* iv() const { return bytes.data() + key_size; }
};

// Runs the whole input through the cipher context into the output.
void pump(EVP_CIPHER_CTX* context, int in, fs::path const& in_path, int out, fs::path const& out_path, bool decrypting)
{
    // An update can give out more than it took in, because a partial block held back earlier is
    // added; hence the extra room for one block.
    std::vector<unsigned char> input(1 << 16), output(input.size() + EVP_MAX_BLOCK_LENGTH);
    for (;;) {
        auto const n = read_some(in, input.data(), input.size(), in_path);
        if (n == 0) break;
        int produced = 0;
        if (EVP_CipherUpdate(context, output.data(), &produced, input.data(), static_cast<int>(n)) != 1)
            throw std::runtime_error("cipher failed");
        write_all(out, output.data(), static_cast<std::size_t>(produced), out_path);
    }
    // The final call handles the last block. For 100 plain bytes the update gives 96 and this call
    // 16, so the encrypted file has 128 bytes with its header of 16.
    int produced = 0;
    if (EVP_CipherFinal_ex(context, output.data(), &produced) != 1) {
        // When decrypting, this call checks the length and the padding, and a failure is reported
        // as a wrong passphrase. Earlier blocks are already in the output by then, which is why
        // decrypt_file() removes it.
        if (decrypting) throw WrongPassphrase();
        throw std::runtime_error("cipher failed");
    }
    write_all(out, output.data(), static_cast<std::size_t>(produced), out_path);
}

}  // namespace

bool is_encrypted_archive(fs::path const& path)
{
    auto file = open_for_reading(path);
    // A file shorter than the marker gives false; one that cannot be opened or read throws.
    std::array<unsigned char, magic.size()> head{};
    return read_full(file.get(), head.data(), head.size(), path) == head.size() &&
        std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

void encrypt_file(fs::path const& plain, fs::path const& encrypted, std::string_view passphrase)
{
    // A new salt for each archive, so the same passphrase leads to a different key and IV every
    // time.
    std::array<unsigned char, salt_size> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw std::runtime_error("no random bytes");
    KeyMaterial const material(passphrase, salt.data());
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, material.key(), material.iv()) != 1)
        throw std::runtime_error("cipher failed");

    auto in = open_for_reading(plain);
    // Created before the try block: if the path is already taken, the handler must not delete the
    // file found there.
    auto out = create_private(encrypted);
    try {
        write_all(out.get(), reinterpret_cast<unsigned char const*>(magic.data()), magic.size(), encrypted);
        write_all(out.get(), salt.data(), salt.size(), encrypted);
        pump(context.get(), in.get(), plain, out.get(), encrypted, false);
        // Closed inside the try block, so that an error reported only on closing also removes the
        // file.
        close_checked(out, encrypted);
    } catch (...) {
        ::unlink(encrypted.c_str());
        throw;
    }
}

void decrypt_file(fs::path const& encrypted, fs::path const& plain, std::string_view passphrase)
{
    auto in = open_for_reading(encrypted);
    std::array<unsigned char, magic.size() + salt_size> head{};
    // A short file or a missing marker is refused here, before the slow key derivation.
    if (read_full(in.get(), head.data(), head.size(), encrypted) != head.size() ||
        std::memcmp(head.data(), magic.data(), magic.size()) != 0)
        throw WrongPassphrase();
    // The salt follows the marker, at offset 8. The input now stands at offset 16, where pump()
    // goes on with the cipher text.
    KeyMaterial const material(passphrase, head.data() + magic.size());
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, material.key(), material.iv()) != 1)
        throw std::runtime_error("cipher failed");

    auto out = create_private(plain);
    try {
        pump(context.get(), in.get(), encrypted, out.get(), plain, true);
        close_checked(out, plain);
    } catch (...) {
        ::unlink(plain.c_str());
        // Rethrown only after the partly decrypted file is gone.
        throw;
    }
}

}  // namespace backup
