// Version texts and checksum texts of update manifests: any bytes, no crash, and the order
// stays a strict order (never newer than itself, never newer both ways). Also the record of an
// install (what is read is written back the same) and what systemctl says of a unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/install.hpp"
#include "update/package.hpp"
#include "update/remote.hpp"
#include "update/systemctl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view a = in.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  (void)korvendal::update::parse_version(a);
  const bool ab = korvendal::update::version_is_newer(a, b);
  const bool ba = korvendal::update::version_is_newer(b, a);
  if ((ab && ba) || korvendal::update::version_is_newer(a, a)) std::abort();
  (void)korvendal::update::checksum_matches(a, b);
  (void)korvendal::update::update_base_url("test", a);
  (void)korvendal::update::parse_manifest(in);
  if (auto record = korvendal::update::parse_pending_record(in); record && record->probation) {
    auto again =
        korvendal::update::parse_pending_record(korvendal::update::pending_record_text(*record));
    if (!again || again->probation != record->probation || again->sha256 != record->sha256) {
      std::abort();
    }
  }
  (void)korvendal::update::parse_unit_show(in);
  (void)korvendal::update::parse_timespan(a);
  return 0;
}
