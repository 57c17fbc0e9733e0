/*
 * Builds the sign-in pages as complete HTML strings and keeps no state. The two public builders
 * escape their texts, assemble a body and pass it to page, which adds the document frame and
 * inline styles.
 */
#include "browser_sign_in_page.h"

namespace kavri_platform {
namespace {

// Only the title is escaped here. The body goes in as markup, so a caller must already have
// escaped the texts inside it.
std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" + htmlEscape(title) + "</title><style>"
           "body{font-family:system-ui,sans-serif;max-width:26rem;margin:3rem auto;padding:0 1rem;color:#222}"
           ".code{font-size:2rem;letter-spacing:.2em;font-weight:bold;margin:.5rem 0 1.5rem}"
           "label{display:block;margin:.8rem 0 .2rem}input{width:100%;padding:.5rem;box-sizing:border-box}"
           "button{margin:1.2rem .5rem 0 0;padding:.5rem 1.2rem}.error{color:#b00020}"
           "</style></head><body><h1>" + htmlEscape(title) + "</h1>" + body + "</body></html>\n";
}

}  // namespace

std::string htmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is handled once, so the ampersand of an inserted entity is not escaped
    // again: a&b becomes a&amp;b. Quotes are replaced too because the results also stand inside
    // quoted attributes.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string signInFormPage(const std::string& formAction, const std::string& ticket, const std::string& userCode,
                           const std::string& email, const std::string& error) {
    std::string body = "<p>Kavri Host asks to link a PC to your Kavri account. Check that it shows this code:</p>"
                       "<p class=\"code\" id=\"user-code\">" + htmlEscape(userCode) + "</p>";
    // The first showing of the form passes an empty error and gets no alert paragraph.
    if (!error.empty()) body += "<p class=\"error\" role=\"alert\">" + htmlEscape(error) + "</p>";
    // The hidden ticket ties the answer to its sign-in. Both buttons send decision, so the pressed
    // one tells confirm from deny, and formnovalidate lets the user cancel with an invalid e-mail.
    // After an error the e-mail is filled in again, the password is not.
    body += "<form method=\"post\" action=\"" + htmlEscape(formAction) + "\">"
            "<input type=\"hidden\" name=\"ticket\" value=\"" + htmlEscape(ticket) + "\">"
            "<label for=\"email\">E-mail</label>"
            "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"username\" value=\"" + htmlEscape(email) + "\">"
            "<label for=\"password\">Password</label>"
            "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\">"
            "<button type=\"submit\" name=\"decision\" value=\"confirm\">Sign in and link</button>"
            "<button type=\"submit\" name=\"decision\" value=\"deny\" formnovalidate>Cancel</button>"
            "</form>";
    return page("Sign in to Kavri", body);
}

std::string signInMessagePage(const std::string& title, const std::string& text) {
    return page(title, "<p id=\"message\">" + htmlEscape(text) + "</p>");
}

}  // namespace kavri_platform
