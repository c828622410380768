#pragma once
// The listener the WebSocket fakes share: 127.0.0.1 (or another loopback address) on an
// ephemeral port, on its own thread.
// Each connection is handed to the fake's coroutine as a plain socket, or as a TLS stream once
// the server handshake succeeded (failed handshakes are only counted).
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace korvendal::fakes {

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket>;

  // Plain when `cert_pem` is empty, else TLS with that certificate chain and key.
  LoopbackServer(std::string_view cert_pem, std::string_view key_pem,
                 std::string_view address = "127.0.0.1") {
    namespace asio = boost::asio;
    if (!cert_pem.empty()) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(cert_pem));
      tls_->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
    }
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }

  // Stops the thread; connections still open end with the context.
  ~LoopbackServer() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts accepting: `serve(stream)` returns awaitable<void> for a Socket and a TlsStream.
  template <class Serve>
  void start(Serve serve) {
    boost::asio::co_spawn(ioc_, accept_loop(std::move(serve)), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool tls() const { return tls_.has_value(); }
  int tls_failures() const { return tls_failures_.load(); }

 private:
  template <class Serve>
  boost::asio::awaitable<void> session(Socket socket, Serve serve) {
    try {
      if (!tls_) {
        co_await serve(std::move(socket));
        co_return;
      }
      TlsStream stream(std::move(socket), *tls_);
      auto [ec] = co_await stream.async_handshake(
          boost::asio::ssl::stream_base::server, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        ++tls_failures_;
        co_return;
      }
      co_await serve(std::move(stream));
    } catch (const std::exception&) {
      // A connection that failed ends here; what the fake recorded tells the test.
    }
  }

  template <class Serve>
  boost::asio::awaitable<void> accept_loop(Serve serve) {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(ioc_, session(std::move(socket), serve), boost::asio::detached);
    }
  }

  // Declared before the context: the streams its pending sessions hold refer to it.
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::atomic<int> tls_failures_{0};
  std::thread thread_;
};

}  // namespace korvendal::fakes
