// The HTTPS server of the site: TLS, HTTP/1.1 with keep-alive, the request body
// limit, and the hand-over to the router. The only translation unit with Beast.
#include "httpd/server.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "httpd/async.hpp"
#include "httpd/listener.hpp"
#include "httpd/pages.hpp"
#include "httpd/router.hpp"
#include "util/asio_error.hpp"
#include "util/connection_slots.hpp"

namespace korvendal::httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

using util::error_text;

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(60);

std::string ssl_error_text(const boost::system::system_error& e) {
  return fmt::format("TLS-Konfiguration: {}", e.code().message());
}

using Stream = ssl::stream<beast::tcp_stream>;

// TLS 1.2 only with forward-secret AEAD suites; TLS 1.3 suites all are.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

// The answer to a request head that the parser refused, where one is owed.
std::optional<Response> refusal_for(const boost::system::error_code& ec) {
  if (ec.category() != beast::http::make_error_code(http::error::bad_target).category()) {
    return std::nullopt;
  }
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::stale_parser:
    case http::error::short_read:
      return std::nullopt;  // cut off: no request to answer
    case http::error::header_limit:
      return error_page(431, "Kopfzeilen zu groß.");
    default:
      return error_page(400, "Ungültige Anfrage.");
  }
}

// Beast decodes "chunked" only; any other coding, alone or in a list, is not understood.
bool unknown_transfer_coding(const http::request_parser<http::string_body>& parser) {
  const auto& head = parser.get();
  auto it = head.find(http::field::transfer_encoding);
  if (it == head.end()) return false;
  std::string_view v = it->value();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return !beast::iequals(v, "chunked") || head.count(http::field::transfer_encoding) > 1;
}

// One accepted connection: its stream, its slot, and what the handlers may tell it.
class Connection final : public ConnectionLink {
 public:
  Connection(std::shared_ptr<Stream> stream, std::string remote)
      : stream(std::move(stream)),
        remote(std::move(remote)),
        fd_(beast::get_lowest_layer(*this->stream).socket().native_handle()) {}

  // The connection counts busy while its request is worked on, not while it only waits.
  // On the connection's strand, as is `working`.
  void waiting(bool yes) override {
    waiting_ = yes;
    update_slot();
  }
  void working(bool yes) {
    working_ = yes;
    update_slot();
  }
  void known_credentials() override {
    if (slot) slot->known();
  }

  bool open() const override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // A client that hung up or reset the connection is gone too, whatever it left unread.
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return true;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
  }

  void on_close(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        close_watch_ = std::move(fn);
        return;
      }
    }
    if (fn) fn();
  }

  // Eviction, from any thread: from now on the connection counts as closed.
  void mark_closed() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Eviction, on the connection's strand: the socket is closed and a waiting request told.
  void close() {
    std::function<void()> watch;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      watch = std::move(close_watch_);
    }
    beast::get_lowest_layer(*stream).close();
    if (watch) watch();
  }

  const std::shared_ptr<Stream> stream;
  const std::string remote;
  std::unique_ptr<util::ConnectionSlots::Slot> slot;  // touched on the connection's strand only

 private:
  void update_slot() {
    if (!slot) return;
    slot->busy(working_ && !waiting_);
    slot->waiting(waiting_);
  }
  // Polled while the socket may still be open; once `closed_` is set it is never polled again.
  const int fd_;
  bool working_ = false;
  bool waiting_ = false;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::function<void()> close_watch_;
};

// Bodies read before any credentials were checked share one small allowance.
class OpenBodies : public std::enable_shared_from_this<OpenBodies> {
 public:
  // Gives its bytes back when it ends.
  class Share {
   public:
    Share(std::shared_ptr<OpenBodies> owner, std::size_t bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}
    Share(Share&& other) noexcept
        : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        give_back();
        owner_ = std::move(other.owner_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Share() { give_back(); }

   private:
    void give_back() {
      if (owner_) owner_->left_.fetch_add(bytes_);
      owner_.reset();
    }
    std::shared_ptr<OpenBodies> owner_;
    std::size_t bytes_;
  };

