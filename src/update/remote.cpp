#include "update/remote.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/core.h>

#include "update/fetch_folder.hpp"
#include "update/folder.hpp"
#include "update/text.hpp"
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

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

// The body as it arrives; past `limit` the transfer is stopped, so that nothing larger is held.
struct Body {
  std::string bytes;
  std::size_t limit = std::string::npos;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t len = size * n;
  if (len > body->limit - body->bytes.size()) {
    body->too_large = true;
    return 0;  // less than given: the library ends the transfer
  }
  body->bytes.append(data, len);
  return len;
}

// GET `url`; with `limit` a larger body fails with `too_large_text`.
std::expected<std::string, std::string> http_get(CURL* curl, const std::string& url,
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
  Body body;
  body.limit = limit;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));
  // A length announced beyond the limit is refused before the body comes.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(limit == std::string::npos ? 0 : limit));
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) {
    return std::unexpected(
        fmt::format("{} bei {}", util::http_status_text(static_cast<int>(status)), shown));
  }
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(std::string(too_large_text));
  }
  if (rc != CURLE_OK) {
    std::string words = util::transfer_failure_text(rc);
    if (util::transfer_kind(rc) == util::Transfer::Certificate) {
      long verify = 0;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
      words = util::certificate_refusal_text(verify);
    }
    return std::unexpected(fmt::format("{} bei {}", words, shown));
  }
  return std::move(body.bytes);
}

// A client with the library's defaults, plus what keeps a run from hanging or leaving HTTPS:
// no redirect to plain HTTP, and the peer's certificate and name always verified.
std::expected<Curl, std::string> make_client(const RemoteOptions& options) {
  Curl curl(curl_easy_init());
  if (!curl) return std::unexpected("HTTP-Client konnte nicht angelegt werden");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  return curl;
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
  auto curl = make_client(options);
  if (!curl) return fail(curl.error());

  const std::string manifest_url = fmt::format("{}/{}", base, kManifestFileName);
  auto manifest_text = http_get(curl->get(), manifest_url, options, kManifestMaxBytes,
                                manifest_too_large_text(util::redact_url_passwords(manifest_url)));
  if (!manifest_text) return fail(manifest_text.error());
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest) return fail(fmt::format("Manifest ungültig: {}", manifest.error()));
  offer.manifest = *manifest;
  if (!version_is_newer(manifest->version, current_version)) return offer;

  auto program = http_get(curl->get(), fmt::format("{}/{}", base, kProgramFileName), options);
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
