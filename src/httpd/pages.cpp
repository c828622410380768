#include "httpd/pages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "httpd/text.hpp"
#include "mounts/mount_table.hpp"

namespace korvendal::httpd {

std::string page_title(std::string_view name) {
  return fmt::format("Korvendal – {}", name);
}

std::string page_html(std::string_view title, std::string_view body) {
  std::string out;
  out.reserve(title.size() + body.size() + 320);
  out += "<!doctype html>\n";
  out +=
      "<html lang=\"de\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>";
  out += title;
  out +=
      "</title></head><body "
      "style=\"font-family:sans-serif;background:#15181d;color:#e6e6e6;padding:2rem;"
      "overflow-wrap:anywhere\">";
  out += body;
  out += "</body></html>";
  return out;
}

std::string message_page_html(std::string_view text) {
  return page_html("Korvendal",
                   fmt::format("<p>{}</p><p><a style=\"color:#7fa6ff\" href=\"/\">Zurück zum "
                               "Status</a></p>",
                               html_escape(text)));
}

Response refusal_page(unsigned status, std::string_view reason, std::string_view back) {
  Response r = Response::html(
      page_html(page_title("Eingabe abgelehnt"),
                fmt::format("<h1>Eingabe abgelehnt</h1><p>{}</p><p><a style=\"color:#7fa6ff\" "
                            "href=\"{}\">Zurück zum Formular</a></p>",
                            html_escape(reason), html_escape(back))));
  r.status = status;
  return r;
}

std::string first_run_page_html() {
  return page_html(
      page_title("Einrichtung"),
      "<h1>Erster Aufruf – HTTPS-Passwort festlegen</h1><form method=\"post\" "
      "action=\"/setup\"><p><input type=\"password\" name=\"password\" placeholder=\"Neues "
      "Passwort\" required style=\"padding:.5rem;font-size:1rem\"></p><p><button type=\"submit\" "
      "style=\"padding:.5rem 1rem;font-size:1rem\">Festlegen</button></p></form>");
}

std::string log_line_html(const LogLine& entry) {
  std::string_view label = "INFO";
  std::string_view colour = "#9fb6c8";
  switch (entry.level) {
    case LogLevel::Info:
      break;
    case LogLevel::Warn:
      label = "WARN";
      colour = "#d8c06a";
      break;
    case LogLevel::Error:
      label = "ERROR";
      colour = "#d36f6f";
      break;
  }
  return fmt::format(
      "<li><span style=\"color:#888\">{}</span> <span style=\"color:{}\">[{}]</span> {}</li>",
      format_utc(entry.ts), colour, label, html_escape(entry.message));
}

std::string log_lines_html(const std::vector<LogLine>& entries) {
  std::string out;
  for (const auto& e : entries) out += log_line_html(e);
  return out;
}

std::vector<std::string> html_escape_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(html_escape(t));
  return out;
}

namespace {

// Writes and removes the probe file. O_EXCL|O_NOFOLLOW: a file or link planted under
// the probe's name is never written through; it is removed (unlink does not follow
// links) and the probe tried once more.
bool probe_writable(const std::string& dir) {
  const std::string file = dir + "/.kvdl-write-test";
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && attempt == 0) ::unlink(file.c_str());
  }
  if (fd < 0) return false;
  bool ok = false;
  for (;;) {
    const ssize_t n = ::write(fd, "x", 1);
    if (n < 0 && errno == EINTR) continue;
    ok = n == 1;
    break;
  }
  if (::close(fd) != 0) ok = false;
  ::unlink(file.c_str());
  return ok;
}

}  // namespace

