#pragma once
// The update package: version order, checksum and the check of the local update folder.
//
// An update folder offers `manifest.json` (version and SHA-256 of the build) and the program
// file `korvendal`. The folder and both files must belong to the expected owner (root) and
// must not be writable by group or others, every folder on the way too; symbolic links are
// refused, and so is a folder on a stick. The program file is
// read once into memory: the bytes that were hashed are the bytes that get installed.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/stick_places.hpp"
#include "fsops/walk.hpp"
#include "records/records.hpp"

namespace korvendal::update {

inline constexpr std::string_view kProgramFileName = "korvendal";
inline constexpr std::string_view kManifestFileName = "manifest.json";
// A manifest names a version and a sum; anything longer is refused, fetched or stored.
inline constexpr std::size_t kManifestMaxBytes = 4096;

// Who must own the update folder and its files (root; tests may name another user), and
// where sticks are: the folder is never below their mount roots or on a file system without
// owners, where every file shows as root's.
struct FolderPolicy {
  uid_t owner = 0;
  std::vector<std::string> stick_roots = fsops::stick_places();
  std::string mount_table = "/proc/mounts";
  fsops::FsMagicOf fs_magic = {};  // empty: fstatfs
};

struct PendingUpdate {
  std::string version;         // the manifest's version text as stored
  std::filesystem::path path;  // the program file in the update folder
  std::string content;         // its bytes, as hashed
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The same for the file at `path`, read in pieces; the system's error text on failure.
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);
// The same for the whole file open as `fd`, from its start.
std::expected<std::string, std::string> fd_sha256_hex(int fd);

// "0.0.40" -> {0, 0, 40}; parts that are not plain unsigned numbers count as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);

// True when the candidate's version number is strictly greater than the current one's.
bool version_is_newer(std::string_view candidate, std::string_view current);

// Whether `s` is a SHA-256 in hexadecimal: 64 digits, upper or lower case.
bool is_sha256_hex(std::string_view s);

// Compares the manifest's sum (trimmed of white space) with a computed digest, ignoring case.
bool checksum_matches(std::string_view manifest_sum, std::string_view computed);

// Why a manifest at `where` (a path or an address) is refused for its size.
std::string manifest_too_large_text(std::string_view where);

// Reads the text of a manifest (the JSON reader's error text on failure).
std::expected<records::Manifest, std::string> parse_manifest(std::string_view text);

// manifest.json in the folder: nothing when it (or the folder) does not exist.
std::expected<std::optional<records::Manifest>, std::string> read_manifest(
    const std::filesystem::path& folder, const FolderPolicy& policy = {});

// Why `folder` cannot be the update folder (the rules above; a folder not there yet is
// made by the next fetch), or none.
std::optional<std::string> update_folder_refusal(const std::filesystem::path& folder,
                                                 const FolderPolicy& policy = {});

// Whether the folder holds an intact build newer than `current_version`.
std::expected<std::optional<PendingUpdate>, std::string> check_local_update(
    const std::filesystem::path& folder, std::string_view current_version,
    const FolderPolicy& policy = {});

}  // namespace korvendal::update
