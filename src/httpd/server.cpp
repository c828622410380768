// The HTTPS server of the site: TLS, HTTP/1.1 with keep-alive, the request body
// limit, and the hand-over to the router. The only translation unit with Beast.
#include "httpd/server.hpp"

#include <openssl/ssl.h>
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
#include <cstdio>
#include <exception>
#include <optional>

#include "httpd/async.hpp"
#include "httpd/firewall.hpp"
#include "httpd/router.hpp"
#include "util/connection_slots.hpp"
#include "util/process.hpp"

namespace korvendal::httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(60);

// "{message} (os error {n})" for operating-system errors, the library's text otherwise.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::asio::error::get_system_category()) {
    return util::os_error_text(ec.value());
  }
  return ec.message();
}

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
      return Response::text(431, "Kopfzeilen zu groß.");
    default:
      return Response::text(400, "Ungültige Anfrage.");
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
      : stream(std::move(stream)), remote(std::move(remote)) {}
  void waiting(bool yes) override {
    if (slot) slot->busy(!yes);
  }
  bool open() const override { return !closed.load(); }

  const std::shared_ptr<Stream> stream;
  const std::string remote;
  std::unique_ptr<util::ConnectionSlots::Slot> slot;  // touched on the connection's strand only
  std::atomic<bool> closed{false};
};

Request to_request(http::request<http::string_body>&& in,
                   const std::shared_ptr<Connection>& connection) {
  Request r;
  r.remote = connection->remote;
  r.connection = connection;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  for (const auto& field : in) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(in.body());
  return r;
}

http::response<http::string_body> to_beast(Response&& in, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(in.status), version};
  for (auto& [name, value] : in.headers) out.insert(name, value);
  out.body() = std::move(in.body);
  // No page of the site may be framed by another (clickjacking).
  out.set("X-Frame-Options", "DENY");
  out.set("Content-Security-Policy", "frame-ancestors 'none'");
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

Task<void> write_response(Stream& stream, Response response, unsigned version, bool keep_alive) {
  auto out = to_beast(std::move(response), version, keep_alive);
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  co_await http::async_write(stream, out, asio::use_awaitable);
}

// After refusing a body, read and drop what the client still sends for a while, so
// that closing the connection does not reset it before the answer was read.
Task<void> drain(Stream& stream) {
  constexpr std::size_t kMaxDrain = 16u << 20;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (total < kMaxDrain) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

Task<void> session(std::shared_ptr<Connection> connection, std::shared_ptr<const Router> router,
                   ServerConfig limits) {
  Stream& stream = *connection->stream;
  auto& lowest = beast::get_lowest_layer(stream);
  try {
    lowest.expires_after(limits.handshake_timeout);
    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);

    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      // Until a request begins the connection is idle; from its first byte on, its head
      // has to arrive within the head time-out.
      if (buffer.size() == 0) {
        lowest.expires_after(first ? limits.head_timeout : limits.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        buffer.commit(n);
      }
      first = false;
      http::request_parser<http::string_body> parser;
      parser.body_limit(limits.body_limit);
      lowest.expires_after(limits.head_timeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
      (void)n;
      const auto& head = parser.get();
      const unsigned version = head.version() ? head.version() : 11;
      // The parser refuses a Content-Length over the limit when the header is complete.
      if (ec == http::error::body_limit) {
        co_await write_response(stream, Response::text(413, "Anfrage zu groß."), version, false);
        co_await drain(stream);
        break;
      }
      if (ec) {
        // A malformed head gets its answer where there is one; then the connection ends.
        if (auto refusal = refusal_for(ec)) {
          co_await write_response(stream, std::move(*refusal), version, false);
          co_await drain(stream);
        }
        break;
      }
      if (unknown_transfer_coding(parser)) {
        co_await write_response(stream, Response::text(501, "Transfer-Encoding nicht unterstützt."),
                                version, false);
        co_await drain(stream);
        break;
      }
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        lowest.expires_after(kWriteTimeout);
        co_await http::async_write(stream, cont, asio::use_awaitable);
      }
      lowest.expires_after(limits.body_timeout);
      std::tie(ec, n) =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::body_limit) {
        co_await write_response(stream, Response::text(413, "Anfrage zu groß."), version, false);
        co_await drain(stream);
        break;
      }
      if (ec) {
        if (auto refusal = refusal_for(ec)) {
          co_await write_response(stream, std::move(*refusal), version, false);
          co_await drain(stream);
        }
        break;
      }

      // The whole request is read: from here the connection is busy until it is answered.
      connection->slot->busy(true);
      auto message = parser.release();
      const bool keep_alive = message.keep_alive();
      Response response;
      try {
        response = co_await router->handle(to_request(std::move(message), connection));
      } catch (const std::exception&) {
        response = Response::text(500, "Interner Fehler.");
      }
      co_await write_response(stream, std::move(response), version, keep_alive);
      if (!keep_alive) break;
      connection->slot->busy(false);
    }
    lowest.expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  } catch (const std::exception&) {
    // A broken connection ends only itself.
  }
  connection->slot.reset();
}

