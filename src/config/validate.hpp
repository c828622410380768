#pragma once
// The one judgement of a configuration before it is stored, whichever door it comes through
// (the socket's SetConfig, every form of the settings site): each value is judged by what the
// program can do with it. Reading config.json judges nothing; what is stored keeps loading,
// and only what a change brings in is judged here. A refusal names the field by its German
// name and its key, and says why.
//
// Folders are judged by the rules of the module that works in them (the cache, the update
// run), and addresses by the parse of the client that sends to them (Nextcloud, Home
// Assistant, the update source); those modules lie above this one, so each door hands their
// judges in.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace korvendal::config {

// Why `dir` cannot serve as that folder (a German sentence), or none.
using FolderJudge = std::function<std::optional<std::string>(const std::string& dir)>;

struct FolderJudges {
  FolderJudge cache;   // cache.path
  FolderJudge update;  // update.local_dir
};

// Why the client that sends to `address` cannot take it, as the rule it breaks (a German
// phrase: "erlaubt sind die Ports 1 bis 65535"), or none: the client's own parse, the one its
// requests go through.
using AddressJudge = std::function<std::optional<std::string>(std::string_view address)>;

struct AddressJudges {
  AddressJudge nextcloud;       // nextcloud.server_url
  AddressJudge home_assistant;  // homeassistant.url
  AddressJudge update_source;   // update.remote_url
};

// Why `next` cannot be stored over `stored`: the first value it changes or adds that the
// program cannot honour. A folder or an address whose judge is missing is refused when it
// changes; the empty address means none and is not judged.
std::optional<std::string> config_refusal(const Config& next, const Config& stored,
                                          const FolderJudges& folders,
                                          const AddressJudges& addresses);

// The judgement of one event type's Nextcloud folder (no "." or ".." segment: it would leave
// the account's files), for the users of a stored value. The text is the one
// `config_refusal` gives.
std::optional<std::string> nextcloud_path_refusal(std::string_view path);

}  // namespace korvendal::config
