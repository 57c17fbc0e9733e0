#pragma once

#include <optional>
#include <string>

namespace kavri_host {

// The Exec value that starts `program` hidden in the tray: the path in double quotes (with `"`, `` ` ``,
// `$` and `\` escaped inside them, `%` doubled, and the key file's own backslash escape on top), then
// " --tray". Nothing for a path the entry cannot carry: relative, with control characters, or one the
// kernel marks " (deleted)" (the file was replaced or removed, so the entry would start nothing or a
// different program).
std::optional<std::string> autostartExec(const std::string& program);

// The whole KavriHost.desktop text for that Exec value.
std::string autostartEntry(const std::string& exec);

// The XDG autostart entry of this user (`<config>/autostart/KavriHost.desktop`). The entry itself is
// the state: nothing is cached, so other programs' changes count at once.
class Autostart {
public:
    Autostart(std::string entryPath, std::string programPath)
        : entryPath_(std::move(entryPath)), programPath_(std::move(programPath)) {}
    // The running program's own entry; empty paths when no configuration folder is known.
    static Autostart forThisProgram();

    bool isEnabled() const;
    // Writes (replacing) or removes the entry; true when it is as asked afterwards. Turning it on
    // twice gives one entry, turning it off when there is none succeeds.
    bool set(bool on) const;

private:
    std::string entryPath_;
    std::string programPath_;
};

// `kavri-host --autostart on|off`: sets the entry and says so; the exit code.
int runAutostartCommand(bool on);

}  // namespace kavri_host
