#include "gui/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "config/validate.hpp"
#include "gui/logic/sticks.hpp"
#include "gui/logic/transport.hpp"

namespace korvendal::gui {

ServiceTimeouts& service_timeouts() {
  static ServiceTimeouts timeouts;
  return timeouts;
}

namespace {
std::filesystem::path& config_path_override() {
  static std::filesystem::path path;
  return path;
}
}  // namespace

std::filesystem::path gui_config_path() {
  const std::filesystem::path& p = config_path_override();
  return p.empty() ? config::config_path() : p;
}

void set_gui_config_path(std::filesystem::path path) {
  config_path_override() = std::move(path);
}

bool is_slow_request(const ipc::Request& request) {
  return std::holds_alternative<ipc::req::FormatUsb>(request) ||
         std::holds_alternative<ipc::req::Eject>(request) ||
         std::holds_alternative<ipc::req::MountUsb>(request) ||
         std::holds_alternative<ipc::req::Delete>(request) ||
         std::holds_alternative<ipc::req::ListStick>(request) ||
         std::holds_alternative<ipc::req::FreePlan>(request);
}

namespace {

struct AnswerHook {
  std::mutex mutex;
  std::function<void()> hook;
};

AnswerHook& answer_hook() {
  static AnswerHook hook;
  return hook;
}

}  // namespace

void set_service_answer_hook(std::function<void()> hook) {
  AnswerHook& h = answer_hook();
  std::lock_guard lock(h.mutex);
  h.hook = std::move(hook);
}

ServiceAnswer service_request(const ipc::Request& request) {
  const ServiceTimeouts t = service_timeouts();
  ServiceAnswer answer = ipc::send_request(
      ipc::socket_path(), request,
      ipc::RequestTimeouts{t.connect, is_slow_request(request) ? t.slow : t.quick});
  if (verdict(answer) == ServiceState::Answered) {
    std::function<void()> hook;
    {
      AnswerHook& h = answer_hook();
      std::lock_guard lock(h.mutex);
      hook = h.hook;
    }
    if (hook) hook();
  }
  return answer;
}

ServiceState verdict(const ServiceAnswer& answer) {
  return logic::service_state(answer);
}

ServiceFailure service_failure(const ServiceAnswer& answer, std::string_view error_wording) {
  return {verdict(answer), answer_failure_text(answer, error_wording)};
}

std::string answer_failure_text(const ServiceAnswer& answer, std::string_view error_wording) {
  switch (verdict(answer)) {
    case ServiceState::NotAnswering:
      return fmt::format(fmt::runtime(kServiceNotAnswering),
                         logic::transport_cause_text(answer.error().os_error, answer.error().text));
    case ServiceState::Unreachable:
      return fmt::format(fmt::runtime(kServiceUnreachable),
                         logic::transport_cause_text(answer.error().os_error, answer.error().text));
    case ServiceState::Answered:
      break;
  }
  if (answer) {
    if (const auto* e = std::get_if<ipc::resp::Error>(&*answer))
      return fmt::format(fmt::runtime(error_wording), e->message);
  }
  return std::string(kUnexpectedAnswer);
}

bool LoadedConfig::service_absent() const {
  return failed_answer && !*failed_answer && failed_answer->error().service_absent();
}

bool LoadedConfig::local_stand_in() const {
  return origin == ConfigOrigin::LocalFile && service_absent();
}

bool LoadedConfig::usable() const {
  return origin == ConfigOrigin::Service || local_stand_in();
}

std::string LoadedConfig::failure_text(std::string_view error_wording) const {
  if (!failed_answer) return {};
  std::string text = answer_failure_text(*failed_answer, error_wording);
  if (!local_fault.empty()) text += " – Eigene Einstellungsdatei nicht lesbar: " + local_fault;
  return text;
}

ServiceFailure LoadedConfig::failure(std::string_view error_wording) const {
  return {failed_answer ? verdict(*failed_answer) : ServiceState::Answered,
          failure_text(error_wording)};
}

LoadedConfig gui_load_config_with_origin() {
  return gui_load_config_with_origin(gui_config_path());
}

LoadedConfig gui_load_config_with_origin(const std::filesystem::path& local_file) {
  ServiceAnswer a = service_request(ipc::req::GetConfig{});
  if (a) {
    if (auto* c = std::get_if<ipc::resp::Config>(&*a))
      return LoadedConfig{std::move(c->config), ConfigOrigin::Service, std::nullopt, {}};
  }
  const bool absent = !a && a.error().service_absent();
  LoadedConfig out{config::Config::defaults(), ConfigOrigin::Defaults, std::move(a), {}};
  // A service that is there (it answered otherwise, is silent, dropped the request or refuses
  // this user) still owns the configuration: its stand-in is no file.
  if (!absent) return out;
  // A missing file loads as the defaults: only a file that is there counts as one.
  std::error_code ec;
  if (std::filesystem::is_regular_file(local_file, ec)) {
    if (auto local = config::load_config_with_fault(local_file); local) {
      out.config = std::move(*local);
      out.origin = ConfigOrigin::LocalFile;
    } else {
      out.local_fault = config::load_failure_text(local.error());
    }
  }
  return out;
}

config::Config gui_load_config() {
  return gui_load_config_with_origin().config;
}

config::Config gui_load_config(const std::filesystem::path& local_file) {
  return gui_load_config_with_origin(local_file).config;
}

namespace {

// The file this machine keeps stands in for the service's: the marker the service gives the
// window in place of the site's password hash is no hash, so the file keeps what it had; and a
// holiday date it did not hold is judged, and stored, as the service would.
std::expected<void, std::string> write_local(config::Config config,
                                             const std::filesystem::path& path) {
  std::optional<config::Config> before;
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec))
    if (auto loaded = config::load_config(path)) before = std::move(*loaded);
  for (config::Holiday& holiday : config.holidays) {
    if (before && std::ranges::find(before->holidays, holiday) != before->holidays.end()) continue;
    auto date = config::holiday_date_as_stored(holiday.date);
    if (!date) return std::unexpected(std::move(date.error()));
    holiday.date = std::move(*date);
  }
  if (config.passwords.https_hash == ipc::kHashSetMarker) {
    config.passwords.https_hash.reset();
    if (before) config.passwords.https_hash = before->passwords.https_hash;
  }
  return config::save_config(config, path);
}

}  // namespace

