// GET /files: the cache folder or the stick, one folder per page.
#include "httpd/pages_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "fsops/errors.hpp"
#include "fsops/walk.hpp"
#include "httpd/auth.hpp"
#include "httpd/handlers.hpp"
#include "httpd/pages.hpp"
#include "httpd/site_config.hpp"
#include "httpd/text.hpp"
#include "mounts/mount_table.hpp"
#include "util/fd.hpp"
#include "util/unicode.hpp"

namespace korvendal::httpd {

namespace {

using fsops::last_error;

std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string child_of(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}/{}", path, name);
}

std::string frame(std::string_view label, std::string_view content) {
  return page_html(page_title("Dateibrowser"),
                   fmt::format("<h1>Dateibrowser – {}</h1><p>Quelle: <a style=\"color:#7fa6ff\" "
                               "href=\"/files?root=cache\">Cache</a> · <a style=\"color:#7fa6ff\" "
                               "href=\"/files?root=usb\">USB</a> · <a style=\"color:#7fa6ff\" "
                               "href=\"/\">Start</a></p>{}",
                               label, content));
}

}  // namespace

std::optional<std::string> usb_mountpoint(const std::filesystem::path& proc_mounts,
                                          const std::vector<std::string>& stick_prefixes) {
  const std::string text = mounts::read_mount_table(proc_mounts.string());
  const auto entries = mounts::parse_mounts(text);
  const auto sticks = mounts::stick_mounts(entries, stick_prefixes);
  if (sticks.empty()) return std::nullopt;
  return sticks.front()->mountpoint;
}

std::expected<std::vector<fsops::DirItem>, std::error_code> list_confined(
    const std::filesystem::path& root, std::string_view relative) {
  util::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  auto walked = fsops::walk_folder_at(fd.get(), relative);
  if (!walked) {
    // ".." (and a NUL byte) never lead anywhere: refused as access.
    if (walked.error().code == std::errc::invalid_argument) {
      return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    return std::unexpected(walked.error().code);
  }
  return fsops::list_dir(std::move(*walked));
}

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

Task<Response> file_browser(std::shared_ptr<WebState> state, Request request, FilesQuery query) {
  if (auto refused = co_await require_basic_auth(state, request)) co_return std::move(*refused);
  auto work = [&s = *state, &query]() -> Response {
    const bool usb = query.root == "usb";
    const std::string_view label = usb ? "USB" : "Cache";
    const std::string_view key = usb ? "usb" : "cache";
    std::filesystem::path top;
    if (usb) {
      auto mount = usb_mountpoint(s.options.proc_mounts, s.options.stick_prefixes);
      if (!mount) {
        return Response::html(files_error_page_html(label, "Kein Wechseldatenträger eingehängt."));
      }
      top = *mount;
    } else {
      top = load_or_defaults(s).cache.path;
    }
    if (!fsops::safe_join(top, query.path)) return Response::text(400, "Ungültiger Pfad");
    auto entries = list_confined(top, query.path);
    if (!entries) {
      return Response::html(
          files_error_page_html(label, "Nicht lesbar: " + fsops::failure_text(entries.error())));
    }
    return Response::html(files_page_html(label, key, query.path, *entries));
  };
  co_return co_await run_blocking(*state, std::move(work));
}

}  // namespace korvendal::httpd
