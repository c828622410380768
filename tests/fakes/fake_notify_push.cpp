/*
 * Plays scripted push conversations against a WebSocket client. The loopback server hands an
 * accepted stream to http_session, which reads one HTTP request and either answers 404 or moves
 * the stream into websocket_session; that takes the oldest script, accepts the upgrade and runs
 * the steps in turn, logging what it reads. Scripts, frames and headers are shared between the
 * sessions and the test's calls, so the mutex guards them. A script has to be queued before the
 * client connects, because a session picks it when the upgrade request arrives.
 */
#include "fakes/fake_notify_push.hpp"

#include "fakes/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <optional>

namespace korvendal::fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Awaited operations hand back their error code in a tuple instead of throwing, so a client that
// goes away ends a session through a plain co_return.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

}  // namespace

// Lives on the heap behind a unique_ptr, so the raw pointer captured by the session handler stays
// valid if the handler outlasts the constructor call.
struct FakeNotifyPush::Impl {
  mutable std::mutex mutex;
  std::string user;
  std::string password;
  // Consumed from the front, one script per upgrade request.
  std::deque<std::vector<PushStep>> scripts;
  // Indexed by connection number; headers grows in step with it, so the same index fits both.
  std::vector<std::vector<std::string>> frames;
  std::vector<std::vector<std::pair<std::string, std::string>>> headers;
  // Last: the sessions still pending when it is destroyed use the members above.
  LoopbackServer server;

  explicit Impl(const PushTls& tls) : server(tls.cert_pem, tls.key_pem) {}

  // Takes the mutex itself, so a caller must not already hold it: std::mutex is not recursive.
  void record(std::size_t conn, std::string frame) {
    std::lock_guard lock(mutex);
    frames[conn].push_back(std::move(frame));
  }

