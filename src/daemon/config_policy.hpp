#pragma once
// Who may read and change what in the configuration through the socket: one table, one row
// for every field of the `Config` record (its JSON keys, "cache.path"), which GetConfig,
// SetPassword and SetConfig all read.
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/folder.hpp"
#include "config/config.hpp"
#include "daemon/dispatcher.hpp"

namespace korvendal::daemon {

// Who changes a field through SetConfig.
enum class SocketChange {
  Anyone,
  RootOnly,
  // Root, and members to a folder the service marked as its cache.
  MarkedCacheForMembers,
  // Nobody: the stored value is kept (the password hashes; SetPassword and the site set them).
  Kept,
};

// Who sets a field through SetPassword.
enum class PasswordSet { NotAPassword, Anyone, RootOnly };

struct FieldRule {
  std::string_view key;
  SocketChange change = SocketChange::Anyone;
  PasswordSet password = PasswordSet::NotAPassword;
  // Members read only whether it is set (`kHashSetMarker`), never its value.
  bool members_read_marker_only = false;
};

// The table. The socket's group is the kiosk user, which also renders arbitrary dashboard
// pages: what root runs and where it fetches the update (`update.remote_url`,
// `update.local_dir`) come from root or the site alone; it may switch the cache only to a
// folder the service marked as its own; the site's password guards the update source, so
// the group neither chooses it nor reads its hash (that would let it guess offline).
std::span<const FieldRule> config_field_rules();

// The rule of `key`; a key without a row counts as root's alone.
FieldRule config_field_rule(std::string_view key);

// Judges a cache folder the sender names (only asked when the path changes).
using CacheFolderJudge =
    std::function<std::expected<cache::CacheFolder, std::string>(const std::string& path)>;

// The configuration to store when `peer` sends `sent` over `stored`, or why it is refused.
std::expected<config::Config, std::string> config_to_store(const config::Config& stored,
                                                           config::Config sent, Peer peer,
                                                           const CacheFolderJudge& judge_cache);

// The configuration as `peer` may read it.
config::Config config_as_read_by(config::Config config, Peer peer);

// Why `peer` may not set the password in `key` ("passwords.gui_hash"), or none.
std::optional<std::string> password_refusal(std::string_view key, Peer peer);

}  // namespace korvendal::daemon