std::string storage_status_html(const config::Config& config,
                                const std::filesystem::path& proc_mounts) {
  const std::string& path = config.cache.path;
  std::error_code ec;
  const bool present = !path.empty() && std::filesystem::is_directory(path, ec) && !ec;
  const bool writable = present && probe_writable(path);

  const auto entries = mounts::parse_mounts(mounts::read_mount_table(proc_mounts.string()));
  const mounts::MountEntry* mount = mounts::mount_for_path(path, entries);
  const std::string device = mount ? mount->device : "?";
  const std::string fstype = mount ? mount->fstype : "?";
  const std::string mountpoint = mount ? mount->mountpoint : "?";

  std::vector<std::string> warnings;
  if (!present) warnings.emplace_back("Cache-Verzeichnis fehlt.");
  if (present && !writable) warnings.emplace_back("Cache-Verzeichnis ist nicht beschreibbar.");
  const bool removable_prefix =
      path.starts_with("/mnt/") || path.starts_with("/media/") || path.starts_with("/run/media/");
  if (removable_prefix && mount && mount->mountpoint == "/") {
    warnings.emplace_back(
        "Erwartete Platte scheint nicht eingehängt – der Cache läge auf der Systemplatte!");
  }
  std::string warning_html;
  if (!warnings.empty()) {
    warning_html = fmt::format("<p style=\"color:#d8c06a\">⚠ {}</p>",
                               fmt::join(html_escape_all(warnings), " "));
  }
  return fmt::format(
      "<h2>Speicher (Cache)</h2><p>Pfad: <code>{}</code><br>Liegt auf: {} ({}), Mount "
      "<code>{}</code><br>Verzeichnis: {} · beschreibbar: {}</p>{}",
      html_escape(path), html_escape(device), html_escape(fstype), html_escape(mountpoint),
      present ? "vorhanden" : "fehlt", writable ? "ja" : "nein", warning_html);
}

std::string status_page_html(std::string_view version, const records::CopyStatus& copy,
                             const std::vector<LogLine>& entries, std::string_view storage) {
  std::string body = "<h1>Korvendal – Status</h1>";
  body += fmt::format("<p>Version {}</p>", version);
  if (copy.active) {
    body += fmt::format("<p>Kopiere {}/{} … ({})</p>", copy.done, copy.total,
                        html_escape(copy.current));
  } else if (copy.total != 0) {
    body += fmt::format("<p>Letzter Kopiervorgang: {}/{} fertig.</p>", copy.done, copy.total);
  } else {
    body += "<p>Kein Kopiervorgang aktiv.</p>";
  }
  if (copy.last_error) {
    body += fmt::format("<p style=\"color:#d36f6f\">Fehler: {}</p>", html_escape(*copy.last_error));
  }
  body += storage;
  body +=
      "<form method=\"post\" action=\"/fill-cache\" style=\"margin:.6rem 0\"><button "
      "type=\"submit\">Cache jetzt füllen (neueste Daten)</button></form>";
  body +=
      "<form method=\"post\" action=\"/update\" style=\"margin:.6rem 0\"><button "
      "type=\"submit\">Jetzt aktualisieren (lokaler Ordner)</button></form>";
  body += "<h2>Protokoll (neueste zuerst)</h2>";
  body +=
      "<ul style=\"list-style:none;padding:0;font-family:monospace;font-size:.9rem;line-height:1."
      "5\">";
  if (entries.empty()) {
    body += "<li style=\"color:#888\">Noch keine Einträge.</li>";
  } else {
    body += log_lines_html(entries);
  }
  body += "</ul>";
  body +=
      "<p><a style=\"color:#7fa6ff\" href=\"/settings\">Einstellungen</a> · <a "
      "style=\"color:#7fa6ff\" href=\"/\">Aktualisieren</a> · <a style=\"color:#7fa6ff\" "
      "href=\"/files?root=cache\">Dateibrowser</a> · <a style=\"color:#7fa6ff\" "
      "href=\"/status\">JSON-Status</a></p>";
  return page_html(page_title("Status"), body);
}

namespace {
struct StatusJson {
  std::string version;
  records::CopyStatus copy;
  std::vector<LogLine> logs;
};
}  // namespace

}  // namespace korvendal::httpd

template <>
struct korvendal::json::Record<korvendal::httpd::StatusJson> {
  using T = korvendal::httpd::StatusJson;
  static constexpr std::string_view name = "StatusJson";
  static constexpr auto fields = std::make_tuple(field("version", &T::version),
                                                 field("copy", &T::copy), field("logs", &T::logs));
};

namespace korvendal::httpd {

std::string status_json_serialize(std::string_view version, const records::CopyStatus& copy,
                                  const std::vector<LogLine>& entries) {
  return json::to_json(StatusJson{std::string(version), copy, entries}, json::Style::Compact);
}

}  // namespace korvendal::httpd
