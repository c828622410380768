#pragma once
// The page frame shared by every page of the site, the message page, the first-run
// page and the status page.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "httpd/http.hpp"
#include "httpd/state.hpp"
#include "records/records.hpp"

namespace korvendal::httpd {

// A whole document in the frame; `title` is the full title ("Korvendal – Status").
std::string page_html(std::string_view title, std::string_view body);
// The title of a named page: "Korvendal – " and the name.
std::string page_title(std::string_view name);

// One paragraph with `text` (escaped) and a link back to the status page.
std::string message_page_html(std::string_view text);

// The answer to a form whose values are refused: `status`, the frame with the heading
// "Eingabe abgelehnt", `reason` (escaped) and a link back to the form at `back`.
Response refusal_page(unsigned status, std::string_view reason, std::string_view back);

// The answer to a form that changed nothing: the frame with the heading "Nichts geändert",
// `text` (escaped) saying why, and a link back to `back`.
Response notice_page(std::string_view text, std::string_view back);

// Every other answer that is no page of its own (refusals, errors of the server): `status`,
// the frame with a heading for the status, `text` (escaped) and a link back to `back`.
Response error_page(unsigned status, std::string_view text, std::string_view back = "/");

// The form that asks for the first web password; it posts to /setup.
std::string first_run_page_html();

std::string log_line_html(const LogLine& entry);
std::string log_lines_html(const std::vector<LogLine>& entries);
std::vector<std::string> html_escape_all(const std::vector<std::string>& texts);

// The cache folder as the service judges it, for the status page. Nothing is written.
struct CacheFolderReport {
  bool present = false;                   // there, and the service may use it as its cache
  bool writable = false;                  // present, on a file system that takes writes
  std::optional<std::string> refusal;     // why the service does not use it
  std::optional<records::UsbInfo> mount;  // the mount that holds the path
};
CacheFolderReport report_cache_folder(const ServiceLink& link, const std::string& path);

// The storage block for the cache path `path`.
std::string storage_status_html(std::string_view path, const CacheFolderReport& report);

std::string status_page_html(std::string_view version, const records::CopyStatus& copy,
                             const std::vector<LogLine>& entries, std::string_view storage);

// The compact JSON of `/status`: version, copy, logs.
std::string status_json_serialize(std::string_view version, const records::CopyStatus& copy,
                                  const std::vector<LogLine>& entries);

}  // namespace korvendal::httpd
