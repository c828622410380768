#include "records/records.hpp"

namespace korvendal::records {

std::string stored_entries_serialize_pretty(const std::vector<StoredEntry>& entries) {
  return json::to_json(entries, json::Style::Pretty);
}

std::expected<std::vector<StoredEntry>, std::string> stored_entries_deserialize(
    std::string_view text) {
  return json::from_json<std::vector<StoredEntry>>(text);
}

std::expected<Manifest, std::string> manifest_deserialize(std::string_view bytes) {
  return json::from_json<Manifest>(bytes);
}

}  // namespace korvendal::records
