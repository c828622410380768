#pragma once
// The connection object to the Nextcloud server and the one retry rule every request follows.
//
// One NcClient per operation (a listing, a copy job, a cache fill, one request of the site, one
// window action). It is thread-safe: the threads of that operation share it by reference. All
// calls block the calling thread; the service runs them on its blocking pool or a thread of
// the operation.
//
// Retry rule (send_with_retry): one permit of the client's semaphore is taken before the first
// try and given back as soon as the final response head (or the final error) is in, so bodies
// are read without a permit. Transport errors (time-out, connect, send) and the statuses 429,
// 502, 503 and 504 share one counter: at most 5 tries, pauses 0.5/1/2/4 s, or for the four
// statuses the server's retry-after in whole seconds (capped at 300 s).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nextcloud/error.hpp"

namespace korvendal::nextcloud {

struct ClientOptions {
  // A connection (name resolution, TCP and TLS set-up) that takes longer fails as a time-out.
  std::chrono::milliseconds connect_timeout{30'000};
  // A request during which no byte moves for this long fails as a time-out.
  std::chrono::milliseconds stall_timeout{60'000};
  // Upper bound of a server-given retry-after pause.
  std::chrono::seconds retry_after_cap{300};
  // The pause between tries; default: sleeping the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The clock of the stall limit; default: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
  // PEM file of trusted certificates in place of the system store (tests with their own CA).
  std::optional<std::string> ca_file;
};

struct Header {
  std::string name;
  std::string value;
};

struct BasicAuth {
  std::string username;
  std::string password;
};

// One request, built anew for every try from these fields. Every request carries the
// User-Agent "Korvendal"; curl adds no other header of its own besides Host and Accept.
struct Request {
  std::string method = "GET";  // GET, PUT, DELETE, PROPFIND, MKCOL, POST, …
  std::string url;
  std::vector<Header> headers;
  std::optional<BasicAuth> auth;
  // The body (PUT: sent as is, without Content-Type unless given in `headers`). Absent: none.
  std::optional<std::string> body;
};

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // in arrival order, names as sent
  std::string url;              // the URL that answered (after redirects)

  // The first header of that name (case-insensitive), its value trimmed.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
};

// Receives the body piece by piece; returning false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;
// Called once with the final response head (the permit is back by then); returns the sink for
// the body, or an empty function to leave the body unread.
using HeadHandler = std::function<BodySink(const ResponseHead&)>;

class NcClient;

// Builds the client: base URL = server_url without trailing "/", max(limit, 1) permits.
std::expected<std::unique_ptr<NcClient>, NextcloudError> client_new(std::string server_url,
                                                                    std::uint8_t concurrency_limit,
                                                                    ClientOptions options = {});

class NcClient {
 public:
  ~NcClient();
  NcClient(const NcClient&) = delete;
  NcClient& operator=(const NcClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  std::size_t permits() const;
  const ClientOptions& options() const { return options_; }

  struct Impl;

 private:
  friend std::expected<std::unique_ptr<NcClient>, NextcloudError> client_new(std::string,
                                                                             std::uint8_t,
                                                                             ClientOptions);
  NcClient(std::string base_url, std::size_t permits, ClientOptions options);

  std::string base_url_;
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;

  friend Impl& client_impl(NcClient&);
};

// Percent-encoding of user names and paths: A–Z a–z 0–9 - . _ ~ / stay, every other byte
// becomes %XX (upper-case hex).
std::string encode_path(std::string_view text);

// "{base}/remote.php/dav/files/{user}/{path}", user and path encoded, leading "/" of the path
// removed.
std::string webdav_url(std::string_view base_url, std::string_view username, std::string_view path);
std::string webdav_url(const NcClient& client, std::string_view username, std::string_view path);

// Sends under a permit and the retry rule and reads the final response's body into memory.
// The status is not judged here (see status_error).
std::expected<Response, HttpError> send_with_retry(NcClient& client, const Request& request);
// The same with the body handed to the sink that `on_head` returns.
std::expected<ResponseHead, HttpError> send_with_retry(NcClient& client, const Request& request,
                                                       const HeadHandler& on_head);

// One try, without a permit and without retries (the Login Flow polls).
std::expected<Response, HttpError> send_once(NcClient& client, const Request& request);
std::expected<ResponseHead, HttpError> send_once(NcClient& client, const Request& request,
                                                 const HeadHandler& on_head);

// A Status error for a final status of 400 or more, else nothing.
std::optional<HttpError> status_error(const ResponseHead& head);

// True for a time-out, a failure to connect or a failure while sending (before the head).
bool is_retryable_error(const HttpError& error);
// min(500 ms × 2^min(n, 6), 30 s).
std::chrono::milliseconds retry_backoff(std::uint32_t n);
// The whole seconds of a retry-after header ("3", " +3 "), uncapped; nothing when absent or not
// such a number (a date, "3.5", "-3", an overflow).
std::optional<std::uint64_t> retry_after(const ResponseHead& head);
// True for 429, 502, 503 and 504.
bool is_retry_status(int status);

}  // namespace korvendal::nextcloud
