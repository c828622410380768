// Names the site's Nextcloud pages take from forms and replies: folder paths, the poll
// endpoint's origin, and trigger file names and contents, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpd/nc_names.hpp"
#include "util/unicode.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvendal;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // A folder path never keeps an empty, "." or ".." segment, nor a slash at either end.
  if (auto path = httpd::nc_form_path(in)) {
    check(!path->starts_with('/') && !path->ends_with('/'));
    for (std::string_view rest = *path; !rest.empty();) {
      const auto slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      check(!segment.empty() && segment != "." && segment != "..");
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
  }

  // An origin is only ever http or https with a host and a port.
  if (auto origin = httpd::http_origin(in)) {
    check(origin->starts_with("http://") || origin->starts_with("https://"));
    check(origin->rfind(':') > origin->find("://"));
    check(httpd::http_origin(*origin) == origin);
  }

  // A trigger name has no separator and no control character, so "{name}.{ext}" is one
  // path component.
  const std::string name = httpd::sanitize_trigger_name(util::to_utf8_lossy(in));
  check(!name.empty());
  check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = util::next_code_point(name, pos);
    check(c > 0x1F && !(c >= 0x7F && c <= 0x9F));
  }
  const std::string folder = httpd::folder_trigger_name(in);
  check(!folder.empty() && folder.find('/') == std::string::npos);
  const std::string content = httpd::trigger_content(name, "json");
  check(content.ends_with("}\n"));
  check(httpd::trigger_content(name, "txt") == name + "\n");
  return 0;
}
