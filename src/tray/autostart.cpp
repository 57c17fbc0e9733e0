/*
 * Turns the tray's start at login on and off by writing or removing one desktop entry. The program
 * path is escaped in two layers, placed in the entry text and written to the user's configuration
 * folder. The path is checked before the disk is touched, so a refused path leaves an existing
 * entry as it was.
 */
#include "tray/autostart.h"

#include "app/log.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <cstdio>

namespace kavri_host {

std::optional<std::string> autostartExec(const std::string& program) {
    // The empty test has to come first, since front() on an empty string is undefined.
    if (program.empty() || program.front() != '/' || program.ends_with(" (deleted)")) return std::nullopt;
    // First the Exec quoting: inside double quotes these four take a backslash, and "%" would start
    // a field code.
    std::string quoted = "\"";
    for (const char c : program) {
        const auto byte = static_cast<unsigned char>(c);
        // A line break in the path would end the Exec line early, so control characters refuse the
        // whole path.
        if (byte < 0x20 || byte == 0x7f) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c == '%' ? "%%" : std::string(1, c);
    }
    quoted += '"';
    // Then the key file's string escape, which readers undo before they unquote.
    std::string value;
    // A "$" in the path is `\$` after the quoting and `\\$` here; a single backslash ends up as
    // four.
    for (const char c : quoted) value += c == '\\' ? "\\\\" : std::string(1, c);
    // Added outside the quotes, so that it is an argument of its own and not part of the path.
    return value + " --tray";
}

std::string autostartEntry(const std::string& exec) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kavri Host\n"
           "Comment=See and control this PC from your phone\n"
           "Exec=" + exec + "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Autostart Autostart::forThisProgram() {
    // An empty folder gives an empty entry path, which isEnabled() and set() answer with false.
    const std::string config = platform::configHome();
    return Autostart(config.empty() ? std::string() : config + "/autostart/KavriHost.desktop", platform::executablePath());
}

bool Autostart::isEnabled() const { return !entryPath_.empty() && platform::readFile(entryPath_).has_value(); }

bool Autostart::set(bool on) const {
    if (entryPath_.empty()) return false;
    if (!on) return platform::removeFile(entryPath_);
    const auto exec = autostartExec(programPath_);
    if (!exec) {
        logLine("tray: autostart not written: the program file was moved or replaced; start the new one");
        return false;
    }
    platform::ensureDirectory(entryPath_.substr(0, entryPath_.rfind('/')), 0700);
    return platform::replaceFile(entryPath_, autostartEntry(*exec), 0644);
}

int runAutostartCommand(bool on) {
    if (!Autostart::forThisProgram().set(on)) {
        std::fprintf(stderr, "kavri-host: could not turn autostart %s\n", on ? "on" : "off");
        return 1;
    }
    std::printf("Autostart is %s.\n", on ? "on" : "off");
    return 0;
}

}  // namespace kavri_host
