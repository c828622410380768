// The only translation unit that includes Beast for the WebSocket clients.
#include "wsclient/connection.hpp"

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
#include <exception>
#include <utility>

#include "http/failure.hpp"
#include "util/failure.hpp"

namespace korvendal::wsclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = Connection::Clock;

// The handshake carries no header of its own (Beast would add a User-Agent).
void bare_handshake(websocket::request_type& req) {
  req.erase(beast::http::field::user_agent);
}

// A peer that drops TCP without closing TLS properly shows up as stream_truncated, so it ends the
// stream in the same way as a plain end of file. message_of() relies on this to tell an end from
// an error.
bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

bool is_system(const error_code& ec) {
  return ec.category() == boost::system::system_category() ||
         ec.category() == asio::error::get_system_category();
}

bool is_tls(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == ssl::error::get_stream_category();
}

// The kind of a failure in the HTTP road's table.
http::Failure kind_of(const error_code& ec) {
  // Name lookup errors have categories of their own, so they are matched by category; their values
  // are not errno numbers and must not reach the switch below.
  if (ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category()) {
    return http::Failure::Resolve;
  }
  if (is_tls(ec)) return http::Failure::Tls;
  if (!is_system(ec)) return http::Failure::Other;
  switch (ec.value()) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return http::Failure::Connect;
    // This is the system's own connection timeout. A passed deadline never gets here: it has no
    // error code and goes through timed_out().
    case ETIMEDOUT:
      return http::Failure::Timeout;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return http::Failure::Interrupted;
    default:
      return http::Failure::Other;
  }
}

// A failure in the failure tables' German words where they have them: the system's errors and
// TLS; the library's own text for what only it knows (a refused upgrade).
std::string words(const error_code& ec) {
  if (is_system(ec)) return util::os_failure_text(ec.value());
  if (is_tls(ec)) return http::failure_words(http::Failure::Tls);
  return ec.message();
}

std::unexpected<Error> failed(std::string message, http::Failure kind = http::Failure::Other) {
  return std::unexpected(Error{Error::Kind::Failed, std::move(message), kind});
}

std::unexpected<Error> failed(const error_code& ec) {
  return failed(words(ec), kind_of(ec));
}

std::unexpected<Error> timed_out() {
  return std::unexpected(Error{Error::Kind::Timeout, {}, http::Failure::Timeout});
}

// A finished step as a result: nullopt means the deadline passed.
std::expected<void, Error> outcome(const std::optional<error_code>& ec) {
  // There are two levels: an empty optional is a missed deadline, while a filled one may still
  // hold the success code. Presence must therefore be tested before the code is looked at.
  if (!ec) return timed_out();
  if (*ec) return failed(*ec);
  return {};
}

}  // namespace

