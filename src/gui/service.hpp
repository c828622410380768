#pragma once
// The window's requests to the service. Every request opens its own connection with a short
// connect time-out and an answer time-out sized to the request: seconds for the quick reads and
// writes, minutes for the requests the service answers only when the work is done or that walk a
// whole stick (formatting, mounting, ejecting, deleting, listing a stick, a free-space proposal).
// Each call blocks its thread until then: the window sends every request from a worker
// (run_on_worker in gui/worker_road.hpp), never from the UI thread.
//
//   ServiceAnswer a = service_request(ipc::req::Status{});
//   auto status = expect_answer<ipc::resp::Status>(a, "Fehler: {}");   // value or display text
//
// expect_answer applies the window's answer rule: the expected reply gives its content; `Error`
// gives the caller's wording with its text; no connection gives "Dienst nicht erreichbar: {}", a
// connection the service took without answering in time "Dienst antwortet nicht: {}"; any other
// reply "Unerwartete Antwort des Dienstes.". Where a screen has no wording of its own for an
// `Error`, the service's words are shown as "Dienst meldet: {}". service_failure says which of
// the three states (logic::ServiceState) a failure was, so that a line that tells of silence or
// absence can go as soon as the service answers again, while one with the service's words stays.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "gui/controller.hpp"
#include "gui/logic/settings.hpp"
#include "gui/logic/transport.hpp"
#include "ipc/client.hpp"
#include "ipc/messages.hpp"

namespace korvendal::gui {

inline constexpr std::string_view kServiceUnreachable = "Dienst nicht erreichbar: {}";
inline constexpr std::string_view kServiceNotAnswering = "Dienst antwortet nicht: {}";
inline constexpr std::string_view kUnexpectedAnswer = "Unerwartete Antwort des Dienstes.";
inline constexpr std::string_view kSaveFailed = "Speichern fehlgeschlagen: {}";
inline constexpr std::string_view kServiceReports = "Dienst meldet: {}";
// The main page's line while the service answers without its configuration.
inline constexpr std::string_view kConfigUnreadable = "Konfiguration nicht lesbar: {}";
// A store that was to go into this machine's file finds the service there again: it keeps its
// own settings, which the page was not filled from.
inline constexpr std::string_view kServiceBackText =
    "Dienst wieder erreichbar – bitte die Einstellungen neu öffnen und erneut speichern.";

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

// Runs `hook` on the requesting thread after every answer the service gives, whatever it says
// (empty: none). The window learns from it that a service it could not hear is there again.
void set_service_answer_hook(std::function<void()> hook);

using logic::ServiceState;

// The window's one verdict on an exchange (the exchange itself says when it failed, ipc::client):
// the service answered (with what was asked for, with an `Error`, or with a reply this build
// cannot read), did not answer (no answer in time, or a connection it took and then closed or
// reset: a service that restarts), or could not be reached (no socket, nothing listening, no
// connection in time, access refused). Every screen, the configuration's load and store and the
// copy poll go by it.
ServiceState verdict(const ServiceAnswer& answer);

// The display text of an answer that is not the expected one (see the rule above), by its
// verdict; `error_wording` has one {} for the text of an `Error` reply. No reader's text, none
// in English: a reply that does not read is "Unerwartete Antwort des Dienstes.".
std::string answer_failure_text(const ServiceAnswer& answer, std::string_view error_wording);

// An answer that is not the expected one: its verdict, and the display text by the rule above.
struct ServiceFailure {
  ServiceState state = ServiceState::Unreachable;
  std::string text;
  bool operator==(const ServiceFailure&) const = default;
};
ServiceFailure service_failure(const ServiceAnswer& answer, std::string_view error_wording);

template <typename Expected>
std::expected<Expected, std::string> expect_answer(const ServiceAnswer& answer,
                                                   std::string_view error_wording) {
  if (answer) {
    if (const auto* v = std::get_if<Expected>(&*answer)) return *v;
  }
  return std::unexpected(answer_failure_text(answer, error_wording));
}

// Where a loaded configuration came from.
enum class ConfigOrigin {
  Service,    // the service answered GetConfig with it
  LocalFile,  // the service gave none; read from an existing local config.json
  Defaults,   // the service gave none and no readable local file exists, or the service is
              // there (it answered otherwise, or took the request and did not answer in time):
              // then the local file is not read
};

// A configuration together with its origin. Only one the service gave may be sent back to it:
// anything else is a stand-in (the kiosk user's own file, the defaults) and would overwrite the
// service's settings.
struct LoadedConfig {
  config::Config config;
  ConfigOrigin origin = ConfigOrigin::Defaults;
  // The service's answer when it gave no configuration; none when it did.
  std::optional<ServiceAnswer> failed_answer;
  // Why the local file that stood in was refused, in German; empty when it was read or absent.
  std::string local_fault;

