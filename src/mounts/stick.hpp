#pragma once
// What lies in the root of a stick, and which of those entries to delete to free space.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "event/event_folder.hpp"
#include "fsops/confined.hpp"
#include "records/records.hpp"

namespace korvendal::mounts {

// One entry in the root folder of a stick.
struct StickEntry {
  std::string name;                        // file name, invalid UTF-8 replaced by U+FFFD
  std::uint64_t size = 0;                  // a file's length; a folder's whole content
  std::optional<event::Date> date;         // event date at the start of the name
  std::optional<std::uint64_t> copied_at;  // modification time, Unix seconds
  // Another file system or a bind mount lies there: nothing of it is on the stick (size 0),
  // and deleting it frees nothing.
  bool mount_point = false;
  bool operator==(const StickEntry&) const = default;
};

enum class FreeStrategy { OldestEvent, EarliestCopied };

// The entries of `root` in directory order (hidden ones and symlinks included, links never
// followed). Fails with the operating-system error text when the folder cannot be listed or an
// entry's metadata cannot be read, and with "{name}: {why}" when a folder's size cannot be
// measured (a tree too deep among them): no size is ever guessed.
std::expected<std::vector<StickEntry>, std::string> list_stick(const std::string& root);
// The same for a folder opened confined: nothing below it is reached through a link.
std::expected<std::vector<StickEntry>, std::string> list_stick(const fsops::ConfinedDir& root);

// All entries, stably ordered: dated (oldest first) or with a copy time (earliest first)
// before the rest, which keep their listing order.
std::vector<const StickEntry*> sort_free_candidates(const std::vector<StickEntry>& entries,
                                                    FreeStrategy strategy);

// The entries to delete, in order, until at least `needed` bytes are freed (all of them when
// they hold less); a mount point is never one of them.
std::vector<const StickEntry*> plan_free_space(const std::vector<StickEntry>& entries,
                                               std::uint64_t needed, FreeStrategy strategy);

std::vector<records::FreeItem> to_free_items(const std::vector<const StickEntry*>& chosen);

}  // namespace korvendal::mounts
