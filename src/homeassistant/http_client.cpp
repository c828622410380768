#include "homeassistant/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "util/failure.hpp"

namespace korvendal::homeassistant {
namespace {

// A reply body beyond this is refused instead of growing without bound.
constexpr std::size_t kMaxBody = 8u << 20;
constexpr std::string_view kBodyTooLarge = "Antwort zu groß.";

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  std::string body;
  bool too_large = false;

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t n = size * count;
    if (self->body.size() + n > kMaxBody) {
      self->too_large = true;
      return 0;  // makes libcurl stop with a write error
    }
    self->body.append(data, n);
    return n;
  }

  std::string error_text(CURLcode rc) const {
    if (too_large) return std::string(kBodyTooLarge);
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::string(kTimeoutText);
    if (util::transfer_kind(rc) == util::Transfer::Certificate) {
      long verify = 0;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
      return util::certificate_refusal_text(verify);
    }
    return util::transfer_failure_text(rc);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(const Options& options) {
  if (const CURLcode rc = global_init(); rc != CURLE_OK) {
    return std::unexpected(util::transfer_failure_text(rc));
  }
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return std::unexpected(std::string("HTTP-Client nicht verfügbar."));
  CURL* c = impl->curl;
  CURLcode rc = CURLE_OK;
  const auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_USERAGENT, "Korvendal");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  set(CURLOPT_WRITEFUNCTION, &Impl::on_data);
  set(CURLOPT_WRITEDATA, impl.get());
  if (!options.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (rc != CURLE_OK) return std::unexpected(util::transfer_failure_text(rc));
  return HttpClient(std::move(impl));
}

std::expected<HttpClient::Response, HttpClient::Failure> HttpClient::post(
    std::string_view url, std::string_view content_type, std::string_view body) {
  Impl& s = *impl_;
  CURL* c = s.curl;
  s.body.clear();
  s.too_large = false;

  SList headers;
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!headers.append("Content-Type: " + std::string(content_type)) || !headers.append("Expect:")) {
    return std::unexpected(Failure{false, util::transfer_failure_text(CURLE_OUT_OF_MEMORY)});
  }
  const std::string url_text(url);
  CURLcode rc = CURLE_OK;
  const auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_URL, url_text.c_str());
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  set(CURLOPT_HTTPHEADER, headers.list);
  if (rc == CURLE_OK) rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    return std::unexpected(Failure{status != 0, s.error_text(rc)});
  }
  return Response{status, std::move(s.body)};
}

}  // namespace korvendal::homeassistant
