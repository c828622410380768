// The Nextcloud folder picker: open at the root, enter a sub-folder, go up, take the shown
// folder as a new event type, close. Each listing runs on a worker thread; a result that no
// longer belongs to the shown path is dropped, so a slow listing never overwrites a newer one.
#include <string>
#include <utility>
#include <vector>

#include "gui/handlers.hpp"
#include "gui/logic/folder_picker.hpp"
#include "gui/service.hpp"
#include "nextcloud/client.hpp"
#include "nextcloud/webdav.hpp"
#include "util/unicode.hpp"

namespace korvendal::gui {

namespace {

using Listing = std::expected<std::vector<logic::FolderRow>, std::string>;

// One folder level of the connected account: its sub-folders, or why there are none.
Listing list_folder(const std::string& path) {
  const config::Config cfg = gui_load_config();
  if (!cfg.nextcloud.app_password)
    return std::unexpected(std::string(logic::kFolderNotConnectedText));
  if (util::trim(cfg.nextcloud.server_url).empty())
    return std::unexpected(std::string(logic::kFolderNoServerText));
  auto client = nextcloud::client_new(cfg.nextcloud.server_url, cfg.concurrency_limit);
  if (!client) return std::unexpected(client.error().to_string());
  auto entries = nextcloud::propfind(**client, cfg.nextcloud.username, *cfg.nextcloud.app_password,
                                     logic::trim_slashes(path));
  if (!entries) return std::unexpected(entries.error().to_string());
  return logic::folder_rows_from_listing(path, *entries, cfg.nextcloud.username);
}

void apply_listing(AppWindow& w, const std::string& path, const Listing& result) {
  // Only the listing of the path shown now may change the page.
  if (w.folder_picker_path().toStdString() != path) return;
  std::vector<FolderRow> rows;
  if (result) {
    for (const logic::FolderRow& r : *result) rows.push_back({r.name, r.path});
    w.set_folder_rows(rows);
    w.set_folder_picker_status_text(QString());
  } else {
    w.set_folder_rows(rows);
    w.set_folder_picker_status_text(
        QString::fromStdString(logic::folder_error_text(result.error())));
  }
}

void start_folder_browse(AppWindow& w, const WindowHandle& h, std::string path) {
  w.set_folder_picker_status_text(QString::fromUtf8(logic::kFolderLoadingText));
  auto report = [h, path](const Listing& result) {
    if (AppWindow* win = h.upgrade()) apply_listing(*win, path, result);
  };
  const bool started = start_worker(
      "", [path, report] { post_to_ui([report, result = list_folder(path)] { report(result); }); },
      [report](std::string text) { report(std::unexpected(std::move(text))); });
  if (!started) report(std::unexpected(std::string("kein Thread")));
}

// Shows a step's path and proposed name, then lists that path.
void go_to(AppWindow& w, const WindowHandle& h, const logic::FolderStep& step) {
  w.set_folder_picker_path(QString::fromStdString(step.path));
  w.set_folder_picker_type_name(QString::fromStdString(step.name));
  start_folder_browse(w, h, step.path);
}

}  // namespace

void install_folder_picker_handlers(Controller& c) {
  AppWindow& window = *c.window;

  window.set_open_folder_picker_handler([h = c.shared.handle] {
    AppWindow* w = h.upgrade();
    if (!w) return;
    w->set_folder_picker_path(QString());
    w->set_folder_picker_type_name(QString());
    w->set_folder_rows({});
    w->set_folder_picker_open(true);
    start_folder_browse(*w, h, {});
  });

  window.set_folder_picker_enter_handler([h = c.shared.handle](const QString& path) {
    if (AppWindow* w = h.upgrade()) go_to(*w, h, logic::folder_enter(path.toStdString()));
  });

  window.set_folder_picker_up_handler([h = c.shared.handle] {
    if (AppWindow* w = h.upgrade())
      go_to(*w, h, logic::folder_up(w->folder_picker_path().toStdString()));
  });

  window.set_folder_picker_take_handler([r = c.ref()](const QString& name) {
    AppWindow* w = r.handle.upgrade();
    if (!w) return;
    auto type = logic::folder_take(name.toStdString(), w->folder_picker_path().toStdString());
    if (!type) return;
    r.state->event_type_list.push_back(std::move(*type));
    gui_show_event_types(*w, *r.state);
    // Only a failure is reported: the new type then leaves the page's list again.
    gui_store_page_lists(r, true, false, [](AppWindow& shown, const PageStore& store) {
      if (!store.result)
        shown.set_settings_status_text(qt_text(logic::store_result_text(store.result)));
    });
    w->set_folder_picker_open(false);
  });

  window.set_close_folder_picker_handler([h = c.shared.handle] {
    if (AppWindow* w = h.upgrade()) w->set_folder_picker_open(false);
  });
}

}  // namespace korvendal::gui
