#pragma once
// Names and addresses the Nextcloud pages take from forms and give to files: folder
// paths, the poll endpoint's origin, and the trigger file's name and content. Pure
// functions over text.
#include <optional>
#include <string>
#include <string_view>

namespace korvendal::httpd {

// "scheme://host:port" of an http or https URL (lower case, default port filled in),
// or none for anything else.
std::optional<std::string> http_origin(std::string_view url);

// A Nextcloud folder path from a form: every leading and trailing "/" removed. None
// when a segment is empty, "." or "..".
std::optional<std::string> nc_form_path(std::string_view path);

// A name that can serve as a file name: "/", "\" and control characters become "-",
// white space and leading dots go; "Veranstaltung" when nothing is left.
std::string sanitize_trigger_name(std::string_view text);
// The trigger name of a folder: its last segment's event name, sanitised.
std::string folder_trigger_name(std::string_view folder_path);
// "txt" for exactly "txt", else "json".
std::string_view trigger_extension(std::string_view requested);
// `{"title": "…"}` and a line feed, or the name and a line feed.
std::string trigger_content(std::string_view name, std::string_view extension);

}  // namespace korvendal::httpd
