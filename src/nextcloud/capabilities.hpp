#pragma once
// The notify_push WebSocket endpoint from the server's OCS capabilities.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nextcloud/client.hpp"

namespace korvendal::nextcloud {

// The string at ocs.data.capabilities.notify_push.endpoints.websocket of a capabilities reply;
// nothing when the text is not one JSON value, a member on the way is missing or not an object,
// or the value is not a string.
std::optional<std::string> push_endpoint_from_capabilities(std::string_view text);

// GET "{base}/ocs/v2.php/cloud/capabilities?format=json" (Basic authentication, OCS-APIRequest,
// Accept: application/json) under the permit and retry rule. Every failure gives nothing.
std::optional<std::string> fetch_push_endpoint(std::string server_url, std::string_view username,
                                               std::string_view app_password,
                                               std::uint8_t concurrency_limit,
                                               ClientOptions options = {});

}  // namespace korvendal::nextcloud