  static std::shared_ptr<OpenBodies> create(std::size_t total) {
    return std::shared_ptr<OpenBodies>(new OpenBodies(total));
  }
  std::optional<Share> take(std::size_t bytes) {
    std::size_t left = left_.load();
    do {
      if (left < bytes) return std::nullopt;
    } while (!left_.compare_exchange_weak(left, left - bytes));
    return Share(shared_from_this(), bytes);
  }

 private:
  explicit OpenBodies(std::size_t total) : left_(total) {}
  std::atomic<std::size_t> left_;
};

// The request as far as its head tells; the body comes later.
Request head_request(const http::request_header<>& in,
                     const std::shared_ptr<Connection>& connection) {
  Request r;
  r.remote = connection->remote;
  r.connection = connection;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  for (const auto& field : in) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return r;
}

http::response<http::string_body> to_beast(Response&& in, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(in.status), version};
  for (auto& [name, value] : in.headers) out.insert(name, value);
  out.body() = std::move(in.body);
  // No page of the site may be framed by another (clickjacking).
  out.set("X-Frame-Options", "DENY");
  out.set("Content-Security-Policy", "frame-ancestors 'none'");
  // Every answer is read as the type it names, never guessed from its bytes.
  out.set("X-Content-Type-Options", "nosniff");
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

Task<void> write_response(Stream& stream, Response response, unsigned version, bool keep_alive) {
  auto out = to_beast(std::move(response), version, keep_alive);
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  co_await http::async_write(stream, out, asio::use_awaitable);
}

using Parser = http::request_parser<http::string_body>;

// After refusing a body, read and drop what the client still sends for a while, so
// that closing the connection does not reset it before the answer was read.
Task<void> drain(Stream& stream) {
  constexpr std::size_t kMaxDrain = 16u << 20;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  std::array<char, 4096> scratch;
  std::size_t total = 0;
  while (total < kMaxDrain) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

// Reads a body that no handler takes and keeps none of it.
Task<boost::system::error_code> skip_body(Stream& stream, beast::flat_buffer& buffer,
                                          Parser& head) {
  http::request_parser<http::buffer_body> parser(std::move(head));
  std::array<char, 4096> scratch;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

// A first-run password is read before any credentials: its body takes a share of the
// allowance for such bodies, or the request is refused.
std::optional<Response> take_open_share(Parser& parser, const ServerConfig& limits,
                                        OpenBodies& allowance,
                                        std::optional<OpenBodies::Share>& share) {
  const auto length = parser.content_length();  // none: chunked
  if (length && *length > limits.open_body_limit) {
    return error_page(413, "Anfrage zu groß.");
  }
  share = allowance.take(length ? static_cast<std::size_t>(*length) : limits.open_body_limit);
  if (!share) return error_page(503, "Zu viele gleichzeitige Anfragen.");
  parser.body_limit(limits.open_body_limit);  // a chunked body is counted as it comes
  return std::nullopt;
}

// Each connection reads through a buffer of this size at most: a request head fits (the
// parser refuses heads over 8 KiB), a body passes through in pieces.
constexpr std::size_t kReadBuffer = 16u << 10;

// Answers a request whose rest stays unread, then reads what the client still sends so that
// it sees the answer; the connection ends after it.
Task<void> refuse(Stream& stream, Response answer, unsigned version) {
  co_await write_response(stream, std::move(answer), version, false);
  co_await drain(stream);
}

// The answer to a head or body that could not be read, where it has one.
std::optional<Response> read_refusal(const boost::system::error_code& ec) {
  // The parser refuses a Content-Length over the limit when the header is complete.
  if (ec == http::error::body_limit) return error_page(413, "Anfrage zu groß.");
  return refusal_for(ec);
}

// Until a request begins the connection is idle for at most `idle`; false when none begins.
Task<bool> await_request(Stream& stream, beast::flat_buffer& buffer,
                         std::chrono::milliseconds idle) {
  if (buffer.size() != 0) co_return true;
  beast::get_lowest_layer(stream).expires_after(idle);
  auto [ec, n] =
      co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// What the head alone decides before a body is read: no body is kept for a request that is
// refused, nor before its credentials have passed. A body read without credentials takes
// its `share` of the allowance.
Task<BodyPlan> plan_body(const Router& router, Request& request, Parser& parser,
                         const ServerConfig& limits, OpenBodies& open_bodies,
                         std::optional<OpenBodies::Share>& share) {
  BodyPlan plan = co_await router.before_body(request);
  if (!plan.answer && plan.use == BodyUse::FirstRun) {
    plan.answer = take_open_share(parser, limits, open_bodies, share);
  }
  co_return plan;
}

// Reads the body as its use says: into the request, or past it when no handler takes it.
Task<boost::system::error_code> read_body(Stream& stream, beast::flat_buffer& buffer,
                                          Parser& parser, unsigned version, BodyUse use,
                                          bool has_body, const ServerConfig& limits,
                                          Request& request) {
  auto& lowest = beast::get_lowest_layer(stream);
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, version};
    lowest.expires_after(kWriteTimeout);
    co_await http::async_write(stream, cont, asio::use_awaitable);
  }
  lowest.expires_after(limits.body_timeout);
  if (has_body && use == BodyUse::None) co_return co_await skip_body(stream, buffer, parser);
  auto [ec, n] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (!ec) request.body = std::move(parser.get().body());
  co_return ec;
}

// The handler's answer to a whole request; a handler that throws gets a 500.
Task<Response> handled(const Router& router, Request request) {
  try {
    co_return co_await router.handle(std::move(request));
  } catch (const std::exception&) {
  }
  co_return error_page(500, "Interner Fehler.");
}

Task<void> session(std::shared_ptr<Connection> connection, std::shared_ptr<const Router> router,
                   std::shared_ptr<OpenBodies> open_bodies, ServerConfig limits) {
  Stream& stream = *connection->stream;
  auto& lowest = beast::get_lowest_layer(stream);
  try {
    lowest.expires_after(limits.handshake_timeout);
    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);

    beast::flat_buffer buffer(kReadBuffer);
    bool first = true;
    for (;;) {
      // From a request's first byte on, its head has to arrive within the head time-out.
      if (!co_await await_request(stream, buffer,
                                  first ? limits.head_timeout : limits.idle_timeout)) {
        break;
      }
      first = false;
      Parser parser;
      parser.body_limit(limits.body_limit);
      lowest.expires_after(limits.head_timeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
      (void)n;
      const auto& head = parser.get();
      const unsigned version = head.version() ? head.version() : 11;
      if (ec) {
        // A malformed head gets its answer where there is one; then the connection ends.
        if (auto refusal = read_refusal(ec)) co_await refuse(stream, std::move(*refusal), version);
        break;
      }
      if (unknown_transfer_coding(parser)) {
        co_await refuse(stream, error_page(501, "Transfer-Encoding nicht unterstützt."), version);
        break;
      }

      Request request = head_request(head, connection);
      const bool keep_alive = head.keep_alive();
      const bool has_body = !parser.is_done();
      BodyUse use = BodyUse::None;
      std::optional<OpenBodies::Share> share;
      if (has_body) {
        BodyPlan plan = co_await plan_body(*router, request, parser, limits, *open_bodies, share);
        if (plan.answer) {
          // The body stays unread, so the connection cannot carry another request.
          co_await refuse(stream, std::move(*plan.answer), version);
          break;
        }
        use = plan.use;
      }
      ec = co_await read_body(stream, buffer, parser, version, use, has_body, limits, request);
      if (ec) {
        if (auto refusal = read_refusal(ec)) co_await refuse(stream, std::move(*refusal), version);
        break;
      }

      // The whole request is read: from here the connection is busy until it is answered.
      connection->working(true);
      Response response = co_await handled(*router, std::move(request));
      share.reset();
      co_await write_response(stream, std::move(response), version, keep_alive);
      if (!keep_alive) break;
      connection->working(false);
    }
    lowest.expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  } catch (const std::exception&) {
    // A broken connection ends only itself.
  }
  connection->slot.reset();
}

using TlsContext = std::shared_ptr<ssl::context>;

// Parses the PEM texts into the site's TLS settings.
std::expected<TlsContext, std::string> make_tls_context(const std::string& cert_pem,
                                                        const std::string& key_pem) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::single_dh_use |
                     ssl::context::no_compression);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
      return std::unexpected(std::string("TLS-Konfiguration: Protokoll oder Verfahren"));
    }
    ctx->use_certificate_chain(asio::buffer(cert_pem));
    ctx->use_private_key(asio::buffer(key_pem), ssl::context::pem);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return std::unexpected(ssl_error_text(e));
  }
}

}  // namespace