  // Takes the stream and request by value, so the coroutine frame owns them across suspensions.
  template <class Stream>
  awaitable<void> websocket_session(Stream stream, http::request<http::string_body> req) {
    std::size_t conn = 0;
    std::vector<PushStep> steps;
    {
      std::lock_guard lock(mutex);
      // The size before the append is this connection's index: with two entries present, the new
      // one is 2. Index, headers and script are taken under one lock, so two sessions cannot mix
      // them up. This happens before the handshake, so a connection whose upgrade fails still
      // counts and uses up its script.
      conn = frames.size();
      frames.emplace_back();
      auto& h = headers.emplace_back();
      for (const auto& f : req)
        h.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (!scripts.empty()) {
        steps = std::move(scripts.front());
        scripts.pop_front();
      } else {
        steps = {PushStep::login(), PushStep::silence()};
      }
    }
    websocket::stream<Stream> ws(std::move(stream));
    // Beast calls this from within its read operations, so control frames are logged while receive
    // is waiting, not at the moment they arrive.
    ws.control_callback([this, conn](websocket::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping:
          record(conn, "ping:" + std::string(payload));
          break;
        case websocket::frame_type::pong:
          record(conn, "pong:" + std::string(payload));
          break;
        case websocket::frame_type::close:
          record(conn, "close");
          break;
      }
    });
    // http_session has already read the request off the stream, so it is passed in rather than
    // read again.
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) co_return;
    beast::flat_buffer buffer;
    // Gives nullopt on any read error, a close included. An empty message is still an engaged
    // optional, so the loops that test the result go on after it. The references it captures are
    // to locals of this coroutine, which awaits each call in place.
    const auto receive = [&]() -> awaitable<std::optional<std::string>> {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) co_return std::nullopt;
      std::string text = beast::buffers_to_string(buffer.data());
      record(conn, (ws.got_text() ? "text:" : "binary:") + text);
      co_return text;
    };
    const auto send_text = [&](const std::string& text) -> awaitable<bool> {
      // Set before each write because a Binary step leaves the stream in binary mode.
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
      co_return !ec;
    };

    for (const PushStep& step : steps) {
      switch (step.kind) {
        case PushStep::Kind::Text:
          if (!co_await send_text(step.payload)) co_return;
          break;
        case PushStep::Kind::Binary: {
          ws.binary(true);
          auto [ec, n] = co_await ws.async_write(asio::buffer(step.payload), kTuple);
          if (ec) co_return;
          break;
        }
        case PushStep::Kind::Ping: {
          auto [ec] = co_await ws.async_ping(websocket::ping_data(step.payload), kTuple);
          if (ec) co_return;
          break;
        }
        case PushStep::Kind::Close: {
          (void)co_await ws.async_close(websocket::close_code::normal, kTuple);
          co_return;
        }
        // Goes to the TCP socket beneath the WebSocket and any TLS layer, so neither of them gets
        // to say goodbye.
        case PushStep::Kind::Drop: {
          beast::error_code ignored;
          beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(ws).close(ignored);
          co_return;
        }
        case PushStep::Kind::Receive:
          if (!co_await receive()) co_return;
          break;
        // Expects the user name and the password as two separate messages; both are logged like
        // other frames.
        case PushStep::Kind::Login: {
          auto u = co_await receive();
          if (!u) co_return;
          auto p = co_await receive();
          if (!p) co_return;
          std::string want_user, want_password;
          {
            // The lock ends with this block, before the next co_await: held across a suspension,
            // it would block record and the test's own calls.
            std::lock_guard lock(mutex);
            want_user = user;
            want_password = password;
          }
          if (*u != want_user || *p != want_password) {
            (void)co_await send_text("err: Invalid credentials");
            (void)co_await ws.async_close(websocket::close_code::normal, kTuple);
            co_return;
          }
          if (!co_await send_text("authenticated")) co_return;
          break;
        }
        case PushStep::Kind::Silence:
          while (co_await receive()) {
          }
          co_return;
        // Writes below the WebSocket framing but still through TLS where that is used, so the
        // payload must bring its own frame header. The bytes 81 02 68 69, for example, arrive as
        // the text frame "hi".
        case PushStep::Kind::Raw: {
          auto [ec, n] =
              co_await asio::async_write(ws.next_layer(), asio::buffer(step.payload), kTuple);
          if (ec) co_return;
          break;
        }
      }
    }
    // A script that runs out keeps the connection open and reading, so an answer to its last step,
    // such as the pong after a final Ping, is still logged.
    while (co_await receive()) {
    }
  }

  template <class Stream>
  awaitable<void> http_session(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) co_return;
    // The target is compared as a whole, so a query string after the path also leads to the 404.
    if (websocket::is_upgrade(req) && req.target() == "/push/ws") {
      co_await websocket_session(std::move(stream), std::move(req));
      co_return;
    }
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.body() = "not found";
    res.prepare_payload();
    (void)co_await http::async_write(stream, res, kTuple);
  }
};

FakeNotifyPush::FakeNotifyPush(PushTls tls, std::string user, std::string password)
    : impl_(std::make_unique<Impl>(tls)) {
  // Credentials are stored before start, since sessions compare against them.
  impl_->user = std::move(user);
  impl_->password = std::move(password);
  impl_->server.start(
      [impl = impl_.get()](auto stream) { return impl->http_session(std::move(stream)); });
}

// Defined here, where Impl is complete, as destroying the unique_ptr requires.
FakeNotifyPush::~FakeNotifyPush() = default;

std::uint16_t FakeNotifyPush::port() const {
  return impl_->server.port();
}

std::string FakeNotifyPush::url(std::string_view host) const {
  return std::string(impl_->server.tls() ? "wss://" : "ws://") + std::string(host) + ":" +
         std::to_string(port()) + "/push/ws";
}

void FakeNotifyPush::add_connection(std::vector<PushStep> steps) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(steps));
}

std::vector<std::vector<std::string>> FakeNotifyPush::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::vector<std::vector<std::pair<std::string, std::string>>> FakeNotifyPush::upgrade_headers()
    const {
  std::lock_guard lock(impl_->mutex);
  return impl_->headers;
}

// Counts upgrade requests to the push path; requests answered with 404 do not appear.
int FakeNotifyPush::connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->frames.size());
}

int FakeNotifyPush::tls_failures() const {
  return impl_->server.tls_failures();
}

}  // namespace korvendal::fakes
