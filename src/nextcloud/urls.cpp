/*
 * Normalises the configured server address and builds WebDAV file URLs by appending a fixed path,
 * the encoded user name and the encoded file path to a base.
 */
#include "nextcloud/urls.hpp"

namespace korvendal::nextcloud {

std::string_view server_base(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return server_url;
}

std::expected<std::string, http::AddressError> parse_server_address(std::string_view server_url) {
  return http::parse_base_address(server_url, http::Schemes::HttpOrHttps);
}

std::string encode_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned value keeps the table indexes within 0 to 15 for bytes above 127: 0xC3 splits
    // into 12 and 3 and becomes "%C3".
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string webdav_url(std::string_view base_url, std::string_view username,
                       std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The base must come without a trailing "/", or the URL gets a double one. An empty path leaves
  // the URL ending in "/", the user's root.
  std::string url(base_url);
  url += "/remote.php/dav/files/";
  url += encode_path(username);
  url += '/';
  url += encode_path(path);
  return url;
}

}  // namespace korvendal::nextcloud