  // No service was there to ask (ipc::TransportError::service_absent: no socket file, nothing
  // listening, no connection in time): the window runs without a service. A service that took
  // the request and then did not answer (or dropped it), or one that refuses this user, is there:
  // it does not count.
  bool service_absent() const;
  // The configuration is this machine's own file, standing in where no service is there at all.
  bool local_stand_in() const;
  // The configuration is one the window may go by: the service's, or a local stand-in.
  bool usable() const;
  // Why the service's copy is missing, by the window's answer rule with `error_wording` for an
  // `Error` reply, followed by why the local file was refused; empty when the service gave it.
  std::string failure_text(std::string_view error_wording) const;
  // The same with its state (Answered for a configuration the service gave).
  ServiceFailure failure(std::string_view error_wording) const;
};

// The configuration: the service's copy, else the local file, else the defaults. Only a service
// that is absent lets the local file stand in: one that answered otherwise (an `Error`), took the
// request and did not answer (in time, or at all before it closed), or refused this user is
// there, and its stand-in is the defaults.
// Never fails.
LoadedConfig gui_load_config_with_origin();
// The same with the local file given: for workers, which must not read the path setting while
// the UI thread may change it.
LoadedConfig gui_load_config_with_origin(const std::filesystem::path& local_file);
// The configuration alone, for reading only (never to be stored again).
config::Config gui_load_config();
config::Config gui_load_config(const std::filesystem::path& local_file);
// Stores a configuration loaded by gui_load_config_with_origin and then changed.
//   - From the service: sent whole with `SetConfig`. Only when the service is absent is the local
//     file written instead (atomically, mode 0600). An `Error` reply, any other reply, a service
//     that refuses us or one that does not answer gives the error text and writes nothing.
//   - Not from the service: never sent. When the load found no service and the service is still
//     absent, the local file is written (the window runs without a service);
//     otherwise the load's failure is the error text and nothing is written.
// Gives where it went, or the error text (a failed local write gives its own). Callers show the
// text in "Speichern fehlgeschlagen: {}".
std::expected<logic::StoredIn, std::string> gui_store_config(const LoadedConfig& changed);
// The same with the local file given (workers).
std::expected<logic::StoredIn, std::string> gui_store_config(
    const LoadedConfig& changed, const std::filesystem::path& local_file);
// The same without saying where.
std::expected<void, std::string> gui_save_config(const LoadedConfig& changed);

// One load-change-store sequence for code that takes loading and storing as two functions (the
// Nextcloud actions): store() goes by the origin of the last load() and refuses when there was
// none. With a base, a load that finds no service at all gives the base instead of the local
// file: the configuration the settings page shows. `local_file` is the file taken when the
// action started (gui_config_path on the UI thread): a worker never looks the path up later.
// One thread at a time.
class ConfigEdit {
 public:
  explicit ConfigEdit(std::filesystem::path local_file, std::optional<config::Config> base = {})
      : file_(std::move(local_file)), base_(std::move(base)) {}
  config::Config load();
  std::expected<void, std::string> store(const config::Config& changed);

 private:
  std::filesystem::path file_;
  std::optional<config::Config> base_;
  std::optional<LoadedConfig> loaded_;
};

// The configuration the settings page shows: the one it was filled from, with the page's two
// lists; none before the page was first filled. UI thread.
std::optional<config::Config> gui_page_config(const GuiState& state);

// Stores one change made on the settings page: `change` is applied to a fresh load and sent to
// the service. When no service can be reached at all it is applied to the configuration the page
// shows (never to the defaults or to an older file of this user) and written to this user's
// file. The page's configuration takes what was stored, and so does what the main page takes
// when it shows again. UI thread.
std::expected<logic::StoredIn, std::string> gui_store_page_change(
    GuiState& state, const std::function<void(config::Config&)>& change);

// The two halves of gui_store_page_change for a store on a worker: page_store_change runs on any
// thread with the page's configuration and the local file taken on the UI thread
// (gui_page_config, gui_config_path); take_page_store, on the UI thread, hands what was stored to
// the page and to the main page: the lists the store changed, or both when it wrote this
// machine's file, which then holds the page's lists.
// Stores from the page run one at a time, load to store, so one never builds on a load taken
// before another one's store; `order` says which came last.
struct PageStore {
  std::expected<logic::StoredIn, std::string> result;
  config::Config stored;  // what went to the service or the file; meaningful on success only
  std::uint64_t order = 0;
  // Whether the store changed the event types or the holidays it loaded.
  bool types_changed = false;
  bool holidays_changed = false;
};
PageStore page_store_change(const std::optional<config::Config>& page,
                            const std::filesystem::path& local_file,
                            const std::function<void(config::Config&)>& change);
void take_page_store(GuiState& state, const PageStore& store);

// The mounted USB sticks in the service's order, or why the service gave no list: "Dienst nicht
// erreichbar: {}", "Dienst antwortet nicht: {}", "Dienst meldet: {}" with the text of an `Error`,
// "Unerwartete Antwort des Dienstes.". Only a list says anything about the sticks.
std::expected<std::vector<records::UsbInfo>, ServiceFailure> gui_try_list_usb();
// The stick lookup on a fresh list: the chosen mount point while the service lists it, else the
// first listed stick; none without a stick; or why the service gave no list (as above).
std::expected<std::optional<std::string>, ServiceFailure> gui_look_up_stick(
    const std::optional<std::string>& chosen);
// Loads the configuration, replaces its holidays by the state's list and stores it (as
// gui_store_page_change). UI thread only.
std::expected<logic::StoredIn, std::string> gui_save_holidays(GuiState& state);

}  // namespace korvendal::gui
