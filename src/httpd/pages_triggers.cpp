// Trigger files in Nextcloud event folders: make one, bulk make, bulk rename, remove.
#include <fmt/format.h>

#include "httpd/auth.hpp"
#include "httpd/handlers.hpp"
#include "httpd/pages.hpp"
#include "httpd/pages_nextcloud.hpp"
#include "httpd/site_config.hpp"
#include "httpd/text.hpp"
#include "nextcloud/walks.hpp"
#include "nextcloud/webdav.hpp"
#include "util/unicode.hpp"

namespace korvendal::httpd {

namespace {

// Passed to both bulk walks, so bulk make and bulk rename look equally far below the chosen
// folder; a change here shifts the reach of both.
constexpr std::uint32_t kBulkDepth = 6;

Response nc_page(std::string_view text) {
  return Response::html(nextcloud_page_html(text));
}

// The path becomes a query value and is URL-encoded for that: a "&" or "#" in a folder name would
// otherwise end the value early and the link would open another folder.
std::string back_to_folder(std::string_view path) {
  return fmt::format(
      "<p><a style=\"color:#7fa6ff\" href=\"/nc-browse?path={}\">Zurück zum Ordner</a></p>",
      url_encode(path));
}

// The shared beginning of the four tools after the guard: the folder and the access.
struct Start {
  // Not empty once begin has returned it, so the tools can join it with "/" and a file name
  // without a check of their own.
  std::string path;
  // The client with the user name and app password for the Nextcloud calls of one run. The calls
  // need it mutable, which is why the tools keep their Start non-const.
  NcAccess access;
};

// The path is checked before the configuration is loaded, so a bad path is answered without it. An
// empty path is refused here, and no tool runs on it. The unexpected value is a finished page that
// the caller returns as it is.
std::expected<Start, Response> begin(const WebState& state, std::string_view form_path) {
  auto path = nc_form_path(form_path);
  if (!path) return std::unexpected(error_page(400, "Ungültiger Pfad", "/nc-browse"));
  if (path->empty()) return std::unexpected(nc_page("Kein Ordner gewählt."));
  auto access = nc_client_or_error_page(load_or_defaults(state), state.options.nextcloud);
  if (!access) return std::unexpected(std::move(access.error()));
  return Start{std::move(*path), std::move(*access)};
}

// Makes one file in the chosen folder itself. The name shown and logged is the one
// write_trigger_file returns, because the extension sent in the form may not be the one used.
Response make_trigger(const WebState& state, const TriggerForm& form) {
  auto start = begin(state, form.path);
  if (!start) return std::move(start.error());
  auto written = write_trigger_file(start->access, start->path, form.ext);
  if (!written) return nc_page("Anlegen fehlgeschlagen: " + written.error().to_string());
  log_info(state, fmt::format("Trigger angelegt: /{}/{}", start->path, *written));
  return Response::html(nextcloud_fragment_page_html(
      fmt::format("<p>Angelegt: <code>{}</code> in <code>/{}</code>.</p>{}", html_escape(*written),
                  html_escape(start->path), back_to_folder(start->path))));
}

// Runs in two phases: the walk fills `folders`, then the loop writes one file for each. The list
// is used only after both checks have passed, since a partial one would leave folders without a
// trigger and the page would not tell.
Response bulk_trigger(const WebState& state, const TriggerForm& form) {
  auto start = begin(state, form.path);
  if (!start) return std::move(start.error());
  NcAccess& a = start->access;
  std::vector<std::string> folders;
  nextcloud::WalkFailures failures;
  auto walked = nextcloud::walk_bulk_trigger(*a.client, a.username, a.app_password, start->path,
                                             folders, kBulkDepth, &failures);
  // Any failed listing ends the run before anything is written.
  if (!walked) return nc_page("Suche fehlgeschlagen: " + walked.error().to_string());
  // The walk can return success and still have noted single folders it could not list, so this is
  // checked apart from its result. Only the first failure is shown.
  if (!failures.empty())
    return nc_page("Suche fehlgeschlagen: " + failures.front().error.to_string());
  std::uint64_t created = 0;
  std::uint64_t failed = 0;
  // One failed write does not stop the run, and files already written stay. At the end `created`
  // and `failed` add up to the number of folders found.
  for (const auto& folder : folders) {
    if (write_trigger_file(a, folder, form.ext)) {
      ++created;
    } else {
      ++failed;
    }
  }
  log_info(state, fmt::format("Bulk-Trigger unter /{}: {} angelegt, {} Fehler", start->path,
                              created, failed));
  const std::string errors = failed > 0 ? fmt::format(" ({} Fehler)", failed) : std::string();
  return Response::html(nextcloud_fragment_page_html(
      fmt::format("<p>Bulk: {} Trigger angelegt{}, in <code>/{}</code>.</p>{}", created, errors,
                  html_escape(start->path), back_to_folder(start->path))));
}

// A rename here is a new file written under the folder's present trigger name, followed by a
// delete of the old one. The content is made anew by write_trigger_file; nothing is copied from
// the old file.
Response bulk_rename(const WebState& state, const PathForm& form) {
  auto start = begin(state, form.path);
  if (!start) return std::move(start.error());
  NcAccess& a = start->access;
  std::vector<std::pair<std::string, std::string>> triggers;
  nextcloud::WalkFailures failures;
  auto walked = nextcloud::walk_bulk_rename(*a.client, a.username, a.app_password, start->path,
                                            triggers, kBulkDepth, &failures);
  if (!walked) return nc_page("Suche fehlgeschlagen: " + walked.error().to_string());
  if (!failures.empty())
    return nc_page("Suche fehlgeschlagen: " + failures.front().error.to_string());
  std::uint64_t moved = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t failed = 0;
  for (const auto& [folder, file] : triggers) {
    // The last dot splits the name: "a.b.JSON" gives the extension "json" and the old name "a.b".
    // A name without a dot counts as a whole and gets "json".
    const auto dot = file.rfind('.');
    const std::string extension =
        dot == std::string::npos ? std::string("json") : util::to_lower(file.substr(dot + 1));
    const std::string old_name = dot == std::string::npos ? file : file.substr(0, dot);
    // Compared without the extension, and with the same function that write_trigger_file uses for
    // naming. A file renamed by one run is therefore counted as unchanged by the next.
    if (old_name == folder_trigger_name(folder)) {
      ++unchanged;
      continue;
    }
    // Written before the old file is deleted: if the write fails, the folder keeps the trigger it
    // had.
    if (!write_trigger_file(a, folder, extension)) {
      ++failed;
      continue;
    }
    // The new file is in place; a failed delete leaves both side by side.
    (void)nextcloud::delete_file(*a.client, a.username, a.app_password,
                                 fmt::format("{}/{}", folder, file));
    ++moved;
  }
  log_info(state, fmt::format("Bulk-Rename unter /{}: {} umbenannt, {} unverändert, {} Fehler",
                              start->path, moved, unchanged, failed));
  const std::string errors = failed > 0 ? fmt::format(", {} Fehler", failed) : std::string();
  return Response::html(nextcloud_fragment_page_html(fmt::format(
      "<p>Bulk-Umbenennen: {} umbenannt, {} schon korrekt{}, in <code>/{}</code>.</p>{}", moved,
      unchanged, errors, html_escape(start->path), back_to_folder(start->path))));
}

// Takes a single listing of the chosen folder, without the walk of the bulk tools, so no depth
// limit applies here.
Response remove_triggers(const WebState& state, const PathForm& form) {
  auto start = begin(state, form.path);
  if (!start) return std::move(start.error());
  NcAccess& a = start->access;
  auto listing = nextcloud::propfind(*a.client, a.username, a.app_password, start->path);
  if (!listing) return nc_page("Ordner nicht lesbar: " + listing.error().to_string());
  std::uint64_t removed = 0;
  for (const auto& entry : *listing) {
    // Entries that are not triggers by name are passed over; this test is what keeps the other
    // contents of the event folder from being deleted.
    if (!nextcloud::is_trigger_name(entry)) continue;
    // Only a delete that reports success is counted. A failed one does not end the loop, so the
    // number shown can be lower than the number of triggers listed.
    if (nextcloud::delete_file(*a.client, a.username, a.app_password,
                               fmt::format("{}/{}", start->path, entry.name))) {
      ++removed;
    }
  }
  log_info(state, fmt::format("Trigger entfernt unter /{}: {}", start->path, removed));
  return Response::html(nextcloud_fragment_page_html(
      fmt::format("<p>{} Trigger-Datei(en) entfernt in <code>/{}</code>.</p>{}", removed,
                  html_escape(start->path), back_to_folder(start->path))));
}

}  // namespace

// Shared by the single and both bulk tools, so all of them name files alike. Returns the file name
// with its extension but without the folder; the caller puts the folder in front where it needs
// the full path.
std::expected<std::string, nextcloud::NextcloudError> write_trigger_file(
    NcAccess& access, std::string_view folder_path, std::string_view requested_extension) {
  const std::string name = folder_trigger_name(folder_path);
  const std::string_view extension = trigger_extension(requested_extension);
  const std::string file = fmt::format("{}.{}", name, extension);
  // The content is made from the same name and extension as the path, so the two agree.
  auto put = nextcloud::put_file(*access.client, access.username, access.app_password,
                                 fmt::format("{}/{}", folder_path, file),
                                 trigger_content(name, extension));
  if (!put) return std::unexpected(std::move(put.error()));
  return file;
}

// The lambda holds references to `*state` and `form`. Both are parameters of this coroutine and
// live in its frame, which stays until the awaited work is done; work that went on after the
// co_await would need copies.
Task<Response> nc_make_trigger(std::shared_ptr<WebState> state, Request, TriggerForm form) {
  auto work = [&s = *state, &form] { return make_trigger(s, form); };
  co_return co_await run_blocking(*state, std::move(work));
}

Task<Response> nc_bulk_trigger(std::shared_ptr<WebState> state, Request, TriggerForm form) {
  auto work = [&s = *state, &form] { return bulk_trigger(s, form); };
  co_return co_await run_blocking(*state, std::move(work));
}

Task<Response> nc_bulk_rename(std::shared_ptr<WebState> state, Request, PathForm form) {
  auto work = [&s = *state, &form] { return bulk_rename(s, form); };
  co_return co_await run_blocking(*state, std::move(work));
}

// As with the other three, the form arrives already read by the router, and the path in it is
// first checked by begin inside the blocking work.
Task<Response> nc_remove_triggers(std::shared_ptr<WebState> state, Request, PathForm form) {
  auto work = [&s = *state, &form] { return remove_triggers(s, form); };
  co_return co_await run_blocking(*state, std::move(work));
}

}  // namespace korvendal::httpd
