/*
 * Puts a blocking WebSocket connection behind plain calls that report failures as German text. The
 * URL is parsed first, then connect, send and receive pass through to the one connection held in
 * Impl, each under a deadline. connect must come first: until the connection has started, sending
 * and receiving return an error. A time-out is remembered in Impl, and from then on sending and
 * receiving repeat its text without touching the connection.
 */
#include "homeassistant/ws_client.hpp"

#include <utility>

#include "util/redact.hpp"
#include "wsclient/connection.hpp"

namespace korvendal::homeassistant {
namespace {

namespace ws = wsclient;

// Messages beyond this end the wait with an error instead of filling memory.
constexpr std::size_t kMaxMessage = 8u << 20;

std::string text_of(const ws::UrlError& e, std::string_view url) {
  switch (e.kind) {
    case ws::UrlError::Kind::Unparsable:
      // Only this message quotes the URL itself, so passwords in it are masked before the text
      // reaches a caller.
      return "Ungültige URL „" + util::redact_url_passwords(url) + "“.";
    case ws::UrlError::Kind::Scheme:
      return "Ungültige URL: Schema „" + e.scheme + "“ ist nicht ws oder wss.";
    case ws::UrlError::Kind::NoHost:
      break;
  }
  return "Ungültige URL: kein Host.";
}

ws::Options connection_options(const Options& options) {
  ws::Options o;
  o.ca_pem = options.ca_pem;
  o.max_message = kMaxMessage;
  return o;
}

}  // namespace

struct WsClient::Impl {
  Options options;
  ws::Connection connection;
  // Set once the connection is unusable (a time-out closed it); later steps report it.
  std::string broken;

  explicit Impl(const Options& o) : options(o), connection(connection_options(o)) {}

  // Not a pure translation: a time-out also fills broken, which send_text and receive check before
  // they use the connection. The other kinds leave it as it was.
  std::string text_of(const ws::Error& e) {
    switch (e.kind) {
      case ws::Error::Kind::Timeout:
        broken = std::string(kTimeoutText);
        return broken;
      case ws::Error::Kind::Sni:
        return "TLS: SNI konnte nicht gesetzt werden.";
      case ws::Error::Kind::Incomplete:
      case ws::Error::Kind::Failed:
        break;
    }
    return e.message;
  }
};

WsClient::WsClient(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
WsClient::~WsClient() = default;

std::expected<void, std::string> WsClient::connect(std::string_view url) {
  if (impl_->connection.started()) return std::unexpected(std::string("bereits verbunden"));
  const auto parsed = ws::parse_url(url);
  // A bad URL is refused before the connection is touched, so connect can be called again with
  // another one.
  if (!parsed) return std::unexpected(text_of(parsed.error(), url));
  auto r = impl_->connection.connect(*parsed, Clock::now() + impl_->options.connect_timeout);
  if (!r) return std::unexpected(impl_->text_of(r.error()));
  return {};
}

std::expected<void, std::string> WsClient::send_text(std::string_view text) {
  if (!impl_->connection.started()) return std::unexpected(std::string("nicht verbunden"));
  if (!impl_->broken.empty()) return std::unexpected(impl_->broken);
  auto r = impl_->connection.send_text(text, Clock::now() + impl_->options.wait_timeout);
  if (!r) return std::unexpected(impl_->text_of(r.error()));
  return {};
}

WsMessage WsClient::receive(Clock::time_point deadline) {
  if (!impl_->connection.started()) return {WsMessage::Kind::Error, "nicht verbunden"};
  if (!impl_->broken.empty()) return {WsMessage::Kind::Error, impl_->broken};
  ws::Message m = impl_->connection.read(deadline);
  switch (m.kind) {
    case ws::Message::Kind::Text:
      return {WsMessage::Kind::Text, std::move(m.data)};
    case ws::Message::Kind::Binary:
      return {WsMessage::Kind::Binary, std::move(m.data)};
    case ws::Message::Kind::End:
      return {WsMessage::Kind::End, {}};
    case ws::Message::Kind::Timeout:
    case ws::Message::Kind::Stopped:
      // Stopped is reported like a time-out, and both end the use of this client for sending and
      // receiving.
      impl_->broken = std::string(kTimeoutText);
      return {WsMessage::Kind::Error, impl_->broken};
    case ws::Message::Kind::Error:
      break;
  }
  // For an error, m.data holds the error text rather than a payload.
  return {WsMessage::Kind::Error, std::move(m.data)};
}

}  // namespace korvendal::homeassistant
