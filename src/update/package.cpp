/*
 * Decides whether an update folder holds a newer build and computes the checksums that the install
 * code also uses. The path through check_local_update runs from the folder to the manifest, then
 * to the version comparison, and only for a newer version to the program file and its checksum.
 * Folder and files are opened through the detail helpers under a FolderPolicy, and their errors
 * carry a code that decides how the message is worded. An empty optional means there is nothing to
 * install, while an error means that something was found but could not be used.
 */
#include "update/package.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/core.h>

#include "update/folder.hpp"
#include "update/text.hpp"
#include "util/failure.hpp"
#include "util/read_file.hpp"
#include "util/unicode.hpp"

namespace korvendal::update {

namespace {

// Each byte gives two digits, the high half first: 0xA3 becomes "a3". The digits are lower case,
// which matters where sums are compared directly as strings, as the rollback does.
std::string to_hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace

// Gives 64 digits, two for each of the 32 bytes of a SHA-256. Empty input is valid and has a
// checksum of its own.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return to_hex(digest.data(), len);
}

std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path) {
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd)
    return std::unexpected(fmt::format("{}: {}", path.string(), util::os_failure_text(errno)));
  auto digest = fd_sha256_hex(fd.get());
  // fd_sha256_hex knows no path, so the path is put in front of its error here.
  if (!digest) return std::unexpected(fmt::format("{}: {}", path.string(), digest.error()));
  return digest;
}

// Hashes in blocks of 64 KiB, so memory use does not grow with the file. The descriptor must allow
// reading at an offset, as a regular file does; a pipe does not.
std::expected<std::string, std::string> fd_sha256_hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 nicht verfügbar"));
  }
  std::array<char, 1 << 16> buf{};
  for (off_t at = 0;;) {
    // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor stands and
    // leaves its position unchanged for the caller.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    // An interrupted read delivered nothing, so the same offset is tried again. This test must
    // come before the general error case.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::os_failure_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return to_hex(digest.data(), len);
}

