#pragma once

#include <string>

namespace kavri_platform {

// The pages of the browser sign-in: the form that shows the app's code and asks for the e-mail and
// password (or lets the user refuse), and the short pages that end the flow. Every text put into
// them is HTML-escaped.
std::string signInFormPage(const std::string& formAction, const std::string& ticket, const std::string& userCode,
                           const std::string& email, const std::string& error);
std::string signInMessagePage(const std::string& title, const std::string& text);

std::string htmlEscape(const std::string& text);

}  // namespace kavri_platform
