#include "update/remote.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "http/client.hpp"
#include "update/fetch_folder.hpp"
#include "update/folder.hpp"
#include "util/atomic_file.hpp"
#include "util/failure.hpp"
#include "util/redact.hpp"
#include "util/unicode.hpp"

namespace korvendal::update {

std::string update_base_url(std::string_view channel, std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  std::string base(address);
  if (channel == "test") base += "/test";
  return base;
}

std::expected<std::string, http::AddressError> parse_remote_address(std::string_view address) {
  return http::parse_base_address(address, http::Schemes::HttpsOnly);
}

std::optional<std::string> remote_source_problem(std::string_view base) {
  auto parsed = parse_remote_address(base);
  if (parsed) return std::nullopt;
  const std::string shown = util::redact_url_passwords(base);
  if (parsed.error().fault == http::AddressFault::Scheme) {
    return fmt::format(
        "Update-Quelle {} abgelehnt: nur https:// mit geprüftem Zertifikat ist erlaubt.", shown);
  }
  return fmt::format("Update-Quelle {} abgelehnt: {}.", shown, parsed.error().words());
}

namespace {

using Clock = std::chrono::steady_clock;

// The value of a header that is a plain decimal number.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::optional<std::uint64_t> announced_length(const http::ResponseHead& head) {
  const auto value = head.header("content-length");
  return value ? number(*value) : std::nullopt;
}

// "bytes FIRST-LAST/SIZE" of a 206 answer: FIRST and SIZE (nothing for "*").
struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> size;
};
std::optional<ContentRange> content_range(const http::ResponseHead& head) {
  auto value = head.header("content-range");
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  std::string_view v = value->substr(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = number(v.substr(0, dash));
  if (!first) return std::nullopt;
  return ContentRange{*first, number(v.substr(slash + 1))};
}

// How long a fetch may still take: until the run's deadline, or without an end of its own.
std::optional<std::chrono::milliseconds> time_left(const RemoteOptions& options) {
  if (!options.deadline) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - Clock::now());
}

bool past_deadline(const RemoteOptions& options) {
  return options.deadline && Clock::now() >= *options.deadline;
}

// "Zeitlimit des Update-Laufs (45 min) erreicht", with the bound where it is known.
std::string deadline_words(const RemoteOptions& options) {
  if (!options.run_limit) return "Zeitlimit des Update-Laufs erreicht";
  return fmt::format("Zeitlimit des Update-Laufs ({} min) erreicht", options.run_limit->count());
}

std::string deadline_text(std::string_view shown, const RemoteOptions& options) {
  return fmt::format("{} – {} wird nicht mehr abgerufen", deadline_words(options), shown);
}

http::Request get_request(const std::string& url, const RemoteOptions& options) {
  http::Request request;
  request.url = url;
  request.schemes = http::Schemes::HttpsOnly;
  request.time_limit = time_left(options);
  return request;
}

// GET `url` into memory; a body larger than `limit` fails with `too_large_text` as it arrives
// (a length announced beyond it before the body comes), so that nothing larger is held.
std::expected<std::string, std::string> http_get(http::Session& session, const std::string& url,
                                                 const RemoteOptions& options, std::size_t limit,
                                                 std::string_view too_large_text) {
  const std::string shown = util::redact_url_passwords(url);
  const http::Request request = get_request(url, options);
  if (request.time_limit && *request.time_limit <= std::chrono::milliseconds::zero()) {
    return std::unexpected(deadline_text(shown, options));
  }
  std::string body;
  std::optional<http::Error> refused;
  bool too_large = false;
  const http::HeadHandler on_head = [&](const http::ResponseHead& head) -> http::BodySink {
    if ((refused = http::status_error(head))) return {};
    if (auto length = announced_length(head); length && *length > limit) {
      too_large = true;
      return {};
    }
    return [&](std::string_view piece) {
      if (piece.size() > limit - body.size()) {
        too_large = true;
        return false;
      }
      body.append(piece);
      return true;
    };
  };
  auto head = http::send(session, request, on_head, http::Tries::Once);
  if (refused) return std::unexpected(fmt::format("{} bei {}", refused->words(), shown));
  if (too_large) return std::unexpected(std::string(too_large_text));
  if (!head) return std::unexpected(fmt::format("{} bei {}", head.error().words(), shown));
  return body;
}

std::string rate_text(std::uint64_t bytes, Clock::duration took) {
  const double seconds = std::max(std::chrono::duration<double>(took).count(), 0.001);
  return fsops::human_size(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) + "/s";
}

std::string too_large_build_text(std::string_view shown, std::uint64_t bound,
                                 std::optional<std::uint64_t> size) {
  return fmt::format("Update-Datei {} abgelehnt: {} als die Grenze von {}", shown,
                     size ? "mit " + fsops::human_size(*size) + " größer" : std::string("größer"),
                     fsops::human_size(bound));
}

