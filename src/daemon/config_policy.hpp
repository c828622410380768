#pragma once
// Who may change what in the configuration through the socket.
#include <expected>
#include <functional>
#include <string>

#include "cache/folder.hpp"
#include "config/config.hpp"
#include "daemon/dispatcher.hpp"

namespace korvendal::daemon {

// Judges a cache folder the sender names (only asked when the path changes).
using CacheFolderJudge =
    std::function<std::expected<cache::CacheFolder, std::string>(const std::string& path)>;

// The configuration to store when `peer` sends `sent` over `stored`, or why it is refused.
// The socket's group is the kiosk user, which also renders arbitrary dashboard pages: what
// root runs and where it fetches the update (`update.remote_url`, `update.local_dir`) come
// from root or the site alone, and it may switch the cache only to a folder the service
// marked as its own. The stored password hashes are always kept: they change only through
// SetPassword and the site's first-run form.
std::expected<config::Config, std::string> config_to_store(const config::Config& stored,
                                                           config::Config sent, Peer peer,
                                                           const CacheFolderJudge& judge_cache);

}  // namespace korvendal::daemon
