// What the window knows of the service between requests: the configuration snapshot the pages
// take without asking the service on the UI thread, and the lines that say the service gave no
// answer, which are put right as soon as it answers again.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gui/event_list.hpp"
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

void gui_note_config_unreadable(const ControllerRef& c, AppWindow* w, const LoadedConfig& loaded) {
  GuiState& st = *c.state;
  const ServiceFailure failure = loaded.failure("{}");
  if (failure.state != ServiceState::Answered) return;
  const std::optional<std::string> before = st.config_unreadable;
  st.config_unreadable = fmt::format(fmt::runtime(kConfigUnreadable), failure.text);
  if (w != nullptr) {
    w->set_config_status_text(qt_text(*st.config_unreadable));
    // A browser page that opened without a configuration says the latest reason too, and so
    // still opens when the configuration comes.
    if (before && w->browser_open() && w->browser_status_text() == qt_text(*before))
      w->set_browser_status_text(qt_text(*st.config_unreadable));
  }
  if (before) return;
  // What the start showed before it knew came from the defaults: the types, their lists and the
  // holidays go (the settings page keeps its own while it is open).
  if (!st.main_page_lists) {
    st.event_type_list.clear();
    st.holiday_list.clear();
  }
  bool changed = false;
  {
    ListStateLoan list(st);
    changed = logic::change_type_names(*list, {});
  }
  if (!changed) return;
  st.shared_type_names->set(st.type_names);
  if (w == nullptr) return;
  w->set_event_type_names({});
  rebuild_event_rows(*w, st);
}

bool gui_take_loaded_config(const ControllerRef& c, AppWindow* w, LoadedConfig loaded) {
  GuiState& st = *c.state;
  if (!gui_counts_as_snapshot(loaded)) {
    // The start still waits for the service's configuration: a service that said nothing is
    // asked again at its next answer, one that answered otherwise at the panel's next answer;
    // its words stand where the lists would be.
    if (st.start_config_pending) {
      if (loaded.failure("{}").state != ServiceState::Answered) gui_await_service(c);
      gui_note_config_unreadable(c, w, loaded);
    }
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
  const std::optional<std::string> unreadable = std::move(st.config_unreadable);
  st.config_unreadable.reset();
  w.set_config_status_text(QString());
  if (unreadable && w.browser_open() && w.browser_status_text() == qt_text(*unreadable))
    gui_browser_config_came(w, cfg, st.config_snapshot && *st.config_snapshot == cfg);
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
        if (loaded.local_stand_in()) stand_in = loaded.config;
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

namespace {

void forget_line(GuiState& st, ServiceLine line) {
  std::erase_if(st.service_failure_lines,
                [line](const ServiceFailureLine& l) { return l.line == line; });
  std::erase_if(st.service_words_lines,
                [line](const ServiceWordsLine& l) { return l.line == line; });
}

void write_line(GuiState& st, AppWindow& w, ServiceLine line, const std::string& text) {
  set_line_text(w, line, qt_text(text));
  if (line == ServiceLine::Status) st.completeness_text = text;
}

}  // namespace

void gui_line_written(const ControllerRef& c, ServiceLine line) {
  forget_line(*c.state, line);
}

void gui_show_service_failure(const ControllerRef& c, AppWindow& w, ServiceLine line,
                              const std::string& text, std::string afterwards, AskAgain again) {
  GuiState& st = *c.state;
  forget_line(st, line);
  st.service_failure_lines.push_back(
      ServiceFailureLine{line, text, std::move(afterwards), std::move(again)});
  write_line(st, w, line, text);
  gui_await_service(c);
}

void gui_show_failure(const ControllerRef& c, AppWindow& w, ServiceLine line,
                      const ServiceFailure& failure, std::string afterwards, AskAgain again,
                      FailureScope scope) {
  if (failure.state != ServiceState::Answered)
    return gui_show_service_failure(c, w, line, failure.text, std::move(afterwards),
                                    std::move(again));
  GuiState& st = *c.state;
  forget_line(st, line);
  // Nothing failed (a load that had what it asked for).
  if (failure.text.empty()) return write_line(st, w, line, {});
  // The service's own words: they stay until the panel's listing puts them right.
  st.service_words_lines.push_back(
      ServiceWordsLine{line, failure.text, std::move(scope), false, std::move(again)});
  write_line(st, w, line, failure.text);
}

void gui_service_answered(const ControllerRef& c, AppWindow& w) {
  GuiState& st = *c.state;
  std::vector<ServiceFailureLine> lines = std::move(st.service_failure_lines);
  st.service_failure_lines.clear();
  for (const ServiceFailureLine& l : lines) {
    // Something else was written there meanwhile: it stays.
    if (line_text(w, l.line) != qt_text(l.text)) continue;
    write_line(st, w, l.line, l.afterwards);
    if (l.again) l.again(c, Asking::Anew);
  }
  // The panel got no stick list for the same reason: it asks now, not at its next tick.
  if (!w.usb_service_text().isEmpty()) gui_refresh_sticks(c);
  if (st.start_config_pending) gui_refresh_config_snapshot(c);
}

namespace {

// The panel's listing answered (`mounts`: what it lists; none: it answered with no list). Words
// lines whose state has ended go; those of screens without a refresh ask again.
void put_words_lines_right(const ControllerRef& c, AppWindow& w,
                           const std::vector<std::string>* mounts) {
  GuiState& st = *c.state;
  std::vector<ServiceWordsLine> lines = std::move(st.service_words_lines);
  st.service_words_lines.clear();
  std::vector<ServiceWordsLine> kept;
  for (ServiceWordsLine& l : lines) {
    // Something else was written there meanwhile: nothing waits there any more.
    if (line_text(w, l.line) != qt_text(l.text)) continue;
    if (l.again) {
      kept.push_back(l);
      continue;
    }
    if (mounts == nullptr) {
      l.panel_failed = true;
      kept.push_back(std::move(l));
      continue;
    }
    const bool stick_gone =
        l.scope.stick && std::ranges::find(*mounts, *l.scope.stick) == mounts->end();
    const bool sticks_changed = l.scope.listed && *l.scope.listed != *mounts;
    if (l.panel_failed || l.scope.stick_list || stick_gone || sticks_changed) {
      write_line(st, w, l.line, {});
      continue;
    }
    kept.push_back(std::move(l));
  }
  // Asked again only now, so that a line the answer writes again is not dropped above.
  for (const ServiceWordsLine& l : kept) {
    if (!l.again) st.service_words_lines.push_back(l);
  }
  for (const ServiceWordsLine& l : kept) {
    if (!l.again) continue;
    // Kept until the answer of the new request writes the line.
    st.service_words_lines.push_back(l);
    l.again(c, Asking::Quietly);
  }
  if (st.start_config_pending) gui_refresh_config_snapshot(c);
}

}  // namespace

void gui_panel_listed(const ControllerRef& c, AppWindow& w,
                      const std::vector<std::string>& mounts) {
  put_words_lines_right(c, w, &mounts);
}

void gui_panel_got_no_list(const ControllerRef& c, AppWindow& w, ServiceState state) {
  // Silence or absence: nothing was answered, and what waits for an answer waits on.
  if (state != ServiceState::Answered) {
    for (ServiceWordsLine& l : c.state->service_words_lines) l.panel_failed = true;
    return;
  }
  put_words_lines_right(c, w, nullptr);
}

}  // namespace korvendal::gui
