// Feeds arbitrary bytes to the configuration readers (config.json, index.json,
// the settings backup, the event-list cache, site forms, /proc status lines).
// Whatever reads must write and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/backup.hpp"
#include "config/config.hpp"
#include "config/event_cache.hpp"
#include "httpd/forms.hpp"
#include "records/records.hpp"

namespace cfg = korvendal::config;
namespace kj = korvendal::json;

namespace {

template <class T>
void round_trip(std::string_view in) {
  auto v = kj::from_json<T>(in);
  if (!v) return;
  for (auto style : {kj::Style::Compact, kj::Style::Pretty}) {
    auto again = kj::from_json<T>(kj::to_json(*v, style));
    if (!again || !(*again == *v)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  round_trip<cfg::Config>(in);
  round_trip<std::vector<korvendal::records::StoredEntry>>(in);
  round_trip<cfg::SettingsBackup>(in);
  round_trip<cfg::EventCache>(in);
  round_trip<korvendal::records::CopyStatus>(in);
  round_trip<korvendal::records::Manifest>(in);

  (void)korvendal::httpd::read_form<korvendal::httpd::EventTypeEditForm>(in);
  (void)korvendal::httpd::read_form<korvendal::httpd::YearForm>(in);
  for (const auto& [k, v] : korvendal::httpd::decode_urlencoded(in)) {
    (void)korvendal::httpd::parse_form_float(v);
    (void)k;
  }
  (void)cfg::effective_uid_from_status(in);

  cfg::HomeAssistant ha;
  ha.url = std::string(in.substr(0, in.size() / 2));
  ha.dashboard = std::string(in.substr(in.size() / 2));
  (void)ha.dashboard_url();
  return 0;
}
