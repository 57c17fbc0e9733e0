#include "platform/paths.h"

#include "platform/windows/win_handles.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <array>

namespace kavri_host::platform {
namespace {

using windows::utf8FromWide;
using windows::wideFromUtf8;

std::string knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    // The call hands out its buffer even when it fails.
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::string folder = SUCCEEDED(result) && path != nullptr ? utf8FromWide(path) : std::string();
    CoTaskMemFree(path);
    return folder;
}

}  // namespace

std::string configHome() { return knownFolder(FOLDERID_RoamingAppData); }

std::string dataHome() { return knownFolder(FOLDERID_LocalAppData); }

// Named kernel objects replace the sockets and locks of a runtime folder; the local application
// data folder stands in where a caller still wants a private folder.
std::string runtimeDir() { return dataHome(); }

void ensureDirectory(const std::string& path, unsigned) {
    // Each missing parent is made in turn; the per-user folders inherit their owner's access rules.
    std::wstring wide = wideFromUtf8(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    for (std::size_t at = wide.find(L'\\', 0); at != std::wstring::npos; at = wide.find(L'\\', at + 1))
        if (at > 0 && wide[at - 1] != L':') CreateDirectoryW(wide.substr(0, at).c_str(), nullptr);
    if (!wide.empty()) CreateDirectoryW(wide.c_str(), nullptr);
}

std::string hostName() {
    std::array<wchar_t, MAX_COMPUTERNAME_LENGTH + 1> name{};
    DWORD size = static_cast<DWORD>(name.size());
    if (!GetComputerNameW(name.data(), &size)) return {};
    return utf8FromWide(std::wstring_view(name.data(), size));
}

// The installation's own identifier, made by the system at setup.
std::string machineId() {
    std::array<wchar_t, 64> guid{};
    DWORD bytes = static_cast<DWORD>(sizeof(guid) - sizeof(wchar_t));
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid.data(), &bytes) != ERROR_SUCCESS)
        return {};
    return utf8FromWide(guid.data());
}

// Windows has no numeric user ids; the data protection API binds secrets to the user instead.
unsigned userId() { return 0; }

std::string executablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) return utf8FromWide(std::wstring_view(path.data(), length));
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

std::string homeFolder() { return knownFolder(FOLDERID_Profile); }

std::string userFolder(const std::string& key) {
    static constexpr std::array<std::pair<const char*, const KNOWNFOLDERID*>, 6> kFolders{{
        {"DESKTOP", &FOLDERID_Desktop},
        {"DOWNLOAD", &FOLDERID_Downloads},
        {"DOCUMENTS", &FOLDERID_Documents},
        {"PICTURES", &FOLDERID_Pictures},
        {"VIDEOS", &FOLDERID_Videos},
        {"MUSIC", &FOLDERID_Music},
    }};
    for (const auto& [name, id] : kFolders)
        if (key == name) return knownFolder(*id);
    return {};
}

}  // namespace kavri_host::platform
