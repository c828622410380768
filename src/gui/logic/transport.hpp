#pragma once
// Why an exchange with the service failed, as the window says it.
#include <string>
#include <string_view>

namespace korvendal::gui::logic {

// The cause behind "Dienst nicht erreichbar: {}" and "Dienst antwortet nicht: {}": the operating
// system's usual errors of a local socket in German with what to look at; any other error (and a
// failure without an error number, `os_error` 0) as `text` gives it.
std::string transport_cause_text(int os_error, std::string_view text);

// The status line of an event-list load that found no configuration because the service did not
// answer in time (`silent`) or could not be asked: the list shown stays as it was.
std::string_view service_not_loaded_text(bool silent);

}  // namespace korvendal::gui::logic
