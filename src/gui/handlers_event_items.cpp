// The event detail page: opening an event from its row (which makes it the event to copy), the
// listing of its audio files on a worker, "‹ Zurück" and "⬇  Auswahl auf USB kopieren".
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "gui/event_list.hpp"
#include "gui/handlers.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

namespace {

// The audio file names of the event folder, or why the service gave no account to list them
// with. Without the service only this machine's own file may stand in, and only with an account
// and where no service runs at all; anything else says why the page cannot list. A failure of
// Nextcloud itself shows an empty list without a message.
std::expected<std::vector<std::string>, ServiceFailure> list_event_items(
    const std::string& path, const std::filesystem::path& config_file) {
  const LoadedConfig loaded = gui_load_config_with_origin(config_file);
  if (loaded.origin != ConfigOrigin::Service &&
      !(loaded.local_stand_in() && loaded.config.nextcloud.app_password))
    return std::unexpected(loaded.failure(kServiceReports));
  const config::Config& cfg = loaded.config;
  const auto& nc = cfg.nextcloud;
  if (!nc.app_password) return std::vector<std::string>{};
  return nextcloud::nc_list_folder(nc.server_url, cfg.concurrency_limit, nc.username,
                                   *nc.app_password, path)
      .value_or(std::vector<std::string>{});
}

void apply_event_items(AppWindow& w, const std::vector<std::string>& names) {
  std::vector<EventItemRow> rows;
  rows.reserve(names.size());
  for (const logic::EventItemRow& r : logic::event_item_rows(names))
    rows.push_back(EventItemRow{r.index_text, r.name, r.selected});
  w.set_event_item_rows(rows);
}

}  // namespace

void gui_list_event_items(const ControllerRef& ref) {
  AppWindow* w = ref.handle.upgrade();
  if (!w || !w->event_selection_open() || !ref.state->event_selection) return;
  const std::string path = ref.state->event_selection->event_path;
  if (path.empty()) return;
  (void)run_on_worker(
      ref.handle, "", [path, file = gui_config_path()] { return list_event_items(path, file); },
      [ref, path](AppWindow* w,
                  const std::expected<std::vector<std::string>, ServiceFailure>& names) {
        if (!w) return;
        // A listing that finished after another event was opened belongs to nothing shown.
        if (!ref.state->event_selection || ref.state->event_selection->event_path != path) return;
        // Listed again once the service answers after its silence or absence, and at the panel's
        // next answer after its words (which stay until then).
        if (!names)
          return gui_show_failure(
              ref, *w, ServiceLine::EventItems, names.error(), {},
              [](const ControllerRef& again, Asking) { gui_list_event_items(again); });
        gui_line_written(ref, ServiceLine::EventItems);
        w->set_event_items_status_text(QString());
        apply_event_items(*w, *names);
      });
}

void install_event_item_handlers(Controller& c) {
  const ControllerRef ref = c.ref();
  c.window->set_show_event_items_handler([ref](int row) {
    AppWindow* w = ref.handle.upgrade();
    if (!w) return;
    std::optional<logic::OpenedEvent> opened;
    {
      ListStateLoan list(*ref.state);
      opened = logic::event_for_row(*list, row);
    }
    if (!opened) return;
    ref.state->event_selection = EventSelection{opened->path, opened->album};
    w->set_event_selection_title(QString::fromStdString(opened->title));
    w->set_event_item_rows({});
    w->set_event_selection_open(true);
    w->set_event_items_status_text(QString());
    if (opened->path.empty()) return;
    gui_list_event_items(ref);
  });
  c.window->set_close_event_selection_handler([ref] {
    // The opened event stays chosen: the main page's copy button copies it now.
    if (AppWindow* w = ref.handle.upgrade()) {
      gui_line_written(ref, ServiceLine::EventItems);
      w->set_event_selection_open(false);
    }
  });
  c.window->set_copy_selection_handler([ref] {
    AppWindow* w = ref.handle.upgrade();
    if (!w) return;
    gui_line_written(ref, ServiceLine::EventItems);
    w->set_event_selection_open(false);
    // The whole chosen event, exactly as the main page's copy button copies it (the marks on the
    // page are not part of a copy request).
    w->copy_event();
  });
}

}  // namespace korvendal::gui
