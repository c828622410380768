#pragma once
// The two scripts the web view runs in Home Assistant pages. Qt-free.
#include <string>
#include <string_view>

namespace korvendal::browser {

// The auto-login script with the user name and password inserted as JavaScript string
// literals, in one pass over the template: text that was inserted is never searched again.
std::string auto_login_script(std::string_view user, std::string_view password);

// The kiosk script: hides the dashboard's header, toolbar and side bar, again every 500 ms for
// about ten seconds so that late ones are caught too.
std::string kiosk_script();

// A JavaScript string literal (JSON escapes plus the two line separators).
std::string js_string_literal(std::string_view text);

// Wraps a script so that the engine hands back "" on success or the caught error's text.
std::string wrap_script(std::string_view body);

// Replaces each placeholder once, scanning only the template.
std::string fill_placeholders(std::string_view templ, std::string_view user_key,
                              std::string_view user_value, std::string_view pass_key,
                              std::string_view pass_value);

}  // namespace korvendal::browser
