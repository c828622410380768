#pragma once
// Nextcloud Login Flow v2 as the window runs it: start the login (under the retry rule), show
// the link, poll every 2 s (at most 150 polls, each a single try without a permit; 404 means
// "not confirmed yet"), then store server, login name and app password in the configuration.
// Every outcome reaches the window as one status text through the sink.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "nextcloud/client.hpp"
#include "nextcloud/error.hpp"
#include "nextcloud/login_records.hpp"
#include "nextcloud/status.hpp"

namespace korvendal::nextcloud {

inline constexpr std::uint8_t kLoginFlowPermits = 3;
inline constexpr std::uint32_t kLoginPollLimit = 150;
inline constexpr std::chrono::milliseconds kLoginPollInterval{2000};

// The start reply and a confirmed poll reply; a text that is not such a record (only white
// space may follow it) is a Parse error with the reader's message and position.
std::expected<login::Init, NextcloudError> parse_login_init(std::string_view text);
std::expected<login::Raw, NextcloudError> parse_login_result(std::string_view text);

struct LoginFlowOptions {
  ClientOptions client;  // also the pauses of the start request's retries
  // The wait before each poll; default: sleeping the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // True once a newer flow replaced this one: it then stops before its next request and never
  // stores its login. Default: never.
  std::function<bool()> superseded;
};

// Runs the whole flow for `server_url` (as typed, trimmed by the caller) on the calling thread.
// `load` and `save` are the window's configuration functions; only a confirmed login changes
// the configuration, and only through `save`.
void nc_login_flow_v2(std::string server_url, const StatusSink& post, const ConfigLoader& load,
                      const ConfigSaver& save, LoginFlowOptions options = {});

// The window's connect action: trims the typed address (Unicode white space); with nothing left
// it does nothing and returns false. Otherwise it posts "Verbinde …" with an empty link and runs
// the flow. Blocking: the window calls it on a thread of its own.
bool connect_nextcloud(std::string_view typed_address, const StatusSink& post,
                       const ConfigLoader& load, const ConfigSaver& save,
                       LoginFlowOptions options = {});

}  // namespace korvendal::nextcloud
