/*
 * Makes random tokens and digests as hex text, and hashes and checks passwords with PBKDF2 from
 * OpenSSL. A stored password is one line of four parts joined by "$": scheme, iteration count,
 * salt and hash, the last two in hex. hashPassword() writes that form and parseStored() reads it
 * for verifyPassword() and passwordIterations(), so the two must change together.
 */
#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace kavri_platform {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
// Written as 64 hex digits, the length parseStored() asks for.
constexpr size_t kHashBytes = 32;

// The digits are lower case, and verifyPassword() compares hashes as text, so a stored hash in
// upper case would not match.
std::string hex(const unsigned char* data, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kHex[data[i] >> 4]);
        text.push_back(kHex[data[i] & 0x0f]);
    }
    return text;
}

std::optional<std::vector<unsigned char>> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
        // For "4g" from_chars succeeds after one digit; the check on end refuses it.
        if (error != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(value);
    }
    return bytes;
}

std::string pbkdf2(std::string_view password, const unsigned char* salt, size_t saltSize, int iterations) {
    unsigned char out[kHashBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltSize),
                          iterations, EVP_sha256(), sizeof out, out) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return hex(out, sizeof out);
}

struct StoredPassword {
    int iterations = 0;
    std::vector<unsigned char> salt;
    std::string hash;
};

// Gives nothing unless all four parts fit. The digits of the hash are not checked, only their
// number: a hash with other characters just never matches.
std::optional<StoredPassword> parseStored(std::string_view stored) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t dollar; (dollar = stored.find('$', start)) != std::string_view::npos; start = dollar + 1) {
        parts.push_back(stored.substr(start, dollar - start));
    }
    // The text after the last "$" has no separator behind it, so the loop leaves it out.
    parts.push_back(stored.substr(start));
    if (parts.size() != 4 || parts[0] != kScheme) return std::nullopt;
    StoredPassword result;
    const auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), result.iterations);
    if (error != std::errc() || end != parts[1].data() + parts[1].size() || result.iterations < 1) return std::nullopt;
    auto salt = unhex(parts[2]);
    if (!salt || salt->empty() || parts[3].size() != kHashBytes * 2) return std::nullopt;
    result.salt = std::move(*salt);
    result.hash = std::string(parts[3]);
    return result;
}

}  // namespace

// The text is twice as long as the count given: 16 bytes make 32 characters.
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> data(bytes);
    if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1) throw std::runtime_error("no random bytes");
    return hex(data.data(), data.size());
}

// No salt goes in, so equal texts always give the same 64 characters.
std::string sha256Hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex(digest, sizeof digest);
}

// The time depends on the length, not on where the first difference lies. Texts of different
// length are told apart at once.
bool constantTimeEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Each call draws a new salt, so the same password gives a different text every time. The count
// must be at least 1, or parseStored() refuses the result.
std::string hashPassword(std::string_view password, int iterations) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes");
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + hex(salt, sizeof salt) + "$" +
           pbkdf2(password, salt, sizeof salt, iterations);
}

// Repeats the derivation with the stored salt and count, so passwords hashed with different counts
// can still be checked. A text that cannot be parsed counts as a mismatch.
bool verifyPassword(std::string_view password, std::string_view stored) {
    const auto parsed = parseStored(stored);
    if (!parsed) return false;
    return constantTimeEqual(pbkdf2(password, parsed->salt.data(), parsed->salt.size(), parsed->iterations),
                             parsed->hash);
}

std::optional<int> passwordIterations(std::string_view stored) {
    const auto parsed = parseStored(stored);
    if (!parsed) return std::nullopt;
    return parsed->iterations;
}

}  // namespace kavri_platform
