/*
 * Turns a secret into Base64 text and back with AES-256-GCM. Both directions first derive the AES
 * key from the random key file and the machine and user ids, then run the same cipher routine, so
 * the two must agree on the blob layout and on every derivation input. Only protecting may create
 * the key file; unprotecting needs the one that was used before. Each failure along the way ends
 * in an empty string, which is also what an empty secret decrypts to.
 */
#include "platform/credential_protector.h"

#include "platform/files.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

namespace kavri_host::platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;
// First byte of every blob; unprotect refuses any other value, so a changed layout needs a new
// number.
constexpr unsigned char kVersion = 1;
// Goes into both the key derivation and the authenticated data, so changing this text makes
// everything stored earlier unreadable.
constexpr std::string_view kDescription = "Kavri Host device credential";

using Key = std::array<unsigned char, kKeySize>;

// Zeroes its bytes when it goes, so clear secrets do not linger in freed memory.
struct SecretBytes {
    std::vector<unsigned char> bytes;
    ~SecretBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Every started group of 3 bytes becomes 4 characters: 29 bytes give 4 * (31 / 3) = 40.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string base64Encode(const unsigned char* data, size_t size) {
    std::string text(4 * ((size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
    text.resize(written < 0 ? 0 : static_cast<size_t>(written));
    return text;
}

bool base64Decode(std::string_view text, std::vector<unsigned char>& out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    out.assign(text.size() / 4 * 3, 0);
    const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes, so these are cut off: 40 characters decode to
    // 30 bytes, and one '=' leaves 29. Without this the tag would be read from the wrong place.
    size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<size_t>(written) - padding);
    return true;
}

class AesGcmProtector final : public CredentialProtector {
public:
    AesGcmProtector(std::string keyPath, std::string machineId, unsigned uid)
        : keyPath_(std::move(keyPath)), context_(std::move(machineId) + "/" + std::to_string(uid)) {}

    std::string protect(std::string_view clear) override {
        Key key;
        if (!deriveKey(key, true)) return {};
        // GCM must not use the same IV twice under one key, so each call draws a new one; the same
        // secret therefore gives different text each time.
        std::array<unsigned char, kIvSize> iv;
        if (RAND_bytes(iv.data(), iv.size()) != 1) return {};
        // Layout: version, IV, ciphertext, tag. A 10-byte secret takes 1 + 12 + 10 + 16 = 39
        // bytes, which is 52 characters of Base64.
        std::vector<unsigned char> blob(1 + kIvSize + clear.size() + kTagSize);
        blob[0] = kVersion;
        std::copy(iv.begin(), iv.end(), blob.begin() + 1);
        const bool ok = crypt(true, key, iv.data(), reinterpret_cast<const unsigned char*>(clear.data()),
                              clear.size(), blob.data() + 1 + kIvSize, blob.data() + 1 + kIvSize + clear.size());
        OPENSSL_cleanse(key.data(), key.size());
        return ok ? base64Encode(blob.data(), blob.size()) : std::string();
    }

    std::string unprotect(std::string_view protectedText) override {
        std::vector<unsigned char> blob;
        // The shortest valid blob is 29 bytes, an empty secret. The length check must come before
        // the subtraction below, which would otherwise wrap around.
        if (!base64Decode(protectedText, blob) || blob.size() < 1 + kIvSize + kTagSize || blob[0] != kVersion)
            return {};
        Key key;
        // No key is made here: a new one could not open text written under another.
        if (!deriveKey(key, false)) return {};
        const size_t size = blob.size() - 1 - kIvSize - kTagSize;
        // GCM writes decrypted bytes before the tag has been checked, so they stay in this wiped
        // buffer and are copied out only when crypt succeeds.
        SecretBytes clear{std::vector<unsigned char>(size)};
        const bool ok = crypt(false, key, blob.data() + 1, blob.data() + 1 + kIvSize, size, clear.bytes.data(),
                              blob.data() + 1 + kIvSize + size);
        OPENSSL_cleanse(key.data(), key.size());
        return ok ? std::string(clear.bytes.begin(), clear.bytes.end()) : std::string();
    }

private:
    // The stored random key, made on first use when create is set.
    bool loadStoredKey(SecretBytes& stored, bool create) {
        // A key file of any other length counts as unusable. It is not overwritten either, since
        // createNewFile refuses an existing name, so protect then fails as well.
        if (auto text = readFile(keyPath_); text && text->size() == kKeySize) {
            stored.bytes.assign(text->begin(), text->end());
            OPENSSL_cleanse(text->data(), text->size());
            return true;
        }
        if (!create) return false;
        SecretBytes fresh{std::vector<unsigned char>(kKeySize)};
        if (RAND_bytes(fresh.bytes.data(), static_cast<int>(kKeySize)) != 1) return false;
        // Another process may win the race to make the key; then its key is the one to use.
        createNewFile(keyPath_, std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), kKeySize), 0600);
        // Reads back whatever is on disk now, whoever wrote it. Passing false ends the recursion
        // after this one retry.
        return loadStoredKey(stored, false);
    }

    // Runs HKDF-SHA256 over the stored key, with context_ as salt and kDescription as info. The
    // AES key itself is never written to disk but computed again for each call.
    bool deriveKey(Key& key, bool create) {
        SecretBytes stored;
        if (!loadStoredKey(stored, create)) return false;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        size_t length = key.size();
        const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                        EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                        EVP_PKEY_CTX_set1_hkdf_key(ctx, stored.bytes.data(), static_cast<int>(stored.bytes.size())) == 1 &&
                        EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(context_.data()),
                                                    static_cast<int>(context_.size())) == 1 &&
                        EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kDescription.data()),
                                                    static_cast<int>(kDescription.size())) == 1 &&
                        EVP_PKEY_derive(ctx, key.data(), &length) == 1 && length == key.size();
        EVP_PKEY_CTX_free(ctx);
        return ok;
    }

    // `tag` is written when encrypting and read when decrypting. `out` needs room for `size`
    // bytes, as GCM output is as long as its input.
    static bool crypt(bool encrypt, const Key& key, const unsigned char* iv, const unsigned char* in, size_t size,
                      unsigned char* out, unsigned char* tag) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr) return false;
        int length = 0;
        // The null output marks kDescription as authenticated but not encrypted data, which has to
        // be fed in before the secret.
        bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(kDescription.data()),
                                   static_cast<int>(kDescription.size())) == 1 &&
                  (size == 0 || EVP_CipherUpdate(ctx, out, &length, in, static_cast<int>(size)) == 1);
        // The expected tag must be set before the final step, which compares it; when encrypting,
        // the tag exists only after that step.
        if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
        ok = ok && EVP_CipherFinal_ex(ctx, out + size, &length) == 1;  // GCM adds no bytes here
        if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
        EVP_CIPHER_CTX_free(ctx);
        return ok;
    }

    std::string keyPath_;
    std::string context_;
};

}  // namespace

std::unique_ptr<CredentialProtector> makeCredentialProtector(std::string keyPath, std::string machineId,
                                                             unsigned uid) {
    return std::make_unique<AesGcmProtector>(std::move(keyPath), std::move(machineId), uid);
}

}  // namespace kavri_host::platform
