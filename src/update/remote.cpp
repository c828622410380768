#include "update/remote.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "http/client.hpp"
#include "update/fetch_folder.hpp"
#include "update/folder.hpp"
#include "update/text.hpp"
#include "util/redact.hpp"
#include "util/unicode.hpp"

namespace korvendal::update {

std::string update_base_url(std::string_view channel, std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  std::string base(address);
  if (channel == "test") base += "/test";
  return base;
}

std::optional<std::string> remote_source_problem(std::string_view base) {
  constexpr std::string_view kScheme = "https://";
  if (base.size() > kScheme.size() &&
      equal_ignore_ascii_case(base.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  return fmt::format(
      "Update-Quelle {} abgelehnt: nur https:// mit geprüftem Zertifikat ist erlaubt.",
      util::redact_url_passwords(base));
}

namespace {

// The value of a Content-Length header, when it is a plain number.
std::optional<std::uint64_t> announced_length(const http::ResponseHead& head) {
  const auto value = head.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// GET `url`; with `limit` a larger body fails with `too_large_text` as it arrives (a length
// announced beyond it before the body comes), so that nothing larger is held.
std::expected<std::string, std::string> http_get(http::Session& session, const std::string& url,
                                                 const RemoteOptions& options,
                                                 std::size_t limit = std::string::npos,
                                                 std::string_view too_large_text = {}) {
  const std::string shown = util::redact_url_passwords(url);
  auto time_left = options.fetch_time_limit;
  if (options.deadline) {
    time_left = std::min(time_left, std::chrono::ceil<std::chrono::milliseconds>(
                                        *options.deadline - std::chrono::steady_clock::now()));
  }
  if (time_left <= std::chrono::milliseconds::zero()) {
    return std::unexpected(
        fmt::format("Zeitlimit des Update-Laufs erreicht – {} wird nicht mehr abgerufen", shown));
  }
  http::Request request;
  request.url = url;
  request.schemes = http::Schemes::HttpsOnly;
  request.time_limit = time_left;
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

std::expected<void, std::string> store(int dir_fd, const std::filesystem::path& dir,
                                       std::string_view name, std::string_view content) {
  const std::string tmp = partial_file_name(name, ::getpid());
  ::unlinkat(dir_fd, tmp.c_str(), 0);
  detail::Fd fd(
      ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  auto failed = [&](std::string cause) -> std::expected<void, std::string> {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(fmt::format("{}: {}", (dir / std::string(name)).string(), cause));
  };
  if (!fd) return failed(detail::errno_text(errno));
  if (auto w = detail::write_all(fd.get(), content); !w) return failed(w.error());
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    return failed(detail::errno_text(errno));
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, std::string(name).c_str()) != 0) {
    return failed(detail::errno_text(errno));
  }
  ::fsync(dir_fd);
  return {};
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
  http::Session session(std::move(road));

  const std::string manifest_url = fmt::format("{}/{}", base, kManifestFileName);
  auto manifest_text = http_get(session, manifest_url, options, kManifestMaxBytes,
                                manifest_too_large_text(util::redact_url_passwords(manifest_url)));
  if (!manifest_text) return fail(manifest_text.error());
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest) return fail(fmt::format("Manifest ungültig: {}", manifest.error()));
  offer.manifest = *manifest;
  if (!version_is_newer(manifest->version, current_version)) return offer;

  auto program = http_get(session, fmt::format("{}/{}", base, kProgramFileName), options);
  if (!program) return fail(program.error());
  const std::string computed = sha256_hex(*program);
  if (!checksum_matches(manifest->sha256, computed)) {
    return fail(fmt::format("Prüfsumme stimmt nicht (erwartet {}, war {})",
                            util::trim(manifest->sha256), computed));
  }

  // The same rules as the local check: never write through a link or into a foreign folder.
  auto dir = detail::open_folder(local_dir, policy);
  if (!dir) return fail(dir.error().message);
  if (!*dir) return fail(fmt::format("{}: {}", local_dir.string(), detail::errno_text(ENOENT)));
  const int dir_fd = (*dir)->get();
  // The program file first: a manifest that names the new version always has its build.
  if (auto s = store(dir_fd, local_dir, kProgramFileName, *program); !s) return fail(s.error());
  if (auto s = store(dir_fd, local_dir, kManifestFileName, *manifest_text); !s) {
    return fail(s.error());
  }
  offer.fetched = true;
  return offer;
}

}  // namespace korvendal::update
