// Socket messages: any line either reads or fails with a text; a message that reads
// writes back to a line that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = korvendal::ipc::parse_request(text)) {
    const std::string line = korvendal::ipc::serialize_request(*request);
    auto again = korvendal::ipc::parse_request(line);
    if (!again || !(*again == *request)) std::abort();
  } else if (request.error().empty()) {
    std::abort();
  }
  if (auto response = korvendal::ipc::parse_response(text)) {
    const std::string line = korvendal::ipc::serialize_response(*response);
    auto again = korvendal::ipc::parse_response(line);
    if (!again || !(*again == *response)) std::abort();
  } else if (response.error().empty()) {
    std::abort();
  }
  return 0;
}
