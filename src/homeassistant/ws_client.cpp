// The only translation unit of this module that includes Beast.
#include "homeassistant/ws_client.hpp"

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
#include <optional>

namespace korvendal::homeassistant {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Messages beyond this end the wait with an error instead of filling memory.
constexpr std::size_t kMaxMessage = 8u << 20;

// The handshake carries no header of its own (Beast would add a User-Agent).
void plain_handshake_headers(websocket::request_type& req) {
  req.erase(beast::http::field::user_agent);
}

bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

}  // namespace

struct WsClient::Impl {
  Options options;
  asio::io_context ioc;
  tcp::resolver resolver{ioc};
  std::optional<ssl::context> tls;
  std::optional<websocket::stream<tcp::socket>> plain;
  std::optional<websocket::stream<ssl::stream<tcp::socket>>> secure;
  beast::flat_buffer buffer;
  // Set once the connection is unusable (a time-out closed it); later steps report it.
  std::string broken;

  explicit Impl(const Options& o) : options(o) {}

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

  // Runs one asynchronous step that `start` begins (it sets `result` from its
  // handler) until it completes or the deadline passes. On expiry the socket is
  // closed, the step is finished with its cancellation, and the time-out reported.
  template <class Start>
  std::optional<error_code> run(Clock::time_point deadline, Start&& start) {
    std::optional<error_code> result;
    start(result);
    ioc.restart();
    while (!result) {
      if (ioc.run_one_until(deadline) != 0) continue;
      if (result) break;
      if (Clock::now() < deadline && !ioc.stopped()) continue;
      close_socket();
      ioc.restart();
      while (!result && ioc.run_one() != 0) {
      }
      broken = std::string(kTimeoutText);
      return std::nullopt;
    }
    return result;
  }

  template <class Stream>
  void configure(Stream& ws) {
    ws.set_option(websocket::stream_base::decorator(&plain_handshake_headers));
    ws.read_message_max(kMaxMessage);
    ws.auto_fragment(false);
  }

  // Resolves and connects the TCP socket of `ws`.
  template <class Stream>
  std::expected<void, std::string> connect_tcp(Stream& ws, const std::string& host,
                                               const std::string& port,
                                               Clock::time_point deadline) {
    tcp::resolver::results_type endpoints;
    auto ec = run(deadline, [&](std::optional<error_code>& out) {
      resolver.async_resolve(host, port, [&](error_code e, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        out = e;
      });
    });
    if (!ec) return std::unexpected(broken);
    if (*ec) return std::unexpected(ec->message());
    ec = run(deadline, [&](std::optional<error_code>& out) {
      asio::async_connect(beast::get_lowest_layer(ws), endpoints,
                          [&](error_code e, const tcp::endpoint&) { out = e; });
    });
    if (!ec) return std::unexpected(broken);
    if (*ec) return std::unexpected(ec->message());
    return {};
  }

  template <class Stream>
  std::expected<void, std::string> ws_handshake(Stream& ws, const std::string& host_header,
                                                const std::string& target,
                                                Clock::time_point deadline) {
    auto ec = run(deadline, [&](std::optional<error_code>& out) {
      ws.async_handshake(host_header, target, [&](error_code e) { out = e; });
    });
    if (!ec) return std::unexpected(broken);
    if (*ec) return std::unexpected(ec->message());
    return {};
  }

  std::expected<void, std::string> connect(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected("Ungültige URL „" + std::string(url) + "“.");
    const boost::urls::url_view u = *parsed;
    const std::string scheme(u.scheme());
    if (scheme != "ws" && scheme != "wss") {
      return std::unexpected("Ungültige URL: Schema „" + scheme + "“ ist nicht ws oder wss.");
    }
    const bool use_tls = scheme == "wss";
    const std::string host = u.host_address();
    if (host.empty()) return std::unexpected(std::string("Ungültige URL: kein Host."));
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
      return ws_handshake(*plain, host_header, target, deadline);
    }

    tls.emplace(ssl::context::tls_client);
    error_code ec;
    if (options.ca_pem.empty()) {
      tls->set_default_verify_paths(ec);
    } else {
      tls->add_certificate_authority(asio::buffer(options.ca_pem), ec);
    }
    if (ec) return std::unexpected(ec.message());
    tls->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return std::unexpected(ec.message());
    secure.emplace(ioc, *tls);
    configure(*secure);
    auto& stream = secure->next_layer();
    error_code addr_ec;
    asio::ip::make_address(host, addr_ec);
    // SNI takes host names only, never address literals.
    if (addr_ec && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
      return std::unexpected(std::string("TLS: SNI konnte nicht gesetzt werden."));
    }
    stream.set_verify_callback(ssl::host_name_verification(host), ec);
    if (ec) return std::unexpected(ec.message());
    if (auto r = connect_tcp(*secure, host, port, deadline); !r) return r;
    auto hs = run(deadline, [&](std::optional<error_code>& out) {
      stream.async_handshake(ssl::stream_base::client, [&](error_code e) { out = e; });
    });
    if (!hs) return std::unexpected(broken);
    if (*hs) {
      // Say why the certificate was refused, not only that it was.
      const long verify = SSL_get_verify_result(stream.native_handle());
      if (verify != X509_V_OK) {
        return std::unexpected(hs->message() + ": " + X509_verify_cert_error_string(verify));
      }
      return std::unexpected(hs->message());
    }
    return ws_handshake(*secure, host_header, target, deadline);
  }

  template <class Stream>
  std::expected<void, std::string> send_text(Stream& ws, std::string_view text) {
    if (!broken.empty()) return std::unexpected(broken);
    ws.text(true);
    auto ec = run(Clock::now() + options.wait_timeout, [&](std::optional<error_code>& out) {
      ws.async_write(asio::buffer(text.data(), text.size()),
                     [&](error_code e, std::size_t) { out = e; });
    });
    if (!ec) return std::unexpected(broken);
    if (*ec) return std::unexpected(ec->message());
    return {};
  }

  template <class Stream>
  WsMessage receive(Stream& ws, Clock::time_point deadline) {
    if (!broken.empty()) return {WsMessage::Kind::Error, broken};
    buffer.clear();
    auto ec = run(deadline, [&](std::optional<error_code>& out) {
      ws.async_read(buffer, [&](error_code e, std::size_t) { out = e; });
    });
    if (!ec) return {WsMessage::Kind::Error, broken};
    if (is_end_of_stream(*ec)) return {WsMessage::Kind::End, {}};
    if (*ec) return {WsMessage::Kind::Error, ec->message()};
    WsMessage m{ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                beast::buffers_to_string(buffer.data())};
    buffer.clear();
    return m;
  }
};

WsClient::WsClient(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
WsClient::~WsClient() = default;

std::expected<void, std::string> WsClient::connect(std::string_view url) {
  if (impl_->plain || impl_->secure) return std::unexpected(std::string("bereits verbunden"));
  return impl_->connect(url);
}

std::expected<void, std::string> WsClient::send_text(std::string_view text) {
  if (impl_->plain) return impl_->send_text(*impl_->plain, text);
  if (impl_->secure) return impl_->send_text(*impl_->secure, text);
  return std::unexpected(std::string("nicht verbunden"));
}

WsMessage WsClient::receive(Clock::time_point deadline) {
  if (impl_->plain) return impl_->receive(*impl_->plain, deadline);
  if (impl_->secure) return impl_->receive(*impl_->secure, deadline);
  return {WsMessage::Kind::Error, "nicht verbunden"};
}

}  // namespace korvendal::homeassistant
