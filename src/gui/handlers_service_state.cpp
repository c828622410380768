// What the window knows of the service between requests: the configuration snapshot the pages
// take without asking the service on the UI thread, and the lines that say the service gave no
// answer, which are put right as soon as it answers again.
#include <string>
#include <utility>
#include <vector>

#include "gui/handlers.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

namespace {

QString line_text(const AppWindow& w, ServiceLine line) {
  switch (line) {
    case ServiceLine::CopyStatus:
      return w.copy_status_text();
    case ServiceLine::StickSummary:
      return w.stick_summary_text();
    case ServiceLine::UsbAction:
      return w.usb_action_text();
    case ServiceLine::Status:
      return w.status_text();
    case ServiceLine::EventItems:
      return w.event_items_status_text();
  }
  return {};
}

void set_line_text(AppWindow& w, ServiceLine line, const QString& text) {
  switch (line) {
    case ServiceLine::CopyStatus:
      return w.set_copy_status_text(text);
    case ServiceLine::StickSummary:
      return w.set_stick_summary_text(text);
    case ServiceLine::UsbAction:
      return w.set_usb_action_text(text);
    case ServiceLine::Status:
      return w.set_status_text(text);
    case ServiceLine::EventItems:
      return w.set_event_items_status_text(text);
  }
}

}  // namespace

bool gui_counts_as_snapshot(const LoadedConfig& loaded) {
  return loaded.origin == ConfigOrigin::Service || loaded.service_unreachable();
}

bool gui_take_loaded_config(const ControllerRef& c, AppWindow* w, LoadedConfig loaded) {
  if (!gui_counts_as_snapshot(loaded)) return false;
  GuiState& st = *c.state;
  st.config_snapshot = std::move(loaded.config);
  if (st.start_config_pending && w != nullptr) {
    st.start_config_pending = false;
    gui_apply_start_config(c, *w, *st.config_snapshot);
  }
  return true;
}

void gui_apply_start_config(const ControllerRef& c, AppWindow& w, const config::Config& cfg) {
  GuiState& st = *c.state;
  w.set_browser_button_label(qt_text(cfg.homeassistant.button_label));
  if (st.main_page_lists) {
    // The settings page is open: the main page takes them when it shows again.
    st.main_page_lists = MainPageLists{cfg.event_types, cfg.holidays};
    st.saved_autoradio_default = cfg.autoradio_default;
    return;
  }
  st.event_type_list = cfg.event_types;
  st.holiday_list = cfg.holidays;
  w.set_settings_autoradio_default(cfg.autoradio_default);
  w.set_autoradio_enabled(cfg.autoradio_default);
  gui_show_configured_types(c);
}

void gui_refresh_config_snapshot(const ControllerRef& c, std::function<void(AppWindow*)> then) {
  GuiState& st = *c.state;
  if (then) st.snapshot_waiters.push_back(std::move(then));
  if (st.snapshot_loading) return;
  st.snapshot_loading = true;
  const auto finish = [c](AppWindow* w) {
    GuiState& state = *c.state;
    state.snapshot_loading = false;
    std::vector<std::function<void(AppWindow*)>> waiters = std::move(state.snapshot_waiters);
    state.snapshot_waiters.clear();
    for (const auto& waiter : waiters) waiter(w);
  };
  const bool started = run_on_worker(
      c.handle, "", [file = gui_config_path()] { return gui_load_config_with_origin(file); },
      [c, finish](AppWindow* w, LoadedConfig loaded) {
        (void)gui_take_loaded_config(c, w, std::move(loaded));
        finish(w);
      },
      [c, finish](std::string) { finish(c.handle.upgrade()); });
  if (!started) finish(c.handle.upgrade());
}

void gui_show_service_failure(const ControllerRef& c, AppWindow& w, ServiceLine line,
                              const std::string& text, std::string afterwards) {
  GuiState& st = *c.state;
  std::erase_if(st.service_failure_lines,
                [line](const ServiceFailureLine& l) { return l.line == line; });
  st.service_failure_lines.push_back(ServiceFailureLine{line, text, std::move(afterwards)});
  set_line_text(w, line, qt_text(text));
  if (line == ServiceLine::Status) st.completeness_text = text;
}

void gui_service_answered(const ControllerRef& c, AppWindow& w) {
  GuiState& st = *c.state;
  std::vector<ServiceFailureLine> lines = std::move(st.service_failure_lines);
  st.service_failure_lines.clear();
  for (const ServiceFailureLine& l : lines) {
    // Something else was written there meanwhile: it stays.
    if (line_text(w, l.line) != qt_text(l.text)) continue;
    set_line_text(w, l.line, qt_text(l.afterwards));
    if (l.line == ServiceLine::Status) st.completeness_text = l.afterwards;
    if (l.line == ServiceLine::EventItems) gui_list_event_items(c);
  }
  if (st.start_config_pending) gui_refresh_config_snapshot(c);
}

}  // namespace korvendal::gui
