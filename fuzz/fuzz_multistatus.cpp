// The multistatus reader on arbitrary bytes: it must not crash, and reading the same bytes in
// pieces must give exactly what reading them at once gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nextcloud/multistatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size of the streamed read.
  const std::size_t piece = 1 + data[0] % 61;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto whole = korvendal::nextcloud::parse_multistatus(text);
  korvendal::nextcloud::MultistatusParser parser;
  for (std::size_t pos = 0; pos < text.size(); pos += piece) {
    if (!parser.feed(text.substr(pos, piece))) break;
  }
  const auto streamed = parser.finish();
  if (whole.has_value() != streamed.has_value()) std::abort();
  if (whole && *whole != *streamed) std::abort();
  if (whole) {
    for (const auto& e : *whole) {
      if (e.name != korvendal::nextcloud::name_from_href(e.href)) std::abort();
    }
  }
  return 0;
}
