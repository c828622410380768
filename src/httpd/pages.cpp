/*
 * Puts together the site's HTML documents and the JSON for the status address. Page builders make
 * a body and page_html wraps it in one common document without escaping, so builders escape
 * foreign text such as log messages and paths before it gets there. The storage block takes two
 * steps: report_cache_folder asks the service through callbacks and fills a report, then
 * storage_status_html turns the report into HTML, which status_page_html inserts as it is.
 */
#include "httpd/pages.hpp"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include "fsops/stick_places.hpp"
#include "httpd/text.hpp"

namespace korvendal::httpd {

std::string page_title(std::string_view name) {
  return fmt::format("Korvendal – {}", name);
}

// Both arguments go in unchanged, so the caller must hand over finished HTML and have escaped
// foreign text already. The 320 extra bytes only spare reallocations for the fixed markup; a
// longer text still fits because the string grows.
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

// The page is built as an ordinary HTML response first and its status replaced afterwards. `back`
// lands inside an href attribute, so it is escaped like the visible text.
Response refusal_page(unsigned status, std::string_view reason, std::string_view back) {
  Response r = Response::html(
      page_html(page_title("Eingabe abgelehnt"),
                fmt::format("<h1>Eingabe abgelehnt</h1><p>{}</p><p><a style=\"color:#7fa6ff\" "
                            "href=\"{}\">Zurück zum Formular</a></p>",
                            html_escape(reason), html_escape(back))));
  r.status = status;
  return r;
}

Response notice_page(std::string_view text, std::string_view back) {
  return Response::html(
      page_html(page_title("Nichts geändert"),
                fmt::format("<h1>Nichts geändert</h1><p>{}</p><p><a style=\"color:#7fa6ff\" "
                            "href=\"{}\">Zurück</a></p>",
                            html_escape(text), html_escape(back))));
}

namespace {
// The headings are fixed literals without markup, which is why error_page may insert them
// unescaped. A status without a case of its own, such as 500, gets the general "Fehler".
std::string_view error_heading(unsigned status) {
  switch (status) {
    case 400:
      return "Ungültige Anfrage";
    case 401:
      return "Anmeldung erforderlich";
    case 403:
      return "Nicht erlaubt";
    case 404:
      return "Seite nicht gefunden";
    case 405:
      return "Nicht möglich";
    case 413:
    case 431:
      return "Anfrage zu groß";
    case 415:
      return "Kein Formular";
    case 503:
      return "Ausgelastet";
    default:
      return "Fehler";
  }
}
}  // namespace

Response error_page(unsigned status, std::string_view text, std::string_view back) {
  const std::string_view heading = error_heading(status);
  // The label follows the target: "/" is the status page, while another address such as
  // "/nc-browse" gets the neutral "Zurück".
  const std::string_view back_label = back == "/" ? "Zurück zum Status" : "Zurück";
  Response r = Response::html(page_html(
      page_title(heading),
      fmt::format("<h1>{}</h1><p>{}</p><p><a style=\"color:#7fa6ff\" href=\"{}\">{}</a></p>",
                  heading, html_escape(text), html_escape(back), back_label)));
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
  // These defaults are the Info look. The Info case just keeps them, and a level outside the
  // listed cases would be shown the same way.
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

// Keeps the order of the entries. The status page's heading promises the newest first, so the
// caller has to pass them in that order.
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

// Below these a cache folder is meant to lie on a disk of its own: fixed disks are mounted
// below /mnt/ by convention, removable ones where sticks go.
bool below_a_disk_place(std::string_view path) {
  // The trailing slash matters: "/mnt/disk/cache" matches, while "/mnt" itself and "/mntx" do not.
  if (path.starts_with("/mnt/")) return true;
  for (const std::string& place : fsops::stick_places()) {
    if (path.starts_with(place)) return true;
  }
  return false;
}

// Whether the file system of the held folder takes writes; nothing is written to find out.
bool takes_writes(const fsops::ConfinedDir& folder) {
  struct statvfs st {};
  // Asks through the open descriptor, so the answer belongs to the folder that was opened even if
  // the path names another one by now. A failed query counts as not writable. Only the read-only
  // flag of the mount is looked at, not the folder's permissions.
  return ::fstatvfs(folder.fd(), &st) == 0 && (st.f_flag & ST_RDONLY) == 0;
}

}  // namespace

CacheFolderReport report_cache_folder(const ServiceLink& link, const std::string& path) {
  CacheFolderReport report;
  // Looked up before the checks that can return early, so a refused or absent folder still shows
  // which mount its path lies on.
  if (link.mount_holding) report.mount = link.mount_holding(path);
  if (!link.judge_cache_folder || !link.open_cache_folder) {
    report.refusal = "Die Prüfung des Cache-Ordners ist nicht verfügbar.";
    return report;
  }
  // The answer has three outcomes: an error is a refusal with its text, false means the folder is
  // not there, which is no refusal, and true means it may be used.
  auto judged = link.judge_cache_folder(path);
  if (!judged) {
    report.refusal = judged.error();
    return report;
  }
  report.present = *judged;
  if (!report.present) return report;
  // The folder can vanish or change between judging and opening. A failure here therefore takes
  // `present` back, which keeps the rule that a report with a refusal has neither `present` nor
  // `writable` set.
  auto folder = link.open_cache_folder(path);
  if (!folder) {
    report.refusal = folder.error();
    report.present = false;
    return report;
  }
  report.writable = takes_writes(*folder);
  return report;
}

std::string storage_status_html(std::string_view path, const CacheFolderReport& report) {
  // Without a known mount the page shows question marks instead of leaving gaps.
  const std::string device = report.mount ? report.mount->device : "?";
  const std::string fstype = report.mount ? report.mount->fstype : "?";
  const std::string mountpoint = report.mount ? report.mount->mountpoint : "?";

  std::vector<std::string> warnings;
  // At most one of these three warnings appears, the most basic cause first: a refused folder has
  // `present` and `writable` false too, and would otherwise be reported as missing as well.
  if (report.refusal) {
    warnings.push_back(*report.refusal);
  } else if (!report.present) {
    warnings.emplace_back("Cache-Verzeichnis fehlt.");
  } else if (!report.writable) {
    warnings.emplace_back("Cache-Verzeichnis ist nicht beschreibbar.");
  }
  // Checked apart from the chain above, so it can join one of those warnings. Example: for
  // "/mnt/disk/cache" with mountpoint "/", no disk is mounted along the path and the cache would
  // fill the system disk. An unknown mount gives no warning.
  if (below_a_disk_place(path) && report.mount && report.mount->mountpoint == "/") {
    warnings.emplace_back(
        "Erwartete Platte scheint nicht eingehängt – der Cache läge auf der Systemplatte!");
  }
  std::string warning_html;
  if (!warnings.empty()) {
    warning_html = fmt::format("<p style=\"color:#d8c06a\">⚠ {}</p>",
                               fmt::join(html_escape_all(warnings), " "));
  }
  // A refusal comes first here too, since `present` is false in that case and would read as
  // "fehlt".
  const std::string_view state =
      report.refusal ? "nicht verwendbar" : (report.present ? "vorhanden" : "fehlt");
  return fmt::format(
      "<h2>Speicher (Cache)</h2><p>Pfad: <code>{}</code><br>Liegt auf: {} ({}), Mount "
      "<code>{}</code><br>Verzeichnis: {} · beschreibbar: {}</p>{}",
      html_escape(path), html_escape(device), html_escape(fstype), html_escape(mountpoint), state,
      report.writable ? "ja" : "nein", warning_html);
}

std::string status_page_html(std::string_view version, const records::CopyStatus& copy,
                             const std::vector<LogLine>& entries, std::string_view storage) {
  std::string body = "<h1>Korvendal – Status</h1>";
  body += fmt::format("<p>Version {}</p>", version);
  // Three cases: a running copy shows its progress and current file; a copy that is no longer
  // active but has a total shows its last count, such as 3/10; a total of 0 means there is nothing
  // to report.
  if (copy.active) {
    body += fmt::format("<p>Kopiere {}/{} … ({})</p>", copy.done, copy.total,
                        html_escape(copy.current));
  } else if (copy.total != 0) {
    body += fmt::format("<p>Letzter Kopiervorgang: {}/{} fertig.</p>", copy.done, copy.total);
  } else {
    body += "<p>Kein Kopiervorgang aktiv.</p>";
  }
  // Independent of the copy state, so an error stays visible beside a running copy.
  if (copy.last_error) {
    body += fmt::format("<p style=\"color:#d36f6f\">Fehler: {}</p>", html_escape(*copy.last_error));
  }
  // Already finished HTML from storage_status_html; escaping it here would show its tags as text.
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

// A specialisation must stand in a namespace that encloses the template's own, and httpd does not
// enclose json. That is why httpd is closed above and opened again below. It also has to come
// before the to_json call that uses it. A new member of StatusJson needs an entry in `fields` as
// well.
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
  // The temporary holds its own copies of version, copy state and log lines, so it does not depend
  // on the arguments' lifetime.
  return json::to_json(StatusJson{std::string(version), copy, entries}, json::Style::Compact);
}

}  // namespace korvendal::httpd