namespace {

// Reads one version part and falls back to 0 when it is not a number as a whole: "+7" gives 7, but
// "", "3-rc1", "-7" and a value beyond 64 bits all give 0.
std::uint64_t parse_part(std::string_view part) {
  part = util::trim(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // from_chars stops at the first character that does not fit and still reports success, so the
  // end pointer must be compared as well; otherwise "3-rc1" would count as 3.
  if (ec != std::errc{} || end != part.data() + part.size()) return 0;
  return v;
}

}  // namespace

// The result has at least one element: "" gives {0}, "1.10" gives {1, 10} and "1." gives {1, 0}.
std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = text.find('.');
    // Without a further dot, substr gets npos as its length and takes the rest of the text, so the
    // last part is added before the loop ends.
    out.push_back(parse_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool version_is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  const std::size_t n = std::max(a.size(), b.size());
  // Padding with zeros makes "1.2" and "1.2.0" equal; without it the longer vector would compare
  // as greater. The comparison goes part by part as numbers, so 1.10 is newer than 1.9.
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The manifest may spell its sum in upper case, while the computed one is lower case, so a plain
// string comparison would reject a correct sum.
bool checksum_matches(std::string_view manifest_sum, std::string_view computed) {
  return equal_ignore_ascii_case(util::trim(manifest_sum), computed);
}

std::string manifest_too_large_text(std::string_view where) {
  return fmt::format("Manifest {} abgelehnt: größer als {} Bytes", where, kManifestMaxBytes);
}

std::expected<records::Manifest, std::string> parse_manifest(std::string_view text) {
  return records::manifest_deserialize(text);
}

namespace {

std::expected<std::optional<records::Manifest>, std::string> read_manifest_at(
    int dir_fd, const std::filesystem::path& folder, const FolderPolicy& policy) {
  auto file = detail::open_file(dir_fd, folder, kManifestFileName, policy);
  if (!file) {
    // With err at 0 the message already stands on its own and is passed on as it is; a system
    // error gets the prefix that says what could not be read. The other callers of the detail
    // helpers keep to the same split.
    if (file.error().err == 0) return std::unexpected(file.error().message);
    return std::unexpected(fmt::format("Manifest nicht lesbar: {}", file.error().message));
  }
  if (!*file) return std::optional<records::Manifest>{};
  // Never held whole when it is larger than any manifest: only the cap and one byte are read.
  struct stat st {};
  if (::fstat((*file)->get(), &st) != 0) {
    return std::unexpected(fmt::format("Manifest nicht lesbar: {}", util::os_failure_text(errno)));
  }
  auto text = util::read_all((*file)->get(), kManifestMaxBytes + 1);
  if (!text)
    return std::unexpected(
        fmt::format("Manifest nicht lesbar: {}", util::os_failure_text(text.error())));
  // Both sizes count: the first is what the file had at fstat, the second what was really read, in
  // case it grew in between. The one byte read beyond the cap tells a manifest of exactly the
  // allowed size from a larger one.
  if (static_cast<std::size_t>(st.st_size) > kManifestMaxBytes ||
      text->size() > kManifestMaxBytes) {
    return std::unexpected(manifest_too_large_text((folder / kManifestFileName).string()));
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(fmt::format("Manifest defekt: {}", manifest.error()));
  return std::optional<records::Manifest>(std::move(*manifest));
}

}  // namespace

// Returns the reason the folder is turned away, or nullopt. An open that succeeds without giving a
// descriptor also counts as no refusal, as read_manifest treats that case as no manifest.
std::optional<std::string> update_folder_refusal(const std::filesystem::path& folder,
                                                 const FolderPolicy& policy) {
  auto opened = detail::open_folder(folder, policy);
  if (opened) return std::nullopt;
  if (opened.error().err != 0) {
    return fmt::format("Update-Ordner {} nicht lesbar: {}", folder.string(),
                       opened.error().message);
  }
  return std::move(opened.error().message);
}

std::expected<std::optional<records::Manifest>, std::string> read_manifest(
    const std::filesystem::path& folder, const FolderPolicy& policy) {
  auto dir = detail::open_folder(folder, policy);
  if (!dir) {
    if (dir.error().err == 0) return std::unexpected(dir.error().message);
    return std::unexpected(fmt::format("Manifest nicht lesbar: {}", dir.error().message));
  }
  if (!*dir) return std::optional<records::Manifest>{};
  return read_manifest_at((*dir)->get(), folder, policy);
}

std::expected<std::optional<PendingUpdate>, std::string> check_local_update(
    const std::filesystem::path& folder, std::string_view current_version,
    const FolderPolicy& policy) {
  auto dir = detail::open_folder(folder, policy);
  if (!dir) {
    if (dir.error().err == 0) return std::unexpected(dir.error().message);
    return std::unexpected(fmt::format("Manifest nicht lesbar: {}", dir.error().message));
  }
  if (!*dir) return std::optional<PendingUpdate>{};
  // Borrowed from `dir`, which must stay alive until the program file is open. Manifest and
  // program are both looked up through this one descriptor.
  const int dir_fd = (*dir)->get();

  auto manifest = read_manifest_at(dir_fd, folder, policy);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return std::optional<PendingUpdate>{};
  // An equal or older version ends the check here, before the program file is opened, so a folder
  // that keeps an installed build costs only the manifest read.
  if (!version_is_newer((*manifest)->version, current_version)) {
    return std::optional<PendingUpdate>{};
  }

  auto file = detail::open_file(dir_fd, folder, kProgramFileName, policy);
  if (!file) {
    if (file.error().err == 0) return std::unexpected(file.error().message);
    return std::unexpected(fmt::format("Update-Binary nicht lesbar: {}", file.error().message));
  }
  // Unlike a missing manifest, this is an error: the manifest has announced a newer version, so
  // the program must be there.
  if (!*file) {
    return std::unexpected(
        fmt::format("Update-Binary nicht lesbar: {}", util::os_failure_text(ENOENT)));
  }
  auto bytes = util::read_all((*file)->get());
  if (!bytes)
    return std::unexpected(
        fmt::format("Update-Binary nicht lesbar: {}", util::os_failure_text(bytes.error())));

  // The sum is taken from the bytes in memory, and those same bytes are returned. A caller that
  // installs them does not have to read the file again, where it could have changed since the
  // check.
  const std::string computed = sha256_hex(*bytes);
  if (!checksum_matches((*manifest)->sha256, computed)) {
    return std::unexpected(fmt::format("Prüfsumme stimmt nicht (erwartet {}, berechnet {})",
                                       util::trim((*manifest)->sha256), computed));
  }
  // The version is moved out of the manifest, so this must stay the last use of it.
  return std::optional<PendingUpdate>(
      PendingUpdate{std::move((*manifest)->version), folder / kProgramFileName, std::move(*bytes)});
}

}  // namespace korvendal::update
