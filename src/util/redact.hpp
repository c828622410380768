#pragma once
// Server addresses may carry "user:password@"; whatever is logged or printed keeps the user
// and hides the password.
#include <string>
#include <string_view>

namespace korvendal::util {

// `text` with the password of every "scheme://user:password@host" in it replaced by "***".
// A text without such an address comes back unchanged.
std::string redact_url_passwords(std::string_view text);

}  // namespace korvendal::util
