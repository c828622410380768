#pragma once
// What a Nextcloud request's URL is made of: the configured server address as the client uses
// it, and the WebDAV URL of a user's file.
#include <expected>
#include <string>
#include <string_view>

#include "http/address.hpp"

namespace korvendal::nextcloud {

// The configured server URL as the client uses it, the base of its requests: parsed as the
// road parses a base address (http or https), every trailing "/" removed. The configuration's
// judge asks this.
std::expected<std::string, http::AddressError> parse_server_address(std::string_view server_url);

// The server URL without its trailing "/" characters: the base every request URL starts with.
std::string_view server_base(std::string_view server_url);

// Percent-encoding of user names and paths: A–Z a–z 0–9 - . _ ~ / stay, every other byte
// becomes %XX (upper-case hex).
std::string encode_path(std::string_view text);

// "{base}/remote.php/dav/files/{user}/{path}", user and path encoded, leading "/" of the path
// removed.
std::string webdav_url(std::string_view base_url, std::string_view username, std::string_view path);

}  // namespace korvendal::nextcloud
