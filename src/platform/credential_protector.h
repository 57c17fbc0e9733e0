#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kavri_host::platform {

// Encrypts secrets so that only this user on this machine can read them back.
class CredentialProtector {
public:
    virtual ~CredentialProtector() = default;
    // Protected text (Base64 without line breaks), or "" on any failure.
    virtual std::string protect(std::string_view clear) = 0;
    // The clear text, or "" on any failure (other user, other machine, damaged text).
    virtual std::string unprotect(std::string_view protectedText) = 0;
};

// AES-256-GCM with a random key kept in keyPath (mode 0600, made on first use), bound to the machine
// id and the user id so that a copied key and settings file open nothing elsewhere.
std::unique_ptr<CredentialProtector> makeCredentialProtector(std::string keyPath, std::string machineId,
                                                             unsigned uid);

}  // namespace kavri_host::platform
