// What the window knows of the service between requests: the configuration snapshot the pages
// take without asking the service on the UI thread, and the lines that say the service gave no
// answer, which are put right as soon as it answers again.
#include <optional>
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
    case ServiceLine::Settings:
      return w.settings_status_text();
    case ServiceLine::FolderPicker:
      return w.folder_picker_status_text();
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
    case ServiceLine::Settings:
      return w.set_settings_status_text(text);
    case ServiceLine::FolderPicker:
      return w.set_folder_picker_status_text(text);
  }
}

}  // namespace

bool gui_counts_as_snapshot(const LoadedConfig& loaded) {
  return loaded.origin == ConfigOrigin::Service;
}

bool gui_take_loaded_config(const ControllerRef& c, AppWindow* w, LoadedConfig loaded) {
  GuiState& st = *c.state;
  if (!gui_counts_as_snapshot(loaded)) {
    // The start still waits for the service's configuration: a service that said nothing is
    // asked again at its next answer (one that answered otherwise at the panel's next list).
    if (st.start_config_pending && loaded.failure("{}").state != ServiceState::Answered)
      gui_await_service(c);
    return false;
  }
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

void gui_refresh_config_snapshot(const ControllerRef& c, SnapshotWaiter then) {
  GuiState& st = *c.state;
  if (then) st.snapshot_waiters.push_back(std::move(then));
  if (st.snapshot_loading) return;
  st.snapshot_loading = true;
  const auto finish = [c](AppWindow* w, const std::optional<config::Config>& stand_in) {
    GuiState& state = *c.state;
    state.snapshot_loading = false;
    std::vector<SnapshotWaiter> waiters = std::move(state.snapshot_waiters);
    state.snapshot_waiters.clear();
    for (const auto& waiter : waiters) waiter(w, stand_in);
  };
  const bool started = run_on_worker(
      c.handle, "", [file = gui_config_path()] { return gui_load_config_with_origin(file); },
      [c, finish](AppWindow* w, LoadedConfig loaded) {
        // Without any service this machine's own file serves the waiters once; it never
        // becomes the snapshot, which only the service's answer (or a store) replaces.
        std::optional<config::Config> stand_in;
        if (loaded.origin == ConfigOrigin::LocalFile && loaded.service_unreachable())
          stand_in = loaded.config;
        (void)gui_take_loaded_config(c, w, std::move(loaded));
        finish(w, stand_in);
      },
      [c, finish](std::string) { finish(c.handle.upgrade(), std::nullopt); });
  if (!started) finish(c.handle.upgrade(), std::nullopt);
}

void gui_await_service(const ControllerRef& c) {
  c.state->service_awaited->store(true);
}

void gui_watch_service_answers(const ControllerRef& c) {
  set_service_answer_hook([c, awaited = c.state->service_awaited] {
    if (!awaited->exchange(false)) return;
    post_to_ui([c] {
      if (AppWindow* w = c.handle.upgrade()) gui_service_answered(c, *w);
    });
  });
}

void gui_show_service_failure(const ControllerRef& c, AppWindow& w, ServiceLine line,
                              const std::string& text, std::string afterwards,
                              std::function<void(const ControllerRef&)> again) {
  GuiState& st = *c.state;
  std::erase_if(st.service_failure_lines,
                [line](const ServiceFailureLine& l) { return l.line == line; });
  st.service_failure_lines.push_back(
      ServiceFailureLine{line, text, std::move(afterwards), std::move(again)});
  set_line_text(w, line, qt_text(text));
  if (line == ServiceLine::Status) st.completeness_text = text;
  gui_await_service(c);
}

void gui_show_failure(const ControllerRef& c, AppWindow& w, ServiceLine line,
                      const ServiceFailure& failure, std::string afterwards,
                      std::function<void(const ControllerRef&)> again) {
  if (failure.state != ServiceState::Answered)
    return gui_show_service_failure(c, w, line, failure.text, std::move(afterwards),
                                    std::move(again));
  // The service's own words: they stay until the line is written again.
  std::erase_if(c.state->service_failure_lines,
                [line](const ServiceFailureLine& l) { return l.line == line; });
  set_line_text(w, line, qt_text(failure.text));
  if (line == ServiceLine::Status) c.state->completeness_text = failure.text;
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
    if (l.again) l.again(c);
  }
  // The panel got no stick list for the same reason: it asks now, not at its next tick.
  if (!w.usb_service_text().isEmpty()) gui_refresh_sticks(c);
  if (st.start_config_pending) gui_refresh_config_snapshot(c);
}

}  // namespace korvendal::gui