std::expected<logic::StoredIn, std::string> gui_store_config(const LoadedConfig& changed) {
  return gui_store_config(changed, gui_config_path());
}

std::expected<logic::StoredIn, std::string> gui_store_config(
    const LoadedConfig& changed, const std::filesystem::path& local_file) {
  const auto here = [&]() -> std::expected<logic::StoredIn, std::string> {
    if (auto written = write_local(changed.config, local_file); !written)
      return std::unexpected(written.error());
    return logic::StoredIn::ThisMachine;
  };
  if (changed.origin != ConfigOrigin::Service) {
    // A stand-in for the service's configuration is never sent to it. Without a service the
    // local file is the configuration; a service that is back (or that answered the load
    // otherwise) must not have its file written behind its back either.
    if (!changed.service_absent()) return std::unexpected(changed.failure_text("{}"));
    const ServiceAnswer probe = service_request(ipc::req::GetConfig{});
    if (!probe && probe.error().service_absent()) return here();
    // The service is there again (or no longer absent for another reason): the configuration
    // to build on is its own, which this load did not have.
    if (!probe) return std::unexpected(answer_failure_text(probe, "{}"));
    return std::unexpected(std::string(kServiceBackText));
  }
  const ServiceAnswer a = service_request(ipc::req::SetConfig{changed.config});
  if (a && std::holds_alternative<ipc::resp::Ok>(*a)) return logic::StoredIn::Service;
  // Writing the file ourselves is only right when no service is there to keep it: a service
  // that answered, refused us or took the request and went silent owns the configuration.
  if (!a && a.error().service_absent()) return here();
  return std::unexpected(answer_failure_text(a, "{}"));
}

