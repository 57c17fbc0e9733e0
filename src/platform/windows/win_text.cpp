/*
 * Converts text between UTF-8 and UTF-16 and encodes bytes as Base64 through the Windows API. Each
 * function calls the API twice, first without a buffer to learn the length and then to fill a
 * string of that length. Empty input, or input longer than INT_MAX, gives an empty result.
 */
#include "platform/windows/win_handles.h"

#include <wincrypt.h>

#include <climits>

namespace kavri_host::platform::windows {

std::wstring wideFromUtf8(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    const int size = static_cast<int>(utf8.size());
    // The size is passed explicitly, so the input needs no terminating zero and the returned
    // length counts none.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string utf8FromWide(std::wstring_view wide) {
    if (wide.empty() || wide.size() > INT_MAX) return {};
    const int size = static_cast<int>(wide.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::string base64(const void* data, std::size_t size) {
    constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (size == 0 || size > INT_MAX) return {};
    const auto* bytes = static_cast<const BYTE*>(data);
    DWORD length = 0;
    // This length includes the terminating zero: 3 bytes give 5 here, and the second call then
    // reports 4.
    if (!CryptBinaryToStringA(bytes, static_cast<DWORD>(size), kFlags, nullptr, &length) || length == 0) return {};
    std::string text(length, '\0');
    if (!CryptBinaryToStringA(bytes, static_cast<DWORD>(size), kFlags, text.data(), &length)) return {};
    text.resize(length);  // the second call counts without the terminating zero
    return text;
}

}  // namespace kavri_host::platform::windows
