// The texts the window takes from the server for push and login: notify_push messages, the
// capabilities reply and the Login Flow records. None may crash, and their results must agree
// with the plain rules they follow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nextcloud/capabilities.hpp"
#include "nextcloud/login_flow.hpp"
#include "push/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto event = korvendal::push::parse_push_message(text);
  using Kind = korvendal::push::PushEvent::Kind;
  // Only Error and Other carry a text, and it is part of the message.
  if (event.kind != Kind::Error && event.kind != Kind::Other && !event.text.empty()) std::abort();
  if (!event.text.empty() && text.find(event.text) == std::string_view::npos) std::abort();

  const auto endpoint = korvendal::nextcloud::push_endpoint_from_capabilities(text);
  if (endpoint && text.find('{') == std::string_view::npos) std::abort();

  const auto init = korvendal::nextcloud::parse_login_init(text);
  if (!init && init.error().parse.empty()) std::abort();
  const auto raw = korvendal::nextcloud::parse_login_result(text);
  if (!raw && raw.error().parse.empty()) std::abort();
  return 0;
}
