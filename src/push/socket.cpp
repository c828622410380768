/*
 * Wraps a wsclient connection so that callers see text frames, ends and German error texts instead
 * of the library's own types. connect must come first: send_text and read_text return an error
 * while the connection is not started, and connect refuses one that is. The text_of functions turn
 * library errors into the texts that the push client logs.
 */
#include "push/socket.hpp"

#include <exception>
#include <utility>

#include "util/redact.hpp"
#include "wsclient/connection.hpp"

namespace korvendal::push {

namespace {

namespace ws = wsclient;

// A message beyond this ends the connection with a read error instead of filling memory.
constexpr std::size_t kMaxMessage = 4u << 20;
constexpr const char* kTimeout = "Zeitüberschreitung beim Verbindungsaufbau";

// The URL is quoted only in redacted form, because the text ends up in the log. NoHost leaves the
// switch for the last line, which also serves as the function's closing return.
std::string text_of(const ws::UrlError& e, std::string_view url) {
  switch (e.kind) {
    case ws::UrlError::Kind::Unparsable:
      return "ungültige URL „" + util::redact_url_passwords(url) + "“";
    case ws::UrlError::Kind::Scheme:
      return "Schema „" + e.scheme + "“ ist nicht ws oder wss";
    case ws::UrlError::Kind::NoHost:
      break;
  }
  return "URL ohne Host";
}

// Timeout, Sni and Incomplete get a fixed wording; Failed passes on the library's own message.
std::string text_of(const ws::Error& e) {
  switch (e.kind) {
    case ws::Error::Kind::Timeout:
      return kTimeout;
    case ws::Error::Kind::Sni:
      return "SNI kann nicht gesetzt werden";
    case ws::Error::Kind::Incomplete:
      return "nicht gesendet";
    case ws::Error::Kind::Failed:
      break;
  }
  return e.message;
}

ws::Options connection_options(const SocketOptions& options) {
  ws::Options o;
  o.ca_file = options.ca_file;
  o.max_message = kMaxMessage;
  // Reads wait without a limit; only a closing handshake that the server never answers (after
  // it broke the protocol, say) is bounded, so the client can reconnect.
  o.handshake_timeout = options.connect_timeout;
  return o;
}

}  // namespace

struct PushSocket::Impl {
  SocketOptions options;
  ws::Connection connection;

  // options must stay declared before connection: members are initialised in that order, and
  // connection is built from the options member, as o has been moved from by then.
  explicit Impl(SocketOptions o) : options(std::move(o)), connection(connection_options(options)) {}
};

PushSocket::PushSocket(SocketOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defaulted below Impl, since std::unique_ptr needs the complete type to delete it.
PushSocket::~PushSocket() = default;

std::expected<void, std::string> PushSocket::connect(std::string_view url) {
  if (impl_->connection.started()) return std::unexpected(std::string("bereits verbunden"));
  try {
    const auto parsed = ws::parse_url(url);
    if (!parsed) return std::unexpected(text_of(parsed.error(), url));
    // A fixed point in time, taken once after the URL has been parsed, so the limit is for the
    // attempt as a whole.
    const auto deadline = ws::Connection::Clock::now() + impl_->options.connect_timeout;
    if (auto r = impl_->connection.connect(*parsed, deadline); !r) {
      return std::unexpected(text_of(r.error()));
    }
    return {};
  } catch (const std::exception& e) {
    // Callers check a result, so a std::exception thrown on the way is returned as text like the
    // other errors.
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> PushSocket::send_text(std::string_view text) {
  if (!impl_->connection.started()) return std::unexpected(std::string("nicht verbunden"));
  if (auto r = impl_->connection.send_text(text, std::nullopt); !r) {
    return std::unexpected(text_of(r.error()));
  }
  return {};
}

Frame PushSocket::read_text(const std::atomic<bool>& stop) {
  if (!impl_->connection.started()) return {Frame::Kind::Error, "nicht verbunden"};
  for (;;) {
    ws::Message m = impl_->connection.read(stop, impl_->options.stop_poll);
    switch (m.kind) {
      case ws::Message::Kind::Text:
        return {Frame::Kind::Text, std::move(m.data)};
      case ws::Message::Kind::Binary:
        // continue goes back to the loop and reads the next message, whereas the break for Timeout
        // and Error only leaves the switch and reaches the error return below.
        continue;  // only text frames carry the protocol
      case ws::Message::Kind::End:
        return {Frame::Kind::End, {}};
      case ws::Message::Kind::Stopped:
        return {Frame::Kind::Stopped, {}};
      case ws::Message::Kind::Timeout:
      case ws::Message::Kind::Error:
        break;
    }
    return {Frame::Kind::Error, std::move(m.data)};
  }
}

}  // namespace korvendal::push
