/*
 * Sends requests for one Nextcloud server and limits how many run at a time. The public send
 * functions all lead to `run`, which either sends once without a permit or takes a permit from the
 * client's semaphore and sends under the retry rule. The overloads without a head handler collect
 * the body in memory on the way. The semaphore belongs to the client, so the limit holds across
 * threads sharing that client but not between two clients.
 */
#include "nextcloud/client.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace korvendal::nextcloud {

namespace {

// A counting semaphore whose size is set at run time. `free_` is read and changed only under the
// mutex.
class Semaphore {
 public:
  explicit Semaphore(std::size_t n) : free_(n) {}
  void acquire() {
    std::unique_lock lock(mutex_);
    // The condition is checked again after each wake-up, so a spurious one, or a permit taken by
    // another thread first, only leads to more waiting.
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    // One permit came back, so waking one waiter is enough.
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t free_;
};

// One taken permit; given back at most once.
class Permit {
 public:
  Permit() = default;
  // Must not be called while a permit is held: the pointer would be overwritten and only one of
  // the two permits given back. It is set after the wait, so that an exception there leaves
  // nothing to release.
  void acquire(Semaphore& s) {
    s.acquire();
    sem_ = &s;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  void release() {
    // Clearing the pointer first makes a second call do nothing, which the destructor relies on
    // after an early release.
    if (sem_) std::exchange(sem_, nullptr)->release();
  }

 private:
  Semaphore* sem_ = nullptr;
};

}  // namespace

struct NcClient::Impl {
  explicit Impl(std::size_t n) : permits(n), semaphore(n) {}
  // The configured size, kept apart because the semaphore's own count changes with each request.
  std::size_t permits;
  Semaphore semaphore;
  // Why the configured server address cannot be sent to; every request fails with it.
  std::optional<HttpError> address_error;
};

NcClient::Impl& client_impl(NcClient& c) {
  return *c.impl_;
}

http::Session& client_session(NcClient& c) {
  return c.session_;
}

NcClient::NcClient(std::string base_url, std::size_t permits, ClientOptions options)
    : base_url_(std::move(base_url)),
      session_(std::move(options)),
      impl_(std::make_unique<Impl>(permits)) {}

// Defined here because destroying the unique_ptr needs the complete `Impl`.
NcClient::~NcClient() = default;

std::size_t NcClient::permits() const {
  return impl_->permits;
}

std::expected<std::unique_ptr<NcClient>, NextcloudError> client_new(std::string server_url,
                                                                    std::uint8_t concurrency_limit,
                                                                    ClientOptions options) {
  // A limit of 0 becomes 1; with no permits the first governed request would wait for ever.
  const std::size_t permits = std::max<std::size_t>(concurrency_limit, 1);
  std::unique_ptr<NcClient> client(
      new NcClient(std::string(server_base(server_url)), permits, std::move(options)));
  // An unusable address does not stop the client from being made. The error is stored and comes
  // back from each send, in the same form as other HTTP errors.
  if (!parse_server_address(server_url)) {
    HttpError e;
    e.kind = HttpError::Kind::Builder;
    e.failure = http::Failure::BadAddress;
    client->impl_->address_error = std::move(e);
  }
  return client;
}

std::string webdav_url(const NcClient& client, std::string_view username, std::string_view path) {
  return webdav_url(client.base_url(), username, path);
}

namespace {

std::expected<ResponseHead, HttpError> run(NcClient& client, const Request& request,
                                           const HeadHandler& on_head, bool governed) {
  auto& impl = client_impl(client);
  // Checked before a permit is taken, so a bad address fails at once instead of queueing.
  if (impl.address_error) return std::unexpected(*impl.address_error);
  Permit permit;
  // Requests sent once go out even when all permits are taken.
  if (!governed) return http::send(client_session(client), request, on_head, http::Tries::Once);
  permit.acquire(impl.semaphore);
  // The permit goes back with the final head, before the body is read.
  const HeadHandler released = [&](const ResponseHead& head) -> BodySink {
    // Released before the caller's handler runs, so with a limit of 1 that handler does not hold
    // the only permit. If no head arrives, the destructor returns it.
    permit.release();
    return on_head ? on_head(head) : BodySink{};
  };
  return http::send(client_session(client), request, released, http::Tries::UnderRetryRule);
}

std::expected<Response, HttpError> run_to_memory(NcClient& client, const Request& request,
                                                 bool governed) {
  Response response;
  // The sink fills `response.body` during the call, so `response` has to outlive it. On an error
  // the part received so far is dropped with it.
  auto head = run(client, request, http::body_into(response.body), governed);
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

}  // namespace

std::expected<Response, HttpError> send_with_retry(NcClient& client, const Request& request) {
  return run_to_memory(client, request, true);
}

std::expected<ResponseHead, HttpError> send_with_retry(NcClient& client, const Request& request,
                                                       const HeadHandler& on_head) {
  return run(client, request, on_head, true);
}

std::expected<Response, HttpError> send_once(NcClient& client, const Request& request) {
  return run_to_memory(client, request, false);
}

std::expected<ResponseHead, HttpError> send_once(NcClient& client, const Request& request,
                                                 const HeadHandler& on_head) {
  return run(client, request, on_head, false);
}

}  // namespace korvendal::nextcloud