std::expected<Url, UrlError> parse_url(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(UrlError{UrlError::Kind::Unparsable, {}});
  const boost::urls::url_view u = *parsed;
  std::string scheme(u.scheme());
  if (scheme != "ws" && scheme != "wss") {
    return std::unexpected(UrlError{UrlError::Kind::Scheme, std::move(scheme)});
  }
  Url out;
  out.tls = scheme == "wss";
  out.host = u.host_address();
  if (out.host.empty()) return std::unexpected(UrlError{UrlError::Kind::NoHost, {}});
  out.port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                               : std::string(out.tls ? "443" : "80");
  out.host_header = std::string(u.encoded_host_and_port());
  out.target = std::string(u.encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  return out;
}

// Holds the state of one connection and turns Beast's asynchronous steps into blocking calls.
// Handlers run only while a method here drives `ioc`, on the calling thread. The resolver and the
// streams refer to `ioc`, so it must stay declared before them: members are destroyed in reverse
// order.
struct Connection::Impl {
  Options options;
  asio::io_context ioc;
  tcp::resolver resolver{ioc};
  std::optional<ssl::context> tls;
  std::optional<websocket::stream<tcp::socket>> plain;
  std::optional<websocket::stream<ssl::stream<tcp::socket>>> secure;
  beast::flat_buffer buffer;

  explicit Impl(Options o) : options(std::move(o)) {}
  ~Impl() { close_socket(); }

  tcp::socket* socket() {
    if (plain) return &plain->next_layer();
    // The secure stream has one more layer: WebSocket over TLS over TCP.
    if (secure) return &secure->next_layer().next_layer();
    return nullptr;
  }

  // Can be called at any stage: before a stream exists only the resolver is cancelled, and a
  // socket that is already closed is left alone. Errors are dropped because the peer may have gone
  // first.
  void close_socket() {
    error_code ignored;
    resolver.cancel();
    if (tcp::socket* s = socket(); s != nullptr && s->is_open()) {
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  }

  // Closes the socket and lets the pending step finish with its cancellation.
  void abandon(const std::optional<error_code>& result) {
    // The pending handler writes through references to `result` and to locals of the calling
    // method, so it has to run before those go out of scope. Closing the socket makes it complete
    // with an error; the loop then drains the context until the result is set or no work is left.
    close_socket();
    ioc.restart();
    while (!result && ioc.run_one() != 0) {
    }
  }

  // Runs the step `start` begins (its handler sets the result) until it completes, or until
  // the deadline passes: the step is then abandoned and nothing is returned.
  template <class Start>
  std::optional<error_code> run_until(Clock::time_point deadline, Start&& start) {
    std::optional<error_code> result;
    start(result);
    // A context that ran out of work in an earlier step stays stopped and would run nothing until
    // it is restarted.
    ioc.restart();
    while (!result) {
      // One step can take several internal handlers, so a handler that ran does not mean the step
      // is finished; only `result` says that.
      if (ioc.run_one_until(deadline) != 0) continue;
      if (result) break;
      // Nothing ran, yet time is left and the context still has work: wait again. A context
      // stopped for lack of work is abandoned too, and the caller sees it as a passed deadline.
      if (Clock::now() < deadline && !ioc.stopped()) continue;
      abandon(result);
      return std::nullopt;
    }
    return result;
  }

  // The same without a time limit; false if the step is abandoned because `stop` was seen.
  template <class Start>
  bool run_until_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds poll,
                         std::optional<error_code>& result, Start&& start) {
    start(result);
    ioc.restart();
    while (!result) {
      // `stop` is looked at only after a slice in which no handler ran. With a poll of 100 ms, an
      // idle read notices the flag after about 100 ms; a smaller value reacts faster but wakes the
      // thread more often.
      if (ioc.run_one_for(poll) != 0) continue;
      if (result) break;
      if (stop.load()) {
        abandon(result);
        return false;
      }
      if (ioc.stopped()) ioc.restart();
    }
    return true;
  }

  template <class Stream>
  void configure(Stream& ws) {
    ws.set_option(websocket::stream_base::decorator(&bare_handshake));
    if (options.handshake_timeout) {
      // Reads wait without a limit; only the handshakes are bounded, so a closing handshake
      // the server never answers cannot hold the client.
      websocket::stream_base::timeout limits{};
      limits.handshake_timeout = *options.handshake_timeout;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      ws.set_option(limits);
    }
    ws.read_message_max(options.max_message);
    // Each message goes out as a single frame, whatever its length.
    ws.auto_fragment(false);
  }

  template <class Stream>
  std::expected<void, Error> connect_tcp(Stream& ws, const Url& url, Clock::time_point deadline) {
    // Both steps share one absolute deadline: if it is 10 s away and the lookup takes 4 s, 6 s
    // remain for connecting. `endpoints` lives in this frame, which is sound because run_until()
    // does not return while a handler is pending.
    tcp::resolver::results_type endpoints;
    auto ec = run_until(deadline, [&](std::optional<error_code>& out) {
      resolver.async_resolve(url.host, url.port, [&](error_code e, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        out = e;
      });
    });
    if (auto r = outcome(ec); !r) return r;
    return outcome(run_until(deadline, [&](std::optional<error_code>& out) {
      // The lowest layer is the TCP socket for either kind of stream, so one template serves ws
      // and wss. The endpoints are tried in turn until one accepts.
      asio::async_connect(beast::get_lowest_layer(ws), endpoints,
                          [&](error_code e, const tcp::endpoint&) { out = e; });
    }));
  }

  template <class Stream>
  std::expected<void, Error> upgrade(Stream& ws, const Url& url, Clock::time_point deadline) {
    return outcome(run_until(deadline, [&](std::optional<error_code>& out) {
      // The Host header takes the host and port as written in the URL, not the bare name used for
      // the lookup.
      ws.async_handshake(url.host_header, url.target, [&](error_code e) { out = e; });
    }));
  }

  // Creates the one stream that matches the URL, then goes up the layers: TCP, TLS for wss,
  // WebSocket upgrade. The first step that fails ends it, and the stream object stays in place,
  // which is what started() reports.
  std::expected<void, Error> connect(const Url& url, Clock::time_point deadline) {
    if (!url.tls) {
      plain.emplace(ioc);
      configure(*plain);
      if (auto r = connect_tcp(*plain, url, deadline); !r) return r;
      return upgrade(*plain, url, deadline);
    }

    tls.emplace(ssl::context::tls_client);
    error_code ec;
    if (options.ca_file) {
      tls->load_verify_file(*options.ca_file, ec);
    } else if (!options.ca_pem.empty()) {
      tls->add_certificate_authority(asio::buffer(options.ca_pem), ec);
    } else {
      tls->set_default_verify_paths(ec);
    }
    if (ec) return failed(ec);
    // The TLS stream takes over the context's settings when it is created, so the trust store and
    // the verify mode must be set before `secure` is emplaced.
    tls->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return failed(ec);
    secure.emplace(ioc, *tls);
    configure(*secure);
    auto& stream = secure->next_layer();
    error_code not_address;
    asio::ip::make_address(url.host, not_address);
    // SNI names hosts only, never address literals.
    if (not_address && SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) != 1) {
      return std::unexpected(Error{Error::Kind::Sni, {}, http::Failure::Tls});
    }
    // Checking the chain alone would accept a valid certificate issued for a different host. The
    // callback ties it to `url.host` and has to be in place before the TLS handshake.
    stream.set_verify_callback(ssl::host_name_verification(url.host), ec);
    if (ec) return failed(ec);
    if (auto r = connect_tcp(*secure, url, deadline); !r) return r;
    auto hs = run_until(deadline, [&](std::optional<error_code>& out) {
      stream.async_handshake(ssl::stream_base::client, [&](error_code e) { out = e; });
    });
    // outcome() is not used here because a failed handshake first needs a look at the
    // certificate's verify result.
    if (!hs) return timed_out();
    if (*hs) {
      // Say why the certificate was refused, not only that it was.
      const long verify = SSL_get_verify_result(stream.native_handle());
      // If the certificate itself was fine, the handshake failed for another reason, and the error
      // code is all there is to report.
      if (verify != X509_V_OK) {
        return failed(http::certificate_refusal_text(verify), http::Failure::Certificate);
      }
      return failed(*hs);
    }
    return upgrade(*secure, url, deadline);
  }

  template <class Stream>
  std::expected<void, Error> send_text(Stream& ws, std::string_view text,
                                       std::optional<Clock::time_point> deadline) {
    ws.text(true);
    const auto start = [&](std::optional<error_code>& out) {
      // The buffer only points at the caller's text, which must stay alive until the write
      // completes; that holds because this call blocks until then. The handler captures the
      // referenced `result` itself, so it may run after `start` has returned.
      ws.async_write(asio::buffer(text.data(), text.size()),
                     [&out](error_code e, std::size_t) { out = e; });
    };
    // A write that misses its deadline closes the socket through abandon(), so the connection
    // cannot be used afterwards.
    if (deadline) return outcome(run_until(*deadline, start));
    std::optional<error_code> result;
    start(result);
    ioc.restart();
    // run_one() returns 0 when no work is left; without that check a write that never completes
    // would loop forever. The missing result is then reported as Incomplete.
    while (!result && ioc.run_one() != 0) {
    }
    if (!result) return std::unexpected(Error{Error::Kind::Incomplete, {}});
    return outcome(result);
  }

  template <class Stream>
  Message message_of(Stream& ws, const error_code& ec) {
    // The end of the stream also arrives as a non-zero code, so it must be sorted out before the
    // general error case.
    if (is_end_of_stream(ec)) return {Message::Kind::End, {}};
    if (ec) return {Message::Kind::Error, words(ec), kind_of(ec)};
    Message m{ws.got_text() ? Message::Kind::Text : Message::Kind::Binary,
              beast::buffers_to_string(buffer.data())};
    // The payload has already been copied into the message, so the buffer can be emptied.
    buffer.clear();
    return m;
  }

  template <class Stream>
  Message read(Stream& ws, Clock::time_point deadline) {
    // async_read appends to the buffer, so bytes left by a read that failed halfway would end up
    // in front of the next message.
    buffer.clear();
    auto ec = run_until(deadline, [&](std::optional<error_code>& out) {
      ws.async_read(buffer, [&out](error_code e, std::size_t) { out = e; });
    });
    if (!ec) return {Message::Kind::Timeout, {}, http::Failure::Timeout};
    return message_of(ws, *ec);
  }

  template <class Stream>
  Message read(Stream& ws, const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
    buffer.clear();
    std::optional<error_code> result;
    // False means the read was abandoned and the socket closed; `result` may then hold only the
    // cancellation, so it is not turned into a message.
    if (!run_until_stopped(stop, poll, result, [&](std::optional<error_code>& out) {
          ws.async_read(buffer, [&out](error_code e, std::size_t) { out = e; });
        })) {
      return {Message::Kind::Stopped, {}};
    }
    return message_of(ws, *result);
  }

  // Calls `f` with the stream, whichever kind it is; `none` if there is none yet.
  template <class F, class R>
  R with_stream(F&& f, R none) {
    // `f` is compiled for both stream types, so it must return R for either. `none` is what a call
    // before connect() gets.
    if (plain) return f(*plain);
    if (secure) return f(*secure);
    return none;
  }
};