// Writes `bytes` at `at` into `fd`; 0 or the system's error.
int write_at(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// One GET of the build into the kept download `fd`, which holds `have` bytes: from there
// when the server answers the Range request, from the start when it sends the whole file.
// Nothing beyond the bound is asked for or written.
struct Piece {
  std::uint64_t size = 0;              // what the file holds afterwards
  std::optional<std::uint64_t> total;  // the build's size, when the server said it
  std::uint64_t moved = 0;             // bytes this request brought
  Clock::duration took{};
  bool start_over = false;  // the server cannot send the rest: fetch the whole build
};

// Why a piece ended without the build: the words, and whether the part must go (it holds
// what cannot be this build, or it filled the file system).
struct PieceFailure {
  std::string text;
  bool drop_part = false;
};

std::expected<Piece, PieceFailure> fetch_piece(http::Session& session, const std::string& url,
                                               int fd, const std::string& kept, std::uint64_t have,
                                               const RemoteOptions& options) {
  const std::string shown = util::redact_url_passwords(url);
  http::Request request = get_request(url, options);
  if (request.time_limit && *request.time_limit <= std::chrono::milliseconds::zero()) {
    return std::unexpected(PieceFailure{deadline_text(shown, options)});
  }
  if (have > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", have)});
  Piece piece;
  piece.size = have;
  std::optional<http::Error> refused;
  std::optional<std::optional<std::uint64_t>> too_large;  // the size the server named, if any
  int write_error = 0;
  const http::HeadHandler on_head = [&](const http::ResponseHead& head) -> http::BodySink {
    if (have > 0 && head.status == 206) {
      const auto range = content_range(head);
      if (!range || range->first != have) {
        piece.start_over = true;
        return {};
      }
      piece.total = range->size;
    } else if (have > 0 && head.status == 416) {
      piece.start_over = true;
      return {};
    } else if ((refused = http::status_error(head))) {
      return {};
    } else {
      // The whole build (a server that ignores Range sends it again): it replaces what was kept.
      if (have > 0 && ::ftruncate(fd, 0) != 0) {
        write_error = errno;
        return {};
      }
      piece.size = 0;
      piece.total = announced_length(head);
    }
    // Refused before its body comes when the server names a size beyond the bound.
    if (piece.total && *piece.total > options.max_build) {
      too_large = piece.total;
      return {};
    }
    return [&](std::string_view bytes) {
      if (bytes.size() > options.max_build - piece.size) {
        too_large = std::optional<std::uint64_t>{};
        return false;
      }
      if ((write_error = write_at(fd, bytes, piece.size)) != 0) return false;
      piece.size += bytes.size();
      piece.moved += bytes.size();
      return true;
    };
  };
  const auto start = Clock::now();
  auto head = http::send(session, request, on_head, http::Tries::Once);
  piece.took = Clock::now() - start;
  // What arrived stays for the next run, also when the power goes.
  ::fsync(fd);
  if (too_large) {
    return std::unexpected(
        PieceFailure{too_large_build_text(shown, options.max_build, *too_large), true});
  }
  if (write_error != 0) {
    // A full file system keeps nothing of it: the folder is on the system's disk.
    const bool full = util::classify(util::error_of(write_error)) == util::Failure::NoSpace ||
                      write_error == EFBIG;
    std::string text = fmt::format("{}: {}", kept, util::os_failure_text(write_error));
    if (full) text += " – der Teil ist entfernt; der nächste Lauf beginnt von vorn";
    return std::unexpected(PieceFailure{std::move(text), full});
  }
  if (refused)
    return std::unexpected(PieceFailure{fmt::format("{} bei {}", refused->words(), shown)});
  if (!head && !piece.start_over) {
    // What is left, and when the transfer ended by the run's bound, that bound: not a link
    // that stalled.
    std::string left;
    if (piece.total && *piece.total > piece.size) {
      left = fmt::format("{} von {} geladen ({}), {} fehlen noch", fsops::human_size(piece.size),
                         fsops::human_size(*piece.total), rate_text(piece.moved, piece.took),
                         fsops::human_size(*piece.total - piece.size));
    } else {
      left = fmt::format("{} geladen ({})", fsops::human_size(piece.size),
                         rate_text(piece.moved, piece.took));
    }
    if (past_deadline(options)) {
      return std::unexpected(
          PieceFailure{fmt::format("{} beim Laden von {} – {}; der nächste Lauf setzt dort fort",
                                   deadline_words(options), shown, left)});
    }
    return std::unexpected(PieceFailure{fmt::format(
        "{} bei {} – {}; der nächste Lauf setzt dort fort", head.error().words(), shown, left)});
  }
  return piece;
}

// Removes the kept downloads of every build but the one whose SHA-256 is `keep`.
void drop_kept_downloads(int dir_fd, std::optional<std::string_view> keep) {
  std::vector<std::string> stale;
  (void)fsops::for_each_entry(fsops::reopen(dir_fd), [&](const fsops::DirEntry& e) {
    if (auto sum = kept_download_sum(e.name); sum && sum != keep) stale.emplace_back(e.name);
    return fsops::Next::Go;
  });
  for (const auto& name : stale) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno == EISDIR) {
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
  }
}

// What a kind of file other than a regular one is called.
std::string_view kind_words(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "FIFO";
    case S_IFLNK:
      return "symbolischer Link";
    case S_IFSOCK:
      return "Socket";
    case S_IFDIR:
      return "Ordner";
    case S_IFBLK:
    case S_IFCHR:
      return "Gerätedatei";
    default:
      return "unbekannte Art";
  }
}

