#pragma once
// The connection object to the Nextcloud server: its base URL, the HTTP road's session its
// requests share, and the request limit.
//
// One NcClient per operation (a listing, a copy job, a cache fill, one request of the site, one
// window action). It is thread-safe: the threads of that operation share it by reference. All
// calls block the calling thread; the service runs them on its blocking pool or a thread of
// the operation.
//
// Every request takes one permit of the client's semaphore before its first try and gives it
// back as soon as the final response head (or the final error) is in, so bodies are read
// without a permit; in between it follows the road's retry rule (http/retry.hpp), keeping its
// permit during the pauses.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/retry.hpp"
#include "nextcloud/error.hpp"
#include "nextcloud/urls.hpp"

namespace korvendal::nextcloud {

using ClientOptions = http::Options;
using http::BasicAuth;
using http::BodySink;
using http::Header;
using http::HeadHandler;
using http::is_retryable_error;
using http::Request;
using http::Response;
using http::ResponseHead;
using http::status_error;

class NcClient;

// Builds the client: base URL = server_url without trailing "/", max(limit, 1) permits. A
// server URL that parse_server_address refuses fails every request of the client, unsent.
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
  const ClientOptions& options() const { return session_.options(); }

  struct Impl;

 private:
  friend std::expected<std::unique_ptr<NcClient>, NextcloudError> client_new(std::string,
                                                                             std::uint8_t,
                                                                             ClientOptions);
  NcClient(std::string base_url, std::size_t permits, ClientOptions options);

  std::string base_url_;
  http::Session session_;
  std::unique_ptr<Impl> impl_;

  friend Impl& client_impl(NcClient&);
  friend http::Session& client_session(NcClient&);
};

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

}  // namespace korvendal::nextcloud
