#pragma once
// The window's requests to the service. Every request opens its own connection with a short
// connect time-out and an answer time-out sized to the request: seconds for the quick reads and
// writes, minutes for the requests the service answers only when the work is done (formatting,
// mounting, ejecting, deleting, listing a stick). A hung service therefore costs the UI thread
// at most the quick time-out. A slow request sent from the UI thread (the free-space dialog's
// listing and deletion) can block it for minutes: send those from a worker where possible.
//
//   ServiceAnswer a = service_request(ipc::req::Status{});
//   auto status = expect_answer<ipc::resp::Status>(a, "Fehler: {}");   // value or display text
//
// expect_answer applies the window's answer rule: the expected reply gives its content; `Error`
// gives the caller's wording with its text; no answer gives "Dienst nicht erreichbar: {}"; any
// other reply "Unerwartete Antwort des Dienstes.".
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "gui/controller.hpp"
#include "ipc/client.hpp"
#include "ipc/messages.hpp"

namespace korvendal::gui {

inline constexpr std::string_view kServiceUnreachable = "Dienst nicht erreichbar: {}";
inline constexpr std::string_view kUnexpectedAnswer = "Unerwartete Antwort des Dienstes.";
inline constexpr std::string_view kSaveFailed = "Speichern fehlgeschlagen: {}";

struct ServiceTimeouts {
  std::chrono::milliseconds connect{3'000};
  std::chrono::milliseconds quick{5'000};
  std::chrono::milliseconds slow{15 * 60'000};
};
// The limits in force (tests shorten them; UI thread or before any worker starts).
ServiceTimeouts& service_timeouts();

// Where this user's config.json lies (tests point it into a temp folder: as root the real rule
// gives /etc/korvendal/config.json).
std::filesystem::path gui_config_path();
void set_gui_config_path(std::filesystem::path path);  // empty: back to the real rule

// Whether the service answers `request` only after its work is done.
bool is_slow_request(const ipc::Request& request);

using ServiceAnswer = std::expected<ipc::Response, ipc::TransportError>;

// Sends one request to the socket of ipc::socket_path(), taken anew each time. Blocks the
// calling thread for at most the connect plus the answer time-out.
ServiceAnswer service_request(const ipc::Request& request);

// The display text of an answer that is not the expected one (see the rule above);
// `error_wording` has one {} for the text of an `Error` reply.
std::string answer_failure_text(const ServiceAnswer& answer, std::string_view error_wording);

template <typename Expected>
std::expected<Expected, std::string> expect_answer(const ServiceAnswer& answer,
                                                   std::string_view error_wording) {
  if (answer) {
    if (const auto* v = std::get_if<Expected>(&*answer)) return *v;
  }
  return std::unexpected(answer_failure_text(answer, error_wording));
}

// The configuration: the service's copy, else the local file, else the defaults. Never fails.
config::Config gui_load_config();
// The same with the local file given: for workers, which must not read the path setting while
// the UI thread may change it.
config::Config gui_load_config(const std::filesystem::path& local_file);
// Stores the whole configuration through the service. Only when the service cannot be reached
// at all is the local file written instead (atomically, mode 0600). An `Error` reply, any other
// reply or a service that refuses us gives the error text and writes nothing; so does a failed
// local write. Callers show the text in "Speichern fehlgeschlagen: {}".
std::expected<void, std::string> gui_save_config(const config::Config& config);
// The mounted USB sticks in the service's order; empty when there is no usable answer.
std::vector<records::UsbInfo> gui_list_usb();
// The same, or "Dienst nicht erreichbar: {}" when the service cannot be reached: no answer at
// all says nothing about the sticks. Any other reply is an empty list, as above.
std::expected<std::vector<records::UsbInfo>, std::string> gui_try_list_usb();
// Loads the configuration, replaces its holidays by the state's list and stores it.
// UI thread only.
std::expected<void, std::string> gui_save_holidays(const GuiState& state);

}  // namespace korvendal::gui
