#pragma once
// Why an exchange with the service failed, as the window says it.
#include <expected>
#include <string>
#include <string_view>

#include "ipc/client.hpp"
#include "ipc/messages.hpp"

namespace korvendal::gui::logic {

// What became of a request to the service. Every screen that asks the service tells these
// apart: an answer (with what was asked for, with an `Error` whose words are the service's, or
// with a reply this build cannot read), a service that took the request and did not answer (in
// time, or at all before it closed or reset the connection), and one that could not be reached
// (no socket, nobody listening, no connection in time, access refused).
enum class ServiceState { Answered, NotAnswering, Unreachable };

// The state of one exchange, from when it failed (ipc::TransportFailure).
ServiceState service_state(const std::expected<ipc::Response, ipc::TransportError>& answer);

// The cause behind "Dienst nicht erreichbar: {}" and "Dienst antwortet nicht: {}": the operating
// system's usual errors of a local socket in German with what to look at; any other error (and a
// failure without an error number, `os_error` 0) as `text` gives it.
std::string transport_cause_text(int os_error, std::string_view text);

// The short words of silence and absence for lines too narrow for the cause ("Dienst antwortet
// nicht", "Dienst nicht erreichbar"); empty for an answer.
std::string_view service_state_words(ServiceState state);

// The status line of an event-list load that found no configuration, in the list's short words:
// the list shown stays as it was. `reported` is what the service answered instead (its `Error`
// text, or that the reply was not expected); only read when it answered.
std::string service_not_loaded_text(ServiceState state, std::string_view reported);

}  // namespace korvendal::gui::logic