std::expected<Acceptor, boost::system::error_code> listen_on(const asio::any_io_executor& executor,
                                                             const asio::ip::address_v4& address,
                                                             std::uint16_t port) {
  boost::system::error_code ec;
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  const tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

struct Serving {
  TlsContext tls;
  std::shared_ptr<const Router> router;
  std::shared_ptr<util::ConnectionSlots> slots;
  std::shared_ptr<OpenBodies> open_bodies;
  ServerConfig limits;  // without the key
};

namespace {

Serving make_serving(const ServerConfig& config, TlsContext tls,
                     const std::shared_ptr<WebState>& state) {
  Serving s;
  s.tls = std::move(tls);
  s.router = std::make_shared<const Router>(build_router(state));
  s.limits = config;
  s.limits.cert_pem.clear();
  s.limits.key_pem.clear();
  s.slots = util::ConnectionSlots::create(config.max_connections, config.max_per_address,
                                          config.max_new_per_address);
  s.open_bodies = OpenBodies::create(config.open_bodies_total);
  return s;
}

}  // namespace

std::expected<SharedServing, std::string> make_site_serving(
    const ServerConfig& config, const std::shared_ptr<WebState>& state) {
  auto tls = make_tls_context(config.cert_pem, config.key_pem);
  if (!tls) return std::unexpected(std::move(tls.error()));
  return std::make_shared<const Serving>(make_serving(config, std::move(*tls), state));
}

Task<std::string> accept_loop(Acceptor acceptor, SharedServing serving, asio::any_io_executor io) {
  for (;;) {
    auto [aec, socket] =
        co_await acceptor->async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (aec == asio::error::operation_aborted || !acceptor->is_open()) {
      co_return error_text(aec);
    }
    if (aec) {
      // Out of descriptors and the like: give the system a moment, keep serving.
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone
    auto strand = socket.get_executor();
    auto connection = std::make_shared<Connection>(
        std::make_shared<Stream>(beast::tcp_stream(std::move(socket)), *serving->tls),
        peer.address().to_string());
    // An evicted connection is closed on its own strand; a check it waits for is skipped.
    auto slot = serving->slots->admit(connection->remote,
                                      [weak = std::weak_ptr<Connection>(connection), strand] {
                                        if (auto c = weak.lock()) c->mark_closed();
                                        asio::post(strand, [weak] {
                                          if (auto c = weak.lock()) c->close();
                                        });
                                      });
    if (!slot) continue;  // every slot of that address, or of the site, is working
    connection->slot = std::move(slot);
    asio::co_spawn(
        strand,
        session(std::move(connection), serving->router, serving->open_bodies, serving->limits),
        asio::detached);
  }
}

}  // namespace korvendal::httpd
