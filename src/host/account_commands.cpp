/*
 * Runs the command-line actions that link this PC to an account, unlink it or show its state, and
 * turns each into an exit code. Linking signs in by browser or password, protects the credential
 * and hands the account keys to keepAccount(); unlinking hands over empty keys by the same route.
 * keepAccount() prefers a running host and otherwise edits the settings file itself.
 */
#include "host/account_commands.h"

#include "app/deployment.h"
#include "app/settings.h"
#include "cloud/account_client.h"
#include "cloud/sign_in.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "platform/terminal.h"

#include <algorithm>
#include <iostream>

namespace kavri_host {
namespace {

bool has(const std::vector<std::string>& arguments, const char* word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

// A running host takes the new link (or its end) at once and saves it with its own settings, which
// a write from here could undo or be undone by; without one the file is changed here.
bool keepAccount(const Settings& keys) {
    const std::string runtime = platform::runtimeDir();
    // The request file must be complete before the signal goes out, as the signal itself carries
    // no keys.
    if (!runtime.empty() && writeAccountRequest(runtime, keys)) {
        if (platform::makeSingleInstance(runtime)->send(platform::InstanceRequest::AccountChanged)) return true;
        // Nobody took the signal, so the request is removed; it must not lie around, holding a
        // credential, once the change is made below.
        platform::removeFile(accountRequestPath(runtime));
    }
    Settings settings = loadSettings();
    // Only the account keys are copied over freshly loaded settings, so the user's other choices
    // survive.
    copyAccountKeys(keys, settings);
    return saveSettings(settings);
}

int link() {
    AccountClient client(accountServiceUrl());
    const auto email = platform::readLine("E-mail (leave empty to sign in with the browser): ", false);
    // No line at all ends the command, while an empty line is a choice: sign in with the browser.
    if (!email) return 1;
    LinkResult result;
    if (email->empty()) {
        const auto cancel = std::make_shared<std::atomic<bool>>(false);
        result = signInWithBrowser(client, "", cancel, [](const SignInStart& start) {
            std::cout << "Open " << start.url << " in a browser and confirm the code " << start.userCode << "."
                      << std::endl;
        });
    } else {
        const auto password = platform::readLine("Password: ", true);
        if (!password) return 1;
        result = signInWithPassword(client, *email, *password, "");
    }
    if (!result.ok) {
        std::cerr << "Could not link this PC: " << (result.error.empty() ? "cancelled." : result.error) << std::endl;
        return 1;
    }
    Settings keys;
    keys.deviceCredential = protectCredential(result.credential);
    // An empty result means protection failed. Stopping here keeps the plain credential from being
    // saved in its place.
    if (keys.deviceCredential.empty()) {
        std::cerr << "Could not link this PC: its credential could not be stored safely." << std::endl;
        return 1;
    }
    keys.deviceId = result.deviceId;
    keys.accountName = result.accountName;
    keys.deviceName = result.deviceName;
    if (!keepAccount(keys)) {
        std::cerr << "Could not link this PC: the settings could not be saved." << std::endl;
        return 1;
    }
    std::cout << "This PC is linked to " << (result.accountName.empty() ? "your" : result.accountName + "'s")
              << " Kavri account." << std::endl;
    return 0;
}

int unlink() {
    // Default settings have no account keys, so storing them clears the link.
    if (!keepAccount(Settings{})) {
        std::cerr << "Could not unlink this PC: the settings could not be saved." << std::endl;
        return 1;
    }
    std::cout << "This PC is no longer linked to a Kavri account." << std::endl;
    return 0;
}

int status() {
    const Settings settings = loadSettings();
    // An id alone is not enough: a stored credential that can no longer be unprotected also counts
    // as not linked. Both outcomes exit with 0, so scripts must read the text.
    if (settings.deviceId.empty() || unprotectCredential(settings.deviceCredential).empty()) {
        std::cout << "This PC is not linked to a Kavri account." << std::endl;
        return 0;
    }
    std::cout << "This PC is linked to " << (settings.accountName.empty() ? "your" : settings.accountName + "'s")
              << " Kavri account as \"" << settings.deviceName << "\".\n"
              << "Viewer link: " << viewerLink(settings.deviceId) << std::endl;
    return 0;
}

}  // namespace

// Returns nullopt when no account action was asked for, so the caller can carry on. The order of
// the tests decides, not that of the arguments: "--status --link" links.
std::optional<int> runAccountCommand(const std::vector<std::string>& arguments) {
    if (has(arguments, "--quit")) return std::nullopt;  // --quit goes before everything
    if (has(arguments, "--link")) return link();
    if (has(arguments, "--unlink")) return unlink();
    if (has(arguments, "--status")) return status();
    return std::nullopt;
}

}  // namespace kavri_host
