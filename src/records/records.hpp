#pragma once
// Records that several modules and processes exchange: the service's reply payloads, the
// log level, the cache index entry and the update manifest. They live apart from the
// configuration so that the stick, update and window code can use them without it.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"

namespace korvendal::records {

// Severity of a log line: the service's log ring, the site's log, the copy job and the cache fill.
enum class LogLevel { Info, Warn, Error };

// A file of a copy that is not on the stick because its write or its check failed.
struct FailedFile {
  std::string name;    // its name on the stick
  std::string reason;  // why, in the copy's words without the name: "Prüfsumme weicht ab"
  bool operator==(const FailedFile&) const = default;
};

// What became of the files an unfinished copy wrote, when it kept no album of its own.
enum class LeftOnStick {
  Removed,   // into a new album: nothing of it stayed
  Restored,  // into a folder that was there: what it wrote is gone, the rest as before
  Marked,    // the stick refused a step: marked unfinished, cleared at the next plug-in
};

// What an unfinished copy left, as values: `current` and `last_error` say it in words.
struct CopyOutcome {
  // The folder the unfinished album was kept under on the stick.
  std::optional<std::string> kept_album;
  // Otherwise what became of what it wrote; none when it wrote nothing.
  std::optional<LeftOnStick> left_on_stick;
  // The files whose write or check failed: how many, and the first kMaxListedErrors of them.
  json::usize failed_count = 0;
  std::vector<FailedFile> failed_files;
  bool operator==(const CopyOutcome&) const = default;
};

// Progress of the copy job (the `Status` reply and `copy` of `/status`).
struct CopyStatus {
  bool active = false;
  json::usize done = 0;
  json::usize total = 0;
  std::string current;
  std::optional<std::string> last_error;
  // Set at the ending of a copy that did not finish; an older service sends none.
  std::optional<CopyOutcome> outcome = std::nullopt;
  bool operator==(const CopyStatus&) const = default;
};

// The `Status` reply: the copy's progress and how the service stands. Fields added here are
// optional, so that a window of an older or newer build still reads the reply.
// A new field is written only when it holds a value, so the reply stays as it was until then.
struct ServiceStatus : CopyStatus {
  // Why config.json cannot be read, while the service runs on the defaults for it.
  std::optional<std::string> config_unreadable = std::nullopt;
  bool operator==(const ServiceStatus&) const = default;
};

// `current` once a copy has ended: "Fertig: {album}" only when every file it names is on the
// stick; a failed copy never keeps the text of the step it failed in.
inline constexpr std::string_view kCopyFinishedPrefix = "Fertig: ";
inline constexpr std::string_view kCopyFailedText = "Fehlgeschlagen";
inline constexpr std::string_view kCopyCancelledText = "Abgebrochen";
// `last_error` of a copy whose stick was pulled out under it begins so.
inline constexpr std::string_view kCopyStickRemovedPrefix =
    "USB-Stick wurde während des Kopierens entfernt";

// The `last_error` of a copy whose stick was pulled out under it.
std::string copy_stick_removed_text(std::string_view album);

// What an unfinished copy left on the stick, as the end of its failure's text: "Die übrigen
// Dateien bleiben als „{kept}“ auf dem USB-Stick." and the sentences of LeftOnStick.
std::string kept_album_text(std::string_view kept);
std::string left_on_stick_text(LeftOnStick left);

// How a copy ended, read from the texts of its status: the service writes them with the words
// above, the window reads them back with this (the `Status` payload carries only the texts).
enum class CopyEnding {
  Running,       // still active
  Finished,      // verified: "Fertig: {album}"
  Cancelled,     // "Abgebrochen"
  StickRemoved,  // the stick was pulled out
  Failed,        // any other error
  None,          // no copy has ended in this service (a fresh one)
};
CopyEnding copy_ending(const CopyStatus& status);

// A mounted USB medium (element of the `Usb` reply).
struct UsbInfo {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  bool operator==(const UsbInfo&) const = default;
};

// An entry at the top level of a stick (`FreePlan` and `StickItems` replies).
struct FreeItem {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FreeItem&) const = default;
};

// Payload of the `Deleted` reply.
struct Deleted {
  json::usize removed = 0;
  std::vector<std::string> errors;
  bool operator==(const Deleted&) const = default;
};

// Payload of the `CopyResult` reply.
struct CopyResult {
  json::usize copied = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> errors;
  bool operator==(const CopyResult&) const = default;
};

// Error texts in replies and in the copy status are bounded: a request that names a hundred
// thousand bad names must not make a reply, or a status every client reads, of megabytes.
// A list keeps its first entries, each cut to a length, and counts the rest in a last entry.
inline constexpr std::size_t kMaxListedErrors = 20;
inline constexpr std::size_t kMaxErrorBytes = 1024;
// The copy status's `last_error`, which every `Status` reply carries.
inline constexpr std::size_t kMaxLastErrorBytes = 4096;

// `text` cut to at most `max` bytes at a character boundary, ending in "…" when cut.
std::string cut_text(std::string text, std::size_t max);

// Collects the error texts of a reply within the bounds above.
class ErrorList {
 public:
  ErrorList() = default;
  // Tighter bounds: the first `max_listed` errors, each cut to `max_bytes`.
  ErrorList(std::size_t max_listed, std::size_t max_bytes)
      : max_listed_(max_listed), max_bytes_(max_bytes) {}
  void add(std::string text);
  // Every error added, listed or not.
  std::size_t count() const { return count_; }
  // The listed errors, followed by "… und {n} weitere" when some were left out.
  std::vector<std::string> take();

 private:
  std::vector<std::string> listed_;
  std::size_t count_ = 0;
  std::size_t max_listed_ = kMaxListedErrors;
  std::size_t max_bytes_ = kMaxErrorBytes;
};