Connection::Connection(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Connection::~Connection() = default;

bool Connection::started() const {
  return impl_->plain || impl_->secure;
}

// No exception leaves this module: each one becomes an error.
std::expected<void, Error> Connection::connect(const Url& url, Clock::time_point deadline) {
  try {
    // Covers what is thrown rather than returned as a code, for example a failed allocation. Such
    // errors carry the failure kind Other.
    return impl_->connect(url, deadline);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

std::expected<void, Error> Connection::send_text(std::string_view text,
                                                 std::optional<Clock::time_point> deadline) {
  try {
    return impl_->with_stream([&](auto& ws) { return impl_->send_text(ws, text, deadline); },
                              std::expected<void, Error>(failed("not connected")));
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

Message Connection::read(Clock::time_point deadline) {
  try {
    return impl_->with_stream([&](auto& ws) { return impl_->read(ws, deadline); },
                              Message{Message::Kind::Error, "not connected"});
  } catch (const std::exception& e) {
    return {Message::Kind::Error, e.what()};
  }
}

Message Connection::read(const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
  try {
    return impl_->with_stream([&](auto& ws) { return impl_->read(ws, stop, poll); },
                              Message{Message::Kind::Error, "not connected"});
  } catch (const std::exception& e) {
    return {Message::Kind::Error, e.what()};
  }
}

}  // namespace korvendal::wsclient