// Opens the kept download `name` for reading and writing, made when it is missing. What is
// there and is not a regular file of its own (a FIFO, a link, a folder, a device; a file with
// further hard links, whose bytes are another name's too) is never followed nor written through:
// its name is removed, said in `notes`, and the part made anew. Judged by what was opened.
std::expected<detail::Fd, std::string> open_part(int dir_fd, const std::string& name,
                                                 const std::string& kept,
                                                 std::vector<std::string>& notes) {
  constexpr int kOpen = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int tries = 0; tries < 3; ++tries) {
    // Once a name was removed, only a file made here is taken.
    detail::Fd fd(::openat(dir_fd, name.c_str(), kOpen | (tries > 0 ? O_EXCL : 0), 0600));
    struct stat st {};
    if (fd) {
      if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(fmt::format("{}: {}", kept, util::os_failure_text(errno)));
      }
      if (S_ISREG(st.st_mode) && st.st_nlink <= 1) return fd;
    } else if (errno == EEXIST) {
      continue;
    } else {
      // A link (ELOOP), a folder (EISDIR), a socket (ENXIO): judged where it stands, unopened.
      const int err = errno;
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(fmt::format("{}: {}", kept, util::os_failure_text(err)));
      }
      if (S_ISREG(st.st_mode)) {
        return std::unexpected(fmt::format("{}: {}", kept, util::os_failure_text(err)));
      }
    }
    const bool folder = S_ISDIR(st.st_mode);
    if (::unlinkat(dir_fd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
      return std::unexpected(
          fmt::format("{} ist keine reguläre Datei ({}) und nicht zu entfernen: {}", kept,
                      kind_words(st.st_mode), util::os_failure_text(errno)));
    }
    if (S_ISREG(st.st_mode)) {
      notes.push_back(fmt::format(
          "{} hat weitere harte Links – entfernt, ohne dass hineingeschrieben wurde.", kept));
    } else {
      notes.push_back(fmt::format("{} ist keine reguläre Datei ({}) – entfernt.", kept,
                                  kind_words(st.st_mode)));
    }
  }
  return std::unexpected(fmt::format("{}: {}", kept, util::os_failure_text(EEXIST)));
}

// Makes the kept part the program file once its SHA-256 is the manifest's.
std::expected<void, std::string> store_whole_part(int fd, int dir_fd, const std::string& name,
                                                  const std::string& kept) {
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 ||
      ::renameat(dir_fd, name.c_str(), dir_fd, std::string(kProgramFileName).c_str()) != 0) {
    return std::unexpected(fmt::format("{}: {}", kept, util::os_failure_text(errno)));
  }
  ::fsync(dir_fd);
  return {};
}

