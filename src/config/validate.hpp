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
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "json/json.hpp"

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

// One holiday's date as it is stored, or why it is refused, for every door and the window
// (which judges a date before it lists or writes it): the day that the event dates' rule reads
// at its start (YYYY-MM-DD, or D.M.YYYY with a four-digit year), white space around it ignored,
// written as YYYY-MM-DD; what follows the date is not kept. A day that does not exist, or one
// outside the years 1 to 9999, is refused with the text `config_refusal` gives.
std::expected<std::string, std::string> holiday_date_as_stored(std::string_view date);

// The holidays of `next` that `stored` does not hold, with their dates as stored
// (holiday_date_as_stored); a date that is refused stays as it is, for the judgement to refuse.
void store_holiday_dates(std::vector<Holiday>& next, const std::vector<Holiday>& stored);

// The rules the settings forms state as clamps, for every door: concurrency 1 to 16, the
// update hour at most 23, the weights at most 100, the lower cache limit at most the upper
// one, and an empty button label the built-in one.
void apply_field_rules(Config& config);

// What every change passes before it is stored: the clamps, the dates of the holidays it brings
// in as stored, then the judgement.
std::optional<std::string> judge_config(Config& next, const Config& stored,
                                        const FolderJudges& folders,
                                        const AddressJudges& addresses);

// One event type or one holiday as a change brings it in (the forms judge them before they
// look for the entry they replace): a name, a folder or a date the program can use.
std::optional<std::string> event_type_refusal(const EventType& type);
std::optional<std::string> holiday_refusal(const Holiday& holiday);

// The hour the update timer runs at for a stored `update.window_hour`: at most 23.
std::uint8_t update_hour_in_use(std::uint8_t stored);

// A stored value the program cannot honour as it stands is used as the nearest it can: the
// update hour above 23 as 23, port 0 as the default port, concurrency 0 as 1. Changes
// `config` to the values in use and says each change in a German line for the log.
std::vector<std::string> use_honoured_values(Config& config);

// The German name of a field by its key ("update.window_hour" → "Update-Stunde"); list
// elements are named without their number ("event_types[2].name" as "event_types.name").
std::string_view setting_label(std::string_view key);

// What a field allows, in the words of its refusals: "erlaubt sind 0 bis 23".
std::string allowed_words(std::string_view key);

// A refusal in the words every door uses: "Ungültiger Wert für „Update-Stunde“
// (update.window_hour): 256 – erlaubt sind 0 bis 23." `shown` is the value as the refusal
// shows it (a number as written, a text in „…“); empty leaves the value out.
std::string value_refusal(std::string_view key, std::string_view shown, std::string_view allowed);

// A text as refusals show it: in „…“, a long one cut at a character.
std::string quoted_value(std::string_view text);

// A value the reader could not take (of another kind, or beyond its field's width), refused in
// those words with the field's own rule. Without `with_value` the value found is left out (for
// pages anyone may see).
std::string mismatch_refusal(const json::Mismatch& mismatch, bool with_value = true);

// The judgement of one event type's Nextcloud folder (no "." or ".." segment: it would leave
// the account's files), for the users of a stored value. The text is the one
// `config_refusal` gives.
std::optional<std::string> nextcloud_path_refusal(std::string_view path);

}  // namespace korvendal::config
