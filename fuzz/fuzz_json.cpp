// Feeds arbitrary bytes to the record readers; any crash or sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/event_cache.hpp"
#include "json/json.hpp"

namespace kj = korvendal::json;

using korvendal::config::CachedList;

namespace {
enum class Mode { Month, Year, All };
// A record with integers of several widths, an enum, an optional and a list, so that one input can
// reach the reader for each of these kinds.
struct Defaults {
  std::uint32_t version = 1;
  std::uint8_t small = 3;
  std::uint16_t port = 8443;
  Mode mode = Mode::Month;
  std::optional<std::string> secret;
  std::vector<std::string> list;
};
}  // namespace

template <>
struct kj::Enum<Mode> {
  // In the order of the enumerators: Month, Year, All. Keep both lists in step.
  static constexpr std::array<std::string_view, 3> names{"month", "year", "all"};
};
// Has to stand before the first from_json<Defaults>, since a template cannot be specialised after
// it has been instantiated.
template <>
struct kj::Record<Defaults> {
  static constexpr std::string_view name = "Defaults";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::make_tuple(field("version", &Defaults::version), field("small", &Defaults::small),
                      field("port", &Defaults::port), field("mode", &Defaults::mode),
                      field("secret", &Defaults::secret), field("list", &Defaults::list));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The same bytes go to three unrelated shapes, and each may refuse them on its own. The nested
  // lists are only read, not written back.
  auto a = kj::from_json<std::map<std::string, CachedList>>(in);
  auto b = kj::from_json<Defaults>(in);
  auto c = kj::from_json<std::vector<std::vector<std::string>>>(in);
  // Whatever reads must write and read back to the same bytes.
  if (b) {
    const std::string out = kj::to_json(*b, kj::Style::Pretty);
    auto again = kj::from_json<Defaults>(out);
    // Compares the written texts because Defaults has no operator==; a value lost or altered on
    // rereading shows up as different bytes.
    if (!again || kj::to_json(*again, kj::Style::Pretty) != out) __builtin_trap();
  }
  if (a) {
    const std::string out = kj::to_json(*a);
    auto again = kj::from_json<std::map<std::string, CachedList>>(out);
    if (!again || kj::to_json(*again) != out) __builtin_trap();
  }
  (void)c;
  return 0;
}
