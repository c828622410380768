/*
 * Makes the browser's decisions after a load or a crash from plain values, without touching the
 * view. login_allowed() compares two origins with the help of effective_port(), and kiosk_action()
 * picks the next step while keeping its count in the caller's variable. The remaining functions
 * turn a termination status or a script result into the text to show or log.
 */
#include "browser/page_logic.hpp"

#include <fmt/format.h>

namespace korvendal::browser {

namespace {

int effective_port(const Origin& o) {
  if (o.port >= 0) return o.port;
  if (o.scheme == "http") return 80;
  if (o.scheme == "https") return 443;
  return -1;
}

}  // namespace

bool login_allowed(const Origin& page, const Origin& configured) {
  if (page.host.empty() || page.host != configured.host) return false;
  if (configured.scheme != "http" && configured.scheme != "https") return false;
  if (page.scheme == configured.scheme) return effective_port(page) == effective_port(configured);
  // The https form of a configured http address.
  if (configured.scheme == "http" && page.scheme == "https") {
    if (configured.port < 0 || configured.port == 80) return effective_port(page) == 443;
    return effective_port(page) == configured.port;
  }
  return false;
}

KioskAction kiosk_action(bool kiosk, const std::optional<std::string>& ha_host,
                         std::string_view page_host, int& returns_in_a_row) {
  // Without a host to compare with, every page would count as foreign and the dashboard would
  // be loaded again after each load.
  if (!kiosk || !ha_host || ha_host->empty()) return KioskAction::Nothing;
  if (!page_host.empty() && page_host == *ha_host) return KioskAction::HideChrome;
  // With a limit of 3, three foreign pages in a row raise the counter to 1, 2 and 3 and the fourth
  // is left alone. Reaching the Home Assistant host does not reset the counter; that is up to the
  // caller.
  if (returns_in_a_row >= kMaxReturnsInARow) return KioskAction::Nothing;
  ++returns_in_a_row;
  return KioskAction::ReturnToDashboard;
}

std::string termination_reason(int status, int exit_code) {
  switch (status) {
    case 0:
      return fmt::format("normal beendet (Code {})", exit_code);
    case 1:
      return fmt::format("fehlerhaft beendet (Code {})", exit_code);
    case 2:
      return fmt::format("Absturz (Code {})", exit_code);
    case 3:
      return fmt::format("abgebrochen (Code {})", exit_code);
    default:
      return fmt::format("unbekannter Grund (Code {})", exit_code);
  }
}

std::string crash_status_text(std::string_view reason) {
  return fmt::format("Seiten-Prozess abgestürzt: {}\n\u201EÖffnen\u201C lädt neu.", reason);
}

std::optional<std::string> script_failure(const std::optional<std::string>& result) {
  if (!result) return std::string("Skript lieferte kein Ergebnis (Syntax- oder Ladefehler)");
  if (result->empty()) return std::nullopt;
  return *result;
}

}  // namespace korvendal::browser
