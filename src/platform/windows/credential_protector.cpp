#include "platform/credential_protector.h"

#include "platform/windows/win_handles.h"

#include <dpapi.h>
#include <wincrypt.h>

#include <climits>
#include <vector>

namespace kavri_host::platform {
namespace {

// A buffer that the data protection API allocated; wiped before it is freed when it held a secret.
class LocalBlob {
public:
    explicit LocalBlob(bool secret) : secret_(secret) {}
    ~LocalBlob() {
        if (blob.pbData == nullptr) return;
        if (secret_) SecureZeroMemory(blob.pbData, blob.cbData);
        LocalFree(blob.pbData);
    }
    LocalBlob(const LocalBlob&) = delete;
    LocalBlob& operator=(const LocalBlob&) = delete;

    DATA_BLOB blob{};

private:
    bool secret_;
};

std::vector<BYTE> fromBase64(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    DWORD size = 0;
    const auto length = static_cast<DWORD>(text.size());
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) return {};
    std::vector<BYTE> bytes(size);
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, bytes.data(), &size, nullptr, nullptr))
        return {};
    bytes.resize(size);
    return bytes;
}

class DataProtectionProtector final : public CredentialProtector {
public:
    std::string protect(std::string_view clear) override {
        if (clear.size() > INT_MAX) return {};
        DATA_BLOB in{static_cast<DWORD>(clear.size()), reinterpret_cast<BYTE*>(const_cast<char*>(clear.data()))};
        LocalBlob out(false);
        if (!CryptProtectData(&in, L"Kavri Host device credential", nullptr, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
            return {};
        return windows::base64(out.blob.pbData, out.blob.cbData);
    }

    std::string unprotect(std::string_view protectedText) override {
        std::vector<BYTE> sealed = fromBase64(protectedText);
        if (sealed.empty()) return {};
        DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.data()};
        LocalBlob out(true);
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
            return {};
        return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
    }
};

}  // namespace

// The data protection API binds the secret to this user on this machine itself: the key file, the
// machine id and the user id of the other platforms are not needed here.
std::unique_ptr<CredentialProtector> makeCredentialProtector(std::string, std::string, unsigned) {
    return std::make_unique<DataProtectionProtector>();
}

}  // namespace kavri_host::platform
