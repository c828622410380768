// GET /files: the cache folder or the stick, one folder per page.
#include "httpd/pages_files.hpp"

#include <fmt/format.h>

#include "fsops/errors.hpp"
#include "fsops/walk.hpp"
#include "httpd/handlers.hpp"
#include "httpd/pages.hpp"
#include "httpd/site_config.hpp"
#include "httpd/text.hpp"

namespace korvendal::httpd {

namespace {

constexpr std::string_view kNoStick = "Kein Wechseldatenträger eingehängt.";
constexpr std::string_view kUnavailable = "in diesem Build nicht verfügbar";

// Cuts the last component: "a/b/c" gives "a/b", and "a" gives the empty path, which stands for the
// top folder. The result is a view into `path` and must not outlive it.
std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// At the top no slash is put in front, so paths stay relative: "" and "a" give "a", then "a" and
// "b" give "a/b".
std::string child_of(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}/{}", path, name);
}

// Inserts label and content unescaped; the callers pass literal labels and content they have
// escaped.
std::string frame(std::string_view label, std::string_view content) {
  return page_html(page_title("Dateibrowser"),
                   fmt::format("<h1>Dateibrowser – {}</h1><p>Quelle: <a style=\"color:#7fa6ff\" "
                               "href=\"/files?root=cache\">Cache</a> · <a style=\"color:#7fa6ff\" "
                               "href=\"/files?root=usb\">USB</a> · <a style=\"color:#7fa6ff\" "
                               "href=\"/\">Start</a></p>{}",
                               label, content));
}

}  // namespace

std::expected<std::vector<fsops::DirItem>, std::error_code> list_confined(
    const fsops::ConfinedDir& top, std::string_view relative) {
  // The walk starts at the descriptor of `top`, so the listing stays tied to the folder already
  // opened and does not resolve the top path again.
  auto walked = fsops::walk_folder_at(top.fd(), relative);
  if (!walked) {
    // ".." (and a NUL byte) never lead anywhere: refused as access.
    if (walked.error().code == std::errc::invalid_argument) {
      return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    return std::unexpected(walked.error().code);
  }
  // The opened folder is handed over to list_dir, so `walked` must not be used after this.
  return fsops::list_dir(std::move(*walked));
}

std::expected<fsops::ConfinedDir, std::string> open_files_top(const ServiceLink& link,
                                                              const std::string& cache_path) {
  if (!link.judge_cache_folder || !link.open_cache_folder) {
    return std::unexpected(std::string(kUnavailable));
  }
  // What the service would not use as its cache is not shown either.
  auto judged = link.judge_cache_folder(cache_path);
  if (!judged) return std::unexpected(judged.error());
  // A folder that is merely absent is no error to the judge, but there is nothing to open, so it
  // gets the usual text for a missing file.
  if (!*judged) {
    return std::unexpected(
        fsops::failure_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return link.open_cache_folder(cache_path);
}

// Folders become links, files plain text with their size in bytes. The path is URL-encoded because
// it sits in a query, the visible name HTML-escaped. `key` goes in as it is, so it must be a plain
// word such as "cache" or "usb".
std::string file_item_html(std::string_view path, std::string_view key,
                           const fsops::DirItem& entry) {
  if (entry.is_dir) {
    return fmt::format(
        "<li>\U0001F4C1 <a style=\"color:#7fa6ff\" "
        "href=\"/files?root={}&amp;path={}\">{}/</a></li>",
        key, url_encode(child_of(path, entry.name)), html_escape(entry.name));
  }
  return fmt::format("<li>\U0001F4C4 {} <span style=\"color:#888\">({} B)</span></li>",
                     html_escape(entry.name), entry.size);
}

std::string file_items_html(std::string_view path, std::string_view key,
                            const std::vector<fsops::DirItem>& entries) {
  std::string out;
  for (const auto& e : entries) out += file_item_html(path, key, e);
  return out;
}

std::string files_page_html(std::string_view label, std::string_view key, std::string_view path,
                            const std::vector<fsops::DirItem>& entries) {
  std::string parent;
  // The top folder has no parent link, so browsing up ends there. From "a" the link carries an
  // empty path and leads back to the top.
  if (!path.empty()) {
    parent = fmt::format(
        "<p><a style=\"color:#7fa6ff\" href=\"/files?root={}&amp;path={}\">⬆ Übergeordnet</a></p>",
        key, url_encode(parent_of(path)));
  }
  return frame(label, fmt::format("<p>/{}</p>{}<ul>{}</ul>", html_escape(path), parent,
                                  file_items_html(path, key, entries)));
}

std::string files_error_page_html(std::string_view label, std::string_view message) {
  return frame(label, fmt::format("<p>{}</p>", html_escape(message)));
}

namespace {

// The stick's folder as the service lists it: the first stick mount, what an unfinished copy
// is writing left out.
Response stick_page(const ServiceLink& link, const FilesQuery& query) {
  constexpr std::string_view label = "USB";
  if (!link.stick_mounts || !link.list_stick_folder) {
    return Response::html(
        files_error_page_html(label, "Nicht lesbar: " + std::string(kUnavailable)));
  }
  const std::vector<records::UsbInfo> sticks = link.stick_mounts();
  if (sticks.empty()) return Response::html(files_error_page_html(label, kNoStick));
  // The joined path is not used; the call only tests whether the form of the path is acceptable,
  // so a bad one is answered with status 400 before the service is asked to list it.
  if (!fsops::safe_join("/", query.path)) {
    return refusal_page(400, "Ungültiger Pfad", "/files?root=usb");
  }
  // With several sticks mounted, the first in the service's list is shown.
  auto entries = link.list_stick_folder(sticks.front().mountpoint, query.path);
  if (!entries)
    return Response::html(files_error_page_html(label, "Nicht lesbar: " + entries.error()));
  return Response::html(files_page_html(label, "usb", query.path, *entries));
}

}  // namespace

Task<Response> file_browser(std::shared_ptr<WebState> state, Request, FilesQuery query) {
  // The lambda refers to `state` and `query`, which are parameters of the coroutine. They live in
  // its frame and outlast the awaited work, so the await must stay in this function.
  auto work = [&s = *state, &query]() -> Response {
    // Any root other than "usb", including an empty one, shows the cache.
    if (query.root == "usb") return stick_page(s.link, query);
    constexpr std::string_view label = "Cache";
    // The cache path is taken from the configuration on each request. The folder is opened before
    // the query's path is tested, so an unusable cache is reported even when the path is bad too.
    auto top = open_files_top(s.link, load_or_defaults(s).cache.path);
    if (!top) return Response::html(files_error_page_html(label, "Nicht lesbar: " + top.error()));
    if (!fsops::safe_join("/", query.path)) {
      return refusal_page(400, "Ungültiger Pfad", "/files?root=cache");
    }
    // `top` stays open during the listing, since list_confined starts from its descriptor.
    auto entries = list_confined(*top, query.path);
    if (!entries) {
      return Response::html(
          files_error_page_html(label, "Nicht lesbar: " + fsops::failure_text(entries.error())));
    }
    return Response::html(files_page_html(label, "cache", query.path, *entries));
  };
  co_return co_await run_blocking(*state, std::move(work));
}

}  // namespace korvendal::httpd
