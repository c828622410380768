#pragma once
// The meaning of one text message of the notify_push server.
#include <string>
#include <string_view>

namespace korvendal::push {

struct PushEvent {
  enum class Kind { Authenticated, Error, FileChanged, Activity, Notification, Other };
  Kind kind = Kind::Other;
  std::string text;  // Error: the reason; Other: the first word; else empty
  bool operator==(const PushEvent&) const = default;
};

// Trimmed (Unicode white space): exactly "authenticated"; "err:" and the trimmed rest; else by
// the first word: "notify_file" / "notify_storage_update", "notify_activity",
// "notify_notification", anything else (also nothing) Other. Case-sensitive; never fails.
PushEvent parse_push_message(std::string_view text);

}  // namespace korvendal::push