Task<void> serve(ServerConfig config, std::shared_ptr<WebState> state,
                 std::function<void(std::uint16_t)> on_listening,
                 std::function<void(std::string)> on_end) {
  std::string reason;
  try {
    auto executor = co_await asio::this_coro::executor;

    // TLS set-up: parses the PEM texts (blocking work, off the request threads).
    auto make_context = [&config]() -> std::expected<std::shared_ptr<ssl::context>, std::string> {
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
        ctx->use_certificate_chain(asio::buffer(config.cert_pem));
        ctx->use_private_key(asio::buffer(config.key_pem), ssl::context::pem);
        return ctx;
      } catch (const boost::system::system_error& e) {
        return std::unexpected(ssl_error_text(e));
      }
    };
    auto context = co_await run_blocking(*state, std::move(make_context));
    if (!context) {
      if (on_end) on_end(context.error());
      co_return;
    }

    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(config.address, ec);
    if (ec) {
      if (on_end) on_end(fmt::format("ungültige Adresse {}", config.address));
      co_return;
    }
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(address, config.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (on_end) on_end(error_text(ec));
      co_return;
    }
    if (on_listening) on_listening(acceptor.local_endpoint().port());

    auto router = std::make_shared<const Router>(build_router(state));
    // What each session needs of the configuration (not the key).
    ServerConfig limits = config;
    limits.cert_pem.clear();
    limits.key_pem.clear();
    auto slots = util::ConnectionSlots::create(config.max_connections, config.max_per_address);
    for (;;) {
      auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(executor),
                                                          asio::as_tuple(asio::use_awaitable));
      if (aec == asio::error::operation_aborted) {
        reason = error_text(aec);
        break;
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
          std::make_shared<Stream>(beast::tcp_stream(std::move(socket)), **context),
          peer.address().to_string());
      // An evicted connection is closed on its own strand; a check it waits for is skipped.
      auto slot =
          slots->admit(connection->remote, [weak = std::weak_ptr<Connection>(connection), strand] {
            if (auto c = weak.lock()) c->closed = true;
            asio::post(strand, [weak] {
              if (auto c = weak.lock()) {
                beast::get_lowest_layer(*c->stream).close();
              }
            });
          });
      if (!slot) continue;  // every slot of that address, or of the site, is working
      connection->slot = std::move(slot);
      asio::co_spawn(strand, session(std::move(connection), router, limits), asio::detached);
    }
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (on_end) on_end(reason);
}

}  // namespace

void spawn_https_server(boost::asio::any_io_executor executor, ServerConfig config,
                        std::shared_ptr<WebState> state,
                        std::function<void(std::uint16_t)> on_listening,
                        std::function<void(std::string)> on_end) {
  asio::co_spawn(
      executor,
      serve(std::move(config), std::move(state), std::move(on_listening), std::move(on_end)),
      asio::detached);
}

void start_site(boost::asio::any_io_executor executor, std::uint16_t port, std::string cert_pem,
                std::string key_pem, std::shared_ptr<WebState> state) {
  ServerConfig config;
  config.port = port;
  config.cert_pem = std::move(cert_pem);
  config.key_pem = std::move(key_pem);
  spawn_https_server(executor, std::move(config), state, {}, [](std::string reason) {
    std::fputs(fmt::format("HTTPS-Server beendet: {}\n", reason).c_str(), stderr);
    std::fflush(stderr);
  });
  std::fputs(fmt::format("korvendal: WebUI/Status auf https://0.0.0.0:{}/ (selbstsigniert)\n", port)
                 .c_str(),
             stderr);
  std::fflush(stderr);
  if (state->link.log) {
    state->link.log(LogLevel::Info, fmt::format("WebUI/HTTPS aktiv auf Port {}", port));
  }
  const auto outcome = firewall_open_port(port, state->options.program_search_path);
  log_firewall_outcome(outcome, port, state->link.log);
}

}  // namespace korvendal::httpd
