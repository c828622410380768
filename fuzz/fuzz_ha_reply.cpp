// Home Assistant replies and WebSocket frames: member picking and the dashboard list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "homeassistant/homeassistant.hpp"
#include "homeassistant/json_members.hpp"

namespace ha = korvendal::homeassistant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = ha::JsonDocument::parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  const auto m = doc->members({"id", "type", "success", "result", "flow_id", "access_token"});
  for (const auto& member : m) {
    // What was picked out is a document of its own.
    if (member.kind != ha::JsonKind::Absent && !ha::JsonDocument::parse(std::string(member.raw))) {
      __builtin_trap();
    }
  }
  for (const auto& d : ha::dashboards_from_result(m[3])) {
    if (d.url_path.empty()) __builtin_trap();
  }
  return 0;
}