// Downloads the build into its kept file in the fetch folder, resuming what an earlier run
// kept, and renames it to the program file once its SHA-256 is the manifest's. A kept part
// that is already whole is taken without a request.
std::expected<std::string, std::string> download_build(
    http::Session& session, const std::string& url, int dir_fd, const std::filesystem::path& dir,
    const std::string& sum, const RemoteOptions& options, std::vector<std::string>& notes) {
  const std::string name = kept_download_name(sum);
  const std::string kept = (dir / name).string();
  auto fd = open_part(dir_fd, name, kept, notes);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const auto drop = [&] { ::unlinkat(dir_fd, name.c_str(), 0); };
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(fmt::format("{}: {}", kept, util::os_failure_text(errno)));
  }
  std::uint64_t have = static_cast<std::uint64_t>(st.st_size);
  if (have > options.max_build) {
    // Kept under a larger bound, or not this build's: never resumed.
    if (::ftruncate(fd->get(), 0) != 0) {
      return std::unexpected(fmt::format("{}: {}", kept, util::os_failure_text(errno)));
    }
    have = 0;
  }
  if (have > 0) {
    auto computed = fd_sha256_hex(fd->get());
    if (!computed) return std::unexpected(fmt::format("{}: {}", kept, computed.error()));
    if (*computed == sum) {
      if (auto stored = store_whole_part(fd->get(), dir_fd, name, kept); !stored) {
        return std::unexpected(std::move(stored.error()));
      }
      return fmt::format("Update-Datei war bereits ganz geladen ({}).", fsops::human_size(have));
    }
  }
  const std::uint64_t resumed_at = have;
  std::uint64_t moved = 0;
  Clock::duration took{};
  // A second request only when the first could not use what was kept: from the start, so
  // that every way through it ends in a return.
  for (int request = 0;; ++request) {
    auto piece = fetch_piece(session, url, fd->get(), kept, have, options);
    if (!piece) {
      // Nothing arrived: no empty file is kept.
      if (piece.error().drop_part || (::fstat(fd->get(), &st) == 0 && st.st_size == 0)) drop();
      return std::unexpected(std::move(piece.error().text));
    }
    moved += piece->moved;
    took += piece->took;
    if (piece->start_over && request == 0) {
      if (::ftruncate(fd->get(), 0) != 0) {
        return std::unexpected(fmt::format("{}: {}", kept, util::os_failure_text(errno)));
      }
      have = 0;
      continue;
    }
    auto computed = fd_sha256_hex(fd->get());
    if (!computed) return std::unexpected(fmt::format("{}: {}", kept, computed.error()));
    if (*computed != sum) {
      const bool from_kept = have > 0 && piece->size != piece->moved;
      if (from_kept && request == 0 && ::ftruncate(fd->get(), 0) == 0) {
        // The kept part was not this build's beginning: fetched again whole.
        have = 0;
        continue;
      }
      drop();
      return std::unexpected(
          fmt::format("Prüfsumme stimmt nicht (erwartet {}, war {})", sum, *computed));
    }
    if (auto stored = store_whole_part(fd->get(), dir_fd, name, kept); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    std::string note = fmt::format(
        "Update-Datei geladen: {} in {} s ({})", fsops::human_size(moved),
        std::chrono::duration_cast<std::chrono::seconds>(took).count(), rate_text(moved, took));
    if (resumed_at > 0 && piece->size != piece->moved) {
      note += fmt::format(", fortgesetzt bei {} von {}", fsops::human_size(resumed_at),
                          fsops::human_size(piece->size));
    }
    return note + ".";
  }
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

RemoteOffer fetch_remote_update(std::string_view base, const std::filesystem::path& local_dir,
                                std::string_view current_version, const FolderPolicy& policy,
                                const RemoteOptions& options) {
  RemoteOffer offer;
  const auto fail = [&](std::string why) {
    offer.fetched = std::unexpected(std::move(why));
    return offer;
  };
  if (auto problem = remote_source_problem(base)) return fail(std::move(*problem));
  http::Options road;
  road.ca_file = options.ca_file;
  road.stall_timeout = options.window;
  road.rate_floor = options.floor;
  http::Session session(std::move(road));

  const std::string manifest_url = fmt::format("{}/{}", base, kManifestFileName);
  auto manifest_text = http_get(session, manifest_url, options, kManifestMaxBytes,
                                manifest_too_large_text(util::redact_url_passwords(manifest_url)));
  if (!manifest_text) return fail(manifest_text.error());
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest) return fail(fmt::format("Manifest ungültig: {}", manifest.error()));
  offer.manifest = *manifest;

  // The same rules as the local check: never write through a link or into a foreign folder.
  auto dir = detail::open_folder(local_dir, policy);
  const bool newer = version_is_newer(manifest->version, current_version);
  const std::string_view sum = util::trim(manifest->sha256);
  if (!newer) {
    if (dir && *dir) drop_kept_downloads((*dir)->get(), std::nullopt);
    return offer;
  }
  if (!dir) return fail(dir.error().message);
  if (!*dir) return fail(fmt::format("{}: {}", local_dir.string(), util::os_failure_text(ENOENT)));
  const int dir_fd = (*dir)->get();
  // The sum names the kept download; no build can match one that is not a SHA-256.
  if (!is_sha256_hex(sum)) {
    return fail(fmt::format("Manifest ungültig: „{}“ ist keine SHA-256-Prüfsumme", sum));
  }
  drop_kept_downloads(dir_fd, lower_ascii(sum));
  // The program file first: a manifest that names the new version always has its build.
  auto note = download_build(session, fmt::format("{}/{}", base, kProgramFileName), dir_fd,
                             local_dir, lower_ascii(sum), options, offer.notes);
  if (!note) return fail(std::move(note.error()));
  offer.transfer = std::move(*note);
  if (auto s =
          util::write_file_atomic_at(dir_fd, std::string(kManifestFileName), *manifest_text, 0644);
      !s) {
    return fail(fmt::format("{}: {}", (local_dir / kManifestFileName).string(), s.error()));
  }
  offer.fetched = true;
  return offer;
}

}  // namespace korvendal::update
