#pragma once
// What the web view does after a page has loaded, decided without the engine: whether the login
// may be filled in, whether the kiosk step hides the dashboard's chrome or sends the view back,
// and the texts it shows. Qt-free; the glue passes parsed URLs in.
#include <optional>
#include <string>
#include <string_view>

namespace korvendal::browser {

// Scheme and host as serialised (lower case, ACE), port -1 when the URL gives none.
struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
};

// The login is filled in only on the configured origin, or on its https form: the same host
// with the same port, or 443 where the configured http address used the default port.
bool login_allowed(const Origin& page, const Origin& configured);

enum class KioskAction {
  Nothing,           // kiosk off, no Home Assistant host, or given up after repeated returns
  HideChrome,        // a page of the Home Assistant host: run the kiosk script
  ReturnToDashboard  // a page elsewhere: load the dashboard
};

// Consecutive returns to the dashboard without user input; the view gives up after this many.
inline constexpr int kMaxReturnsInARow = 3;

// The kiosk step after a load. `returns_in_a_row` counts the returns since the user last opened
// an address or followed a link; a return increments it.
KioskAction kiosk_action(bool kiosk, const std::optional<std::string>& ha_host,
                         std::string_view page_host, int& returns_in_a_row);

// The reason a renderer ended, from the engine's termination status and exit code.
std::string termination_reason(int status, int exit_code);
// The status line after the renderer ended: two lines.
std::string crash_status_text(std::string_view reason);

// The failure a wrapped page script handed back: "" is success; no text at all (the engine's
// answer to a syntax error) is a failure too.
std::optional<std::string> script_failure(const std::optional<std::string>& result);

}  // namespace korvendal::browser
