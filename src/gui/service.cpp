#include "gui/service.hpp"

#include <fmt/format.h>

#include <utility>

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
         std::holds_alternative<ipc::req::ListStick>(request);
}

ServiceAnswer service_request(const ipc::Request& request) {
  const ServiceTimeouts t = service_timeouts();
  return ipc::send_request(
      ipc::socket_path(), request,
      ipc::RequestTimeouts{t.connect, is_slow_request(request) ? t.slow : t.quick});
}

std::string answer_failure_text(const ServiceAnswer& answer, std::string_view error_wording) {
  if (!answer) return fmt::format(fmt::runtime(kServiceUnreachable), answer.error().text);
  if (const auto* e = std::get_if<ipc::resp::Error>(&*answer))
    return fmt::format(fmt::runtime(error_wording), e->message);
  return std::string(kUnexpectedAnswer);
}

config::Config gui_load_config() {
  return gui_load_config(gui_config_path());
}

config::Config gui_load_config(const std::filesystem::path& local_file) {
  if (ServiceAnswer a = service_request(ipc::req::GetConfig{}); a) {
    if (auto* c = std::get_if<ipc::resp::Config>(&*a)) return std::move(c->config);
  }
  if (auto local = config::load_config(local_file); local) return std::move(*local);
  return config::Config::defaults();
}

std::expected<void, std::string> gui_save_config(const config::Config& config) {
  const ServiceAnswer a = service_request(ipc::req::SetConfig{config});
  if (a && std::holds_alternative<ipc::resp::Ok>(*a)) return {};
  // Writing the file ourselves is only right when no service is there to keep it: a service
  // that answered (or refused us) owns the configuration.
  if (!a && a.error().kind == ipc::TransportFailure::Unreachable)
    return config::save_config(config, gui_config_path());
  return std::unexpected(answer_failure_text(a, "{}"));
}

std::vector<records::UsbInfo> gui_list_usb() {
  return gui_try_list_usb().value_or(std::vector<records::UsbInfo>{});
}

std::expected<std::vector<records::UsbInfo>, std::string> gui_try_list_usb() {
  ServiceAnswer a = service_request(ipc::req::ListUsb{});
  if (!a) return std::unexpected(answer_failure_text(a, "{}"));
  if (auto* usb = std::get_if<ipc::resp::Usb>(&*a)) return std::move(usb->media);
  return {};
}

std::expected<void, std::string> gui_save_holidays(const GuiState& state) {
  config::Config config = gui_load_config();
  config.holidays = state.holiday_list;
  return gui_save_config(config);
}

}  // namespace korvendal::gui
