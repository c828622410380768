/*
 * Sends the POSTs of one Home Assistant call through an http::Session kept in Impl, collects each
 * reply in memory up to a size limit, and turns the session's errors into a Failure that says
 * whether the response had begun.
 */
#include "homeassistant/http_client.hpp"

#include "http/client.hpp"

namespace korvendal::homeassistant {
namespace {

// A reply body beyond this is refused instead of growing without bound.
constexpr std::size_t kMaxBody = 8u << 20;
constexpr std::string_view kBodyTooLarge = "Antwort zu groß.";

http::Options road_options(const Options& options) {
  http::Options o;
  // request_timeout is not a session setting; post puts it on each request.
  o.connect_timeout = options.connect_timeout;
  o.ca_pem = options.ca_pem;
  return o;
}

}  // namespace

// Holds its own copy of the options, so the caller's object may go away after create.
struct HttpClient::Impl {
  Impl(const Options& o) : options(o), session(road_options(o)) {}
  Options options;
  http::Session session;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
// Defined here, where Impl is complete, as the unique_ptr needs to delete it. A moved-from client
// has no Impl and must not post.
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(const Options& options) {
  return HttpClient(std::make_unique<Impl>(options));
}

std::expected<HttpClient::Response, HttpClient::Failure> HttpClient::post(
    std::string_view url, std::string_view content_type, std::string_view body) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.push_back({"Content-Type", std::string(content_type)});
  request.body = std::string(body);
  request.redirects = http::Redirects::None;
  request.time_limit = impl_->options.request_timeout;

  Response response;
  bool too_large = false;
  const http::HeadHandler on_head = [&](const http::ResponseHead& head) -> http::BodySink {
    response.status = head.status;
    return [&](std::string_view piece) {
      // Tested before appending, so the stored body never exceeds 8 << 20 = 8388608 bytes; exactly
      // that many still pass.
      if (response.body.size() + piece.size() > kMaxBody) {
        too_large = true;
        return false;
      }
      response.body.append(piece);
      return true;
    };
  };
  auto head = http::send(impl_->session, request, on_head, http::Tries::Once);
  if (!head) {
    const http::Error& e = head.error();
    const bool started = e.kind == http::Error::Kind::Body || e.kind == http::Error::Kind::Decode;
    // Comes before the other cases, since the refusal came from the sink above and the error's own
    // cause would not name the size. The sink had received body data, hence the fixed true.
    if (too_large) return std::unexpected(Failure{true, std::string(kBodyTooLarge)});
    if (e.failure == http::Failure::Timeout) {
      return std::unexpected(Failure{started, std::string(kTimeoutText)});
    }
    return std::unexpected(Failure{started, e.cause()});
  }
  response.status = head->status;
  return response;
}

}  // namespace korvendal::homeassistant
