// Whatever a phone sends as file transfers (envelope messages and binary pieces in any order, with
// control switched on and off), the receiver must not crash, must name files only inside its folder
// with names that fit, must answer with a known reason, and after an abort must leave no part file.
// Input: one message per line; a line "!" switches control, a line starting with "#" is a binary
// piece (the rest of the line), any other line is JSON.
#include "control/utf16.h"
#include "files/file_names.h"
#include "files/file_receiver.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string folder;

std::vector<std::string> folderNames() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

void checkSafeName(const std::string& sent) {
    const std::string name = kavri_host::safeFileName(sent);
    check(!name.empty() && name.size() <= kavri_host::kMaxSafeNameBytes);
    check(name.find('/') == std::string::npos && name != "." && name != "..");
    check(kavri_host::toUtf8(kavri_host::codePoints(name)) == name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    char pattern[] = "/tmp/kavri-fuzz-files-XXXXXX";
    check(::mkdtemp(pattern) != nullptr);
    folder = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    bool allowed = true;
    {
        kavri_host::FileReceiver receiver(
            folder,
            [](const nlohmann::json& message) {
                if (message.contains("__mpFile")) {
                    const auto& reason = message["reason"];
                    static const std::vector<std::string> kReasons = {"view_only", "too_large", "no_space",
                                                                      "cannot_write", "incomplete", "corrupt"};
                    check(message["ok"] == reason.is_null());
                    check(reason.is_null() || std::find(kReasons.begin(), kReasons.end(), reason) != kReasons.end());
                } else {
                    check(message["t"] == "file-saved");
                }
                return true;
            },
            [](const std::string& path, uint64_t) { check(path.rfind(folder + "/", 0) == 0); }, {});
        size_t start = 0;
        while (start <= input.size()) {
            size_t end = input.find('\n', start);
            if (end == std::string_view::npos) end = input.size();
            const std::string line(input.substr(start, end - start));
            start = end + 1;
            if (line == "!") {
                allowed = !allowed;
            } else if (!line.empty() && line[0] == '#') {
                receiver.handleBinary(reinterpret_cast<const uint8_t*>(line.data()) + 1, line.size() - 1);
            } else {
                const auto message = nlohmann::json::parse(line, nullptr, false);
                if (message.is_discarded()) {
                    checkSafeName(line);
                    continue;
                }
                receiver.handleEnvelope(message, allowed);
            }
        }
        receiver.abortAll();
    }
    for (const auto& name : folderNames()) {
        check(name.size() < 6 || name.compare(name.size() - 5, 5, ".part") != 0);
        ::unlink((folder + "/" + name).c_str());
    }
    return 0;
}