std::expected<void, std::string> gui_save_config(const LoadedConfig& changed) {
  auto stored = gui_store_config(changed);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

namespace {

// Without any service the page's own configuration stands in for the stored one.
void take_base_when_alone(LoadedConfig& loaded, std::optional<config::Config> base) {
  if (base && loaded.origin != ConfigOrigin::Service && loaded.service_absent())
    loaded.config = std::move(*base);
}

}  // namespace

config::Config ConfigEdit::load() {
  loaded_ = gui_load_config_with_origin(file_);
  take_base_when_alone(*loaded_, base_);
  return loaded_->config;
}

std::expected<void, std::string> ConfigEdit::store(const config::Config& changed) {
  if (!loaded_) return std::unexpected(std::string("Konfiguration nicht geladen."));
  LoadedConfig out = *loaded_;
  out.config = changed;
  auto stored = gui_store_config(out, file_);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

std::optional<config::Config> gui_page_config(const GuiState& state) {
  if (!state.settings_config) return std::nullopt;
  config::Config shown = *state.settings_config;
  shown.event_types = state.event_type_list;
  shown.holidays = state.holiday_list;
  return shown;
}

PageStore page_store_change(const std::optional<config::Config>& page,
                            const std::filesystem::path& local_file,
                            const std::function<void(config::Config&)>& change) {
  static std::mutex one_at_a_time;
  static std::uint64_t stores = 0;
  std::lock_guard lock(one_at_a_time);
  LoadedConfig loaded = gui_load_config_with_origin(local_file);
  take_base_when_alone(loaded, page);
  const config::Config before = loaded.config;
  change(loaded.config);
  auto result = gui_store_config(loaded, local_file);
  const bool here = result && *result == logic::StoredIn::ThisMachine;
  PageStore out{std::move(result), std::move(loaded.config), ++stores};
  out.types_changed = here || out.stored.event_types != before.event_types;
  out.holidays_changed = here || out.stored.holidays != before.holidays;
  return out;
}

void take_page_store(GuiState& state, const PageStore& store) {
  if (!store.result || store.order < state.page_store_taken) return;
  state.page_store_taken = store.order;
  state.settings_config = store.stored;
  state.config_snapshot = store.stored;
  // Only while the page is open: otherwise the main page already shows the lists themselves.
  if (!state.main_page_lists) return;
  if (store.types_changed) state.main_page_lists->event_types = store.stored.event_types;
  if (store.holidays_changed) state.main_page_lists->holidays = store.stored.holidays;
}

std::expected<logic::StoredIn, std::string> gui_store_page_change(
    GuiState& state, const std::function<void(config::Config&)>& change) {
  PageStore store = page_store_change(gui_page_config(state), gui_config_path(), change);
  take_page_store(state, store);
  return std::move(store.result);
}

std::expected<std::vector<records::UsbInfo>, ServiceFailure> gui_try_list_usb() {
  ServiceAnswer a = service_request(ipc::req::ListUsb{});
  if (a) {
    if (auto* usb = std::get_if<ipc::resp::Usb>(&*a)) return std::move(usb->media);
  }
  return std::unexpected(service_failure(a, kServiceReports));
}

std::expected<std::optional<std::string>, ServiceFailure> gui_look_up_stick(
    const std::optional<std::string>& chosen) {
  auto sticks = gui_try_list_usb();
  if (!sticks) return std::unexpected(std::move(sticks.error()));
  return logic::find_usb_stick(*sticks, chosen);
}

std::expected<logic::StoredIn, std::string> gui_save_holidays(GuiState& state) {
  return gui_store_page_change(state,
                               [&state](config::Config& c) { c.holidays = state.holiday_list; });
}

}  // namespace korvendal::gui
