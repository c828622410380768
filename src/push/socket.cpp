// The only translation unit of this module that includes Beast.
#include "push/socket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace korvendal::push {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A message beyond this ends the connection with a read error instead of filling memory.
constexpr std::size_t kMaxMessage = 4u << 20;
constexpr const char* kTimeout = "Zeitüberschreitung beim Verbindungsaufbau";

// The handshake carries no header of its own (Beast would add a User-Agent).
void bare_handshake(websocket::request_type& req) {
  req.erase(beast::http::field::user_agent);
}

bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

}  // namespace

struct PushSocket::Impl {
  SocketOptions options;
  asio::io_context ioc;
  tcp::resolver resolver{ioc};
  std::optional<ssl::context> tls;
  std::optional<websocket::stream<tcp::socket>> plain;
  std::optional<websocket::stream<ssl::stream<tcp::socket>>> secure;
  beast::flat_buffer buffer;

  explicit Impl(SocketOptions o) : options(std::move(o)) {}
  ~Impl() { close_socket(); }

  tcp::socket* socket() {
    if (plain) return &plain->next_layer();
    if (secure) return &secure->next_layer().next_layer();
    return nullptr;
  }

  void close_socket() {
    error_code ignored;
    resolver.cancel();
    if (tcp::socket* s = socket(); s != nullptr && s->is_open()) {
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  }

  // Closes the socket and lets the pending operation finish with its cancellation.
  void abandon(const std::optional<error_code>& result) {
    close_socket();
    ioc.restart();
    while (!result && ioc.run_one() != 0) {
    }
  }

  // Runs the step `start` begins until it sets `result`, or until `deadline` passes (the step
  // is then abandoned and nothing is returned).
  template <class Start>
  std::optional<error_code> run_until(Clock::time_point deadline, Start&& start) {
    std::optional<error_code> result;
    start(result);
    ioc.restart();
    while (!result) {
      if (ioc.run_one_until(deadline) != 0) continue;
      if (result) break;
      if (Clock::now() < deadline && !ioc.stopped()) continue;
      abandon(result);
      return std::nullopt;
    }
    return result;
  }

  template <class Stream>
  void configure(Stream& ws) {
    ws.set_option(websocket::stream_base::decorator(&bare_handshake));
    // Reads wait without a limit; only a closing handshake that the server never answers (after
    // it broke the protocol, say) is bounded, so the client can reconnect.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options.connect_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(kMaxMessage);
    ws.auto_fragment(false);
  }

  template <class Stream>
  std::expected<void, std::string> connect_tcp(Stream& ws, const std::string& host,
                                               const std::string& port,
                                               Clock::time_point deadline) {
    tcp::resolver::results_type endpoints;
    auto ec = run_until(deadline, [&](std::optional<error_code>& out) {
      resolver.async_resolve(host, port, [&](error_code e, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        out = e;
      });
    });
    if (!ec) return std::unexpected(std::string(kTimeout));
    if (*ec) return std::unexpected(ec->message());
    ec = run_until(deadline, [&](std::optional<error_code>& out) {
      asio::async_connect(beast::get_lowest_layer(ws), endpoints,
                          [&](error_code e, const tcp::endpoint&) { out = e; });
    });
    if (!ec) return std::unexpected(std::string(kTimeout));
    if (*ec) return std::unexpected(ec->message());
    return {};
  }

  template <class Stream>
  std::expected<void, std::string> upgrade(Stream& ws, const std::string& host_header,
                                           const std::string& target, Clock::time_point deadline) {
    auto ec = run_until(deadline, [&](std::optional<error_code>& out) {
      ws.async_handshake(host_header, target, [&](error_code e) { out = e; });
    });
    if (!ec) return std::unexpected(std::string(kTimeout));
    if (*ec) return std::unexpected(ec->message());
    return {};
  }

  std::expected<void, std::string> connect(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected("ungültige URL „" + std::string(url) + "“");
    const boost::urls::url_view u = *parsed;
    const std::string scheme(u.scheme());
    if (scheme != "ws" && scheme != "wss") {
      return std::unexpected("Schema „" + scheme + "“ ist nicht ws oder wss");
    }
    const bool use_tls = scheme == "wss";
    const std::string host = u.host_address();
    if (host.empty()) return std::unexpected(std::string("URL ohne Host"));
    const std::string port = u.has_port() && !u.port().empty()
                                 ? std::string(u.port())
                                 : std::string(use_tls ? "443" : "80");
    const std::string host_header(u.encoded_host_and_port());
    std::string target(u.encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");

    const Clock::time_point deadline = Clock::now() + options.connect_timeout;
    if (!use_tls) {
      plain.emplace(ioc);
      configure(*plain);
      if (auto r = connect_tcp(*plain, host, port, deadline); !r) return r;
      return upgrade(*plain, host_header, target, deadline);
    }

    tls.emplace(ssl::context::tls_client);
    error_code ec;
    if (options.ca_file) {
      tls->load_verify_file(*options.ca_file, ec);
    } else {
      tls->set_default_verify_paths(ec);
    }
    if (ec) return std::unexpected(ec.message());
    tls->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return std::unexpected(ec.message());
    secure.emplace(ioc, *tls);
    configure(*secure);
    auto& stream = secure->next_layer();
    error_code not_address;
    asio::ip::make_address(host, not_address);
    // SNI names hosts only, never address literals.
    if (not_address && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
      return std::unexpected(std::string("SNI kann nicht gesetzt werden"));
    }
    stream.set_verify_callback(ssl::host_name_verification(host), ec);
    if (ec) return std::unexpected(ec.message());
    if (auto r = connect_tcp(*secure, host, port, deadline); !r) return r;
    auto hs = run_until(deadline, [&](std::optional<error_code>& out) {
      stream.async_handshake(ssl::stream_base::client, [&](error_code e) { out = e; });
    });
    if (!hs) return std::unexpected(std::string(kTimeout));
    if (*hs) {
      const long verify = SSL_get_verify_result(stream.native_handle());
      if (verify != X509_V_OK) {
        return std::unexpected(hs->message() + ": " + X509_verify_cert_error_string(verify));
      }
      return std::unexpected(hs->message());
    }
    return upgrade(*secure, host_header, target, deadline);
  }

  template <class Stream>
  std::expected<void, std::string> send_text(Stream& ws, std::string_view text) {
    ws.text(true);
    std::optional<error_code> result;
    ws.async_write(asio::buffer(text.data(), text.size()),
                   [&](error_code e, std::size_t) { result = e; });
    ioc.restart();
    while (!result && ioc.run_one() != 0) {
    }
    if (!result) return std::unexpected(std::string("nicht gesendet"));
    if (*result) return std::unexpected(result->message());
    return {};
  }

  template <class Stream>
  Frame read_text(Stream& ws, const std::atomic<bool>& stop) {
    for (;;) {
      buffer.clear();
      std::optional<error_code> result;
      ws.async_read(buffer, [&](error_code e, std::size_t) { result = e; });
      ioc.restart();
      while (!result) {
        if (ioc.run_one_for(options.stop_poll) != 0) continue;
        if (result) break;
        if (stop.load()) {
          abandon(result);
          return {Frame::Kind::Stopped, {}};
        }
        if (ioc.stopped()) ioc.restart();
      }
      if (is_end_of_stream(*result)) return {Frame::Kind::End, {}};
      if (*result) return {Frame::Kind::Error, result->message()};
      if (!ws.got_text()) continue;
      Frame f{Frame::Kind::Text, beast::buffers_to_string(buffer.data())};
      buffer.clear();
      return f;
    }
  }
};

PushSocket::PushSocket(SocketOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

PushSocket::~PushSocket() = default;

std::expected<void, std::string> PushSocket::connect(std::string_view url) {
  if (impl_->plain || impl_->secure) return std::unexpected(std::string("bereits verbunden"));
  try {
    return impl_->connect(url);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> PushSocket::send_text(std::string_view text) {
  try {
    if (impl_->plain) return impl_->send_text(*impl_->plain, text);
    if (impl_->secure) return impl_->send_text(*impl_->secure, text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::unexpected(std::string("nicht verbunden"));
}

Frame PushSocket::read_text(const std::atomic<bool>& stop) {
  try {
    if (impl_->plain) return impl_->read_text(*impl_->plain, stop);
    if (impl_->secure) return impl_->read_text(*impl_->secure, stop);
  } catch (const std::exception& e) {
    return {Frame::Kind::Error, e.what()};
  }
  return {Frame::Kind::Error, "nicht verbunden"};
}

}  // namespace korvendal::push