// `errors` within the bounds above.
std::vector<std::string> bounded_errors(std::vector<std::string> errors);

// One cached file of the cache's `index.json`.
struct StoredEntry {
  std::string key;  // path below the cache folder, "/"-separated
  std::uint64_t size = 0;
  std::uint64_t last_access = 0;  // Unix seconds
  std::uint32_t use_count = 0;
  std::optional<std::string> modified;  // remote modification text, compared whole
  bool operator==(const StoredEntry&) const = default;
};

// `manifest.json` of an update build (read only; never written).
struct Manifest {
  std::string version;
  std::string sha256;
  bool operator==(const Manifest&) const = default;
};

// The text of `index.json`: the pretty form, "[]" for an empty list, no final line end.
std::string stored_entries_serialize_pretty(const std::vector<StoredEntry>& entries);
// Reads the whole text of `index.json`; the first bad entry fails the whole list.
std::expected<std::vector<StoredEntry>, std::string> stored_entries_deserialize(
    std::string_view text);
// Reads the whole text of a `manifest.json`.
std::expected<Manifest, std::string> manifest_deserialize(std::string_view bytes);

}  // namespace korvendal::records

template <>
struct korvendal::json::Enum<korvendal::records::LogLevel> {
  static constexpr std::array<std::string_view, 3> names{"Info", "Warn", "Error"};
};

template <>
struct korvendal::json::Enum<korvendal::records::LeftOnStick> {
  static constexpr std::array<std::string_view, 3> names{"Removed", "Restored", "Marked"};
};

template <>
struct korvendal::json::Record<korvendal::records::FailedFile> {
  using T = korvendal::records::FailedFile;
  static constexpr std::string_view name = "FailedFile";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("reason", &T::reason));
};

template <>
struct korvendal::json::Record<korvendal::records::CopyOutcome> {
  using T = korvendal::records::CopyOutcome;
  static constexpr std::string_view name = "CopyOutcome";
  static constexpr auto fields = std::make_tuple(
      field("kept_album", &T::kept_album), field("left_on_stick", &T::left_on_stick),
      field("failed_count", &T::failed_count), field("failed_files", &T::failed_files));
};

template <>
struct korvendal::json::Record<korvendal::records::CopyStatus> {
  using T = korvendal::records::CopyStatus;
  static constexpr std::string_view name = "CopyStatus";
  static constexpr auto fields =
      std::make_tuple(field("active", &T::active), field("done", &T::done),
                      field("total", &T::total), field("current", &T::current),
                      field("last_error", &T::last_error), field("outcome", &T::outcome));
  // `outcome` came later: an older peer's array form of five elements still reads, and too few
  // is still told as five.
  static constexpr bool allow_missing(std::size_t index) { return index == 5; }
  static constexpr std::size_t array_elements = 5;
};

template <>
struct korvendal::json::Record<korvendal::records::ServiceStatus> {
  using T = korvendal::records::ServiceStatus;
  static constexpr std::string_view name = "CopyStatus";
  static constexpr auto fields = std::make_tuple(
      field<T, bool>("active", &T::active), field<T, json::usize>("done", &T::done),
      field<T, json::usize>("total", &T::total), field<T, std::string>("current", &T::current),
      field<T, std::optional<std::string>>("last_error", &T::last_error),
      field<T, std::optional<records::CopyOutcome>>("outcome", &T::outcome),
      field("config_unreadable", &T::config_unreadable));
  // A service of an older build sends neither; one of this build `config_unreadable` only
  // while it has one.
  static bool allow_missing(std::size_t index) { return index >= 5; }
  static constexpr std::size_t array_elements = 5;
  static bool omitted(const T& status, std::size_t index) {
    return index == 6 && !status.config_unreadable;
  }
};

template <>
struct korvendal::json::Record<korvendal::records::UsbInfo> {
  using T = korvendal::records::UsbInfo;
  static constexpr std::string_view name = "UsbInfo";
  static constexpr auto fields =
      std::make_tuple(field("device", &T::device), field("mountpoint", &T::mountpoint),
                      field("fstype", &T::fstype));
};

template <>
struct korvendal::json::Record<korvendal::records::FreeItem> {
  using T = korvendal::records::FreeItem;
  static constexpr std::string_view name = "FreeItem";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("size", &T::size));
};

template <>
struct korvendal::json::Record<korvendal::records::Deleted> {
  using T = korvendal::records::Deleted;
  static constexpr std::string_view name = "Deleted";
  static constexpr std::string_view expecting = "struct variant Response::Deleted";
  static constexpr auto fields =
      std::make_tuple(field("removed", &T::removed), field("errors", &T::errors));
};

template <>
struct korvendal::json::Record<korvendal::records::CopyResult> {
  using T = korvendal::records::CopyResult;
  static constexpr std::string_view name = "CopyResult";
  static constexpr std::string_view expecting = "struct variant Response::CopyResult";
  static constexpr auto fields = std::make_tuple(
      field("copied", &T::copied), field("bytes", &T::bytes), field("errors", &T::errors));
};

template <>
struct korvendal::json::Record<korvendal::records::StoredEntry> {
  using T = korvendal::records::StoredEntry;
  static constexpr std::string_view name = "StoredEntry";
  static constexpr auto fields = std::make_tuple(
      field("key", &T::key), field("size", &T::size), field("last_access", &T::last_access),
      field("use_count", &T::use_count), field("modified", &T::modified));
  // `modified` has a default, so the array form may end after `use_count`.
  static constexpr bool allow_missing(std::size_t index) { return index == 4; }
};

template <>
struct korvendal::json::Record<korvendal::records::Manifest> {
  using T = korvendal::records::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields =
      std::make_tuple(field("version", &T::version), field("sha256", &T::sha256));
};
