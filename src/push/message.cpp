/*
 * Sorts a push message into an event kind by its text, trying the exact and prefix matches before
 * the first word.
 */
#include "push/message.hpp"

#include "util/unicode.hpp"

namespace korvendal::push {

PushEvent parse_push_message(std::string_view text) {
  using Kind = PushEvent::Kind;
  const std::string_view rest = util::trim(text);
  if (rest == "authenticated") return {Kind::Authenticated, {}};
  // The 4 is the length of "err:", so "err: Invalid credentials" gives the text "Invalid
  // credentials".
  if (rest.starts_with("err:")) return {Kind::Error, std::string(util::trim(rest.substr(4)))};
  const auto words = util::split_words(rest);
  const std::string_view first = words.empty() ? std::string_view() : words.front();
  if (first == "notify_file" || first == "notify_storage_update") return {Kind::FileChanged, {}};
  if (first == "notify_activity") return {Kind::Activity, {}};
  if (first == "notify_notification") return {Kind::Notification, {}};
  return {Kind::Other, std::string(first)};
}

}  // namespace korvendal::push
