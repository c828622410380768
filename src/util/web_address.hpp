#pragma once
// The one rule for the address of a web server that a person typed or configured: the Home
// Assistant address (dashboard list, web view) and the browser page's URL line. Text that
// begins with a scheme and "://" keeps its scheme; anything else is a host, with optional port
// and path, reached over http. So "homeassistant.local:8123" is
// "http://homeassistant.local:8123", never the scheme "homeassistant.local", and the dashboard
// list and the web view always talk to the same server.
#include <expected>
#include <string>
#include <string_view>

namespace korvendal::util {

struct WebAddress {
  std::string text;           // with its scheme, which is in lower case
  bool scheme_added = false;  // "http://" was put in front
};

// `text` is already trimmed. Only http and https are web addresses: another scheme fails with a
// German text for display after the caller's prefix. The rest of the text is not checked here.
std::expected<WebAddress, std::string> web_address(std::string_view text);

}  // namespace korvendal::util
