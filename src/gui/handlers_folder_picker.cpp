// The Nextcloud folder picker: open at the root, enter a sub-folder, go up, take the shown
// folder as a new event type, close. Each listing runs on a worker thread; a result that no
// longer belongs to the shown path is dropped, so a slow listing never overwrites a newer one.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

// Why a level could not be listed: the service gave no account to list with (its verdict), or
// Nextcloud (or the account) failed.
struct FolderFailure {
  ServiceFailure failure;
  bool of_service = false;
};
// The sub-folders of one level, or the text the status line shows instead.
using Listing = std::expected<std::vector<logic::FolderRow>, FolderFailure>;

std::unexpected<FolderFailure> folder_failure(std::string_view error) {
  return std::unexpected(
      FolderFailure{ServiceFailure{ServiceState::Answered, logic::folder_error_text(error)}});
}

std::unexpected<FolderFailure> service_gave_none(const LoadedConfig& loaded) {
  return std::unexpected(FolderFailure{loaded.failure(kServiceReports), true});
}

// One folder level of the connected account: the service's; without any service, the one the
// settings page shows (else this machine's file). A service that is there but gave none says
// so, and so does one that cannot be reached when no stand-in holds an account: its silence or
// absence is never taken for a missing account.
Listing list_folder(const std::string& path, const std::optional<config::Config>& page,
                    const std::filesystem::path& local_file) {
  LoadedConfig loaded = gui_load_config_with_origin(local_file);
  if (loaded.origin != ConfigOrigin::Service) {
    if (!loaded.service_absent()) return service_gave_none(loaded);
    if (page) loaded.config = *page;
    // The account is the service's: a stand-in without one says why it is missing.
    if (!loaded.config.nextcloud.app_password) return service_gave_none(loaded);
  }
  const config::Config& cfg = loaded.config;
  if (!cfg.nextcloud.app_password) return folder_failure(logic::kFolderNotConnectedText);
  if (util::trim(cfg.nextcloud.server_url).empty())
    return folder_failure(logic::kFolderNoServerText);
  auto client = nextcloud::client_new(cfg.nextcloud.server_url, cfg.concurrency_limit);
  if (!client) return folder_failure(client.error().to_string());
  auto entries = nextcloud::propfind(**client, cfg.nextcloud.username, *cfg.nextcloud.app_password,
                                     logic::trim_slashes(path));
  if (!entries) return folder_failure(entries.error().to_string());
  return logic::folder_rows_from_listing(path, *entries, cfg.nextcloud.username);
}

// The picker's listings: only the latest one may change the page (UI thread).
struct FolderBrowse {
  ControllerRef ref;
  std::shared_ptr<std::uint64_t> latest = std::make_shared<std::uint64_t>(0);
};

void start_folder_browse(AppWindow& w, const FolderBrowse& b, std::string path,
                         Asking how = Asking::Anew);

void apply_listing(const FolderBrowse& b, AppWindow& w, const Listing& result) {
  std::vector<FolderRow> rows;
  if (result) {
    for (const logic::FolderRow& r : *result) rows.push_back({r.name, r.path});
    w.set_folder_rows(rows);
    gui_line_written(b.ref, ServiceLine::FolderPicker);
    w.set_folder_picker_status_text(QString());
    return;
  }
  w.set_folder_rows(rows);
  if (!result.error().of_service) {
    gui_line_written(b.ref, ServiceLine::FolderPicker);
    w.set_folder_picker_status_text(QString::fromStdString(result.error().failure.text));
    return;
  }
  // The service gave no account: the shown level is listed again once it answers after its
  // silence or absence, and at the panel's next answer after its words.
  gui_show_failure(b.ref, w, ServiceLine::FolderPicker, result.error().failure, {},
                   [latest = b.latest](const ControllerRef& again, Asking how) {
                     AppWindow* win = again.handle.upgrade();
                     if (!win || !win->folder_picker_open()) return;
                     start_folder_browse(*win, FolderBrowse{again, latest},
                                         win->folder_picker_path().toStdString(), how);
                   });
}

// Lists `path` on a worker. The rows of the level left go at once: a row on screen always
// belongs to the path shown above it, and the page does not move under the finger when the
// listing arrives. Asked quietly (the same level again), the page stays as it is until then.
void start_folder_browse(AppWindow& w, const FolderBrowse& b, std::string path, Asking how) {
  if (how == Asking::Anew) {
    w.set_folder_rows({});
    w.set_folder_picker_status_text(QString::fromUtf8(logic::kFolderLoadingText));
  }
  const std::uint64_t request = ++*b.latest;
  auto report = [b, request](AppWindow* win, const Listing& result) {
    if (win && request == *b.latest) apply_listing(b, *win, result);
  };
  const bool started = run_on_worker(
      b.ref.handle, "",
      [path, page = gui_page_config(*b.ref.state), file = gui_config_path()] {
        return list_folder(path, page, file);
      },
      report,
      [h = b.ref.handle, report](std::string text) { report(h.upgrade(), folder_failure(text)); });
  if (!started) report(&w, folder_failure("kein Thread"));
}

// Shows a step's path and proposed name, then lists that path.
void go_to(AppWindow& w, const FolderBrowse& b, const logic::FolderStep& step) {
  w.set_folder_picker_path(QString::fromStdString(step.path));
  w.set_folder_picker_type_name(QString::fromStdString(step.name));
  start_folder_browse(w, b, step.path);
}

}  // namespace

void install_folder_picker_handlers(Controller& c) {
  AppWindow& window = *c.window;

  const FolderBrowse browse{c.ref()};
  window.set_open_folder_picker_handler([browse] {
    AppWindow* w = browse.ref.handle.upgrade();
    if (!w) return;
    w->set_folder_picker_path(QString());
    w->set_folder_picker_type_name(QString());
    w->set_folder_picker_open(true);
    start_folder_browse(*w, browse, {});
  });

  window.set_folder_picker_enter_handler([browse](const QString& path) {
    if (AppWindow* w = browse.ref.handle.upgrade())
      go_to(*w, browse, logic::folder_enter(path.toStdString()));
  });

  window.set_folder_picker_up_handler([browse] {
    if (AppWindow* w = browse.ref.handle.upgrade())
      go_to(*w, browse, logic::folder_up(w->folder_picker_path().toStdString()));
  });

  window.set_folder_picker_take_handler([r = c.ref()](const QString& name) {
    AppWindow* w = r.handle.upgrade();
    if (!w) return;
    auto type = logic::folder_take(name.toStdString(), w->folder_picker_path().toStdString());
    if (!type) {
      // The picker stays open and says why.
      gui_line_written(r, ServiceLine::FolderPicker);
      w->set_folder_picker_status_text(QString::fromStdString(type.error()));
      return;
    }
    r.state->event_type_list.push_back(std::move(*type));
    gui_show_event_types(*w, *r.state);
    // Only a failure is reported: the new type then leaves the page's list again.
    gui_store_page_lists(r, true, false, [](AppWindow& shown, const PageStore& store) {
      if (!store.result)
        shown.set_settings_status_text(qt_text(logic::store_result_text(store.result)));
    });
    gui_line_written(r, ServiceLine::FolderPicker);
    w->set_folder_picker_open(false);
  });

  window.set_close_folder_picker_handler([r = c.ref()] {
    if (AppWindow* w = r.handle.upgrade()) {
      gui_line_written(r, ServiceLine::FolderPicker);
      w->set_folder_picker_open(false);
    }
  });
}

}  // namespace korvendal::gui
