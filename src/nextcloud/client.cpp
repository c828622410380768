#include "nextcloud/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace korvendal::nextcloud {

namespace {

constexpr std::uint32_t kMaxRetries = 4;

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim_http(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class Semaphore {
 public:
  explicit Semaphore(std::size_t n) : free_(n) {}
  void acquire() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t free_;
};

// One taken permit; given back at most once.
class Permit {
 public:
  Permit() = default;
  void acquire(Semaphore& s) {
    s.acquire();
    sem_ = &s;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  void release() {
    if (sem_) std::exchange(sem_, nullptr)->release();
  }

 private:
  Semaphore* sem_ = nullptr;
};

}  // namespace

struct NcClient::Impl {
  explicit Impl(std::size_t n) : permits(n), semaphore(n) {}
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  // Easy handles are reused one request at a time, each keeping its own open connections; the
  // DNS cache and TLS sessions are shared between them.
  CURL* take_handle() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_handle(CURL* h) {
    std::lock_guard lock(pool_mutex);
    idle.push_back(h);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  std::size_t permits;
  Semaphore semaphore;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> share_locks;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;
};

NcClient::Impl& client_impl(NcClient& c) {
  return *c.impl_;
}

NcClient::NcClient(std::string base_url, std::size_t permits, ClientOptions options)
    : base_url_(std::move(base_url)),
      options_(std::move(options)),
      impl_(std::make_unique<Impl>(permits)) {}

NcClient::~NcClient() = default;

std::size_t NcClient::permits() const {
  return impl_->permits;
}

std::expected<std::unique_ptr<NcClient>, NextcloudError> client_new(std::string server_url,
                                                                    std::uint8_t concurrency_limit,
                                                                    ClientOptions options) {
  global_init();
  while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
  if (!options.sleep)
    options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
  const std::size_t permits = std::max<std::size_t>(concurrency_limit, 1);
  std::unique_ptr<NcClient> client(
      new NcClient(std::move(server_url), permits, std::move(options)));
  auto& impl = *client->impl_;
  impl.share = curl_share_init();
  if (impl.share == nullptr) {
    HttpError e;
    e.kind = HttpError::Kind::Builder;
    e.detail = "curl_share_init failed";
    return std::unexpected(NextcloudError::from_http(std::move(e)));
  }
  curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl);
  curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, &NcClient::Impl::lock_cb);
  curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, &NcClient::Impl::unlock_cb);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return client;
}

std::string encode_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string webdav_url(std::string_view base_url, std::string_view username,
                       std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base_url);
  url += "/remote.php/dav/files/";
  url += encode_path(username);
  url += '/';
  url += encode_path(path);
  return url;
}

std::string webdav_url(const NcClient& client, std::string_view username, std::string_view path) {
  return webdav_url(client.base_url(), username, path);
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool is_retry_status(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

bool is_retryable_error(const HttpError& error) {
  return error.kind == HttpError::Kind::Request && (error.timeout || error.connect || error.send);
}

std::chrono::milliseconds retry_backoff(std::uint32_t n) {
  const std::uint32_t shift = std::min<std::uint32_t>(n, 6);
  return std::min(std::chrono::milliseconds(500LL << shift), std::chrono::milliseconds(30'000));
}

std::optional<std::uint64_t> retry_after(const ResponseHead& head) {
  const auto value = head.header("retry-after");
  if (!value) return std::nullopt;
  // The header must be visible ASCII and tabs only; the stored value is already trimmed.
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) return std::nullopt;
  }
  std::string_view v = trim_http(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (seconds > (UINT64_MAX - d) / 10) return std::nullopt;
    seconds = seconds * 10 + d;
  }
  return seconds;
}

std::optional<HttpError> status_error(const ResponseHead& head) {
  if (head.status < 400) return std::nullopt;
  HttpError e;
  e.kind = HttpError::Kind::Status;
  e.status = head.status;
  e.url = head.url;
  return e;
}

namespace {

// What one try ended with.
struct TryOutcome {
  enum class Kind { Done, RetryStatus, Failed } kind = Kind::Failed;
  ResponseHead head;
  HttpError error;
};

// The state the curl callbacks of one try share.
struct TryState {
  const ClientOptions* options = nullptr;
  CURL* handle = nullptr;
  Permit* permit = nullptr;  // given back at the final head
  const HeadHandler* on_head = nullptr;
  bool retry_allowed = false;  // a retry status may still be retried
  bool follow = true;

  ResponseHead head;  // the head block being read
  bool final = false;
  bool retry_status = false;
  bool body_declined = false;
  bool sink_stopped = false;
  bool stalled = false;
  bool internal_error = false;
  BodySink sink;

  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
};

bool is_followed_redirect(const ResponseHead& head) {
  return head.status >= 300 && head.status < 400 && head.status != 304 &&
         head.header("location").has_value();
}

void fill_url(TryState& st) {
  char* effective = nullptr;
  if (curl_easy_getinfo(st.handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    st.head.url = effective;
}

// The end of a head block: decides whether it is the final response.
bool on_head_end(TryState& st) {
  const int s = st.head.status;
  if (s >= 100 && s < 200) return true;                         // interim response
  if (st.follow && is_followed_redirect(st.head)) return true;  // curl follows it
  st.final = true;
  fill_url(st);
  if (st.retry_allowed && is_retry_status(s)) {
    st.retry_status = true;  // dropped unread; the permit stays for the next try
    return false;
  }
  if (st.permit) st.permit->release();
  if (st.on_head && *st.on_head) {
    st.sink = (*st.on_head)(st.head);
    if (!st.sink) {
      st.body_declined = true;
      return false;
    }
  }
  return true;
}

size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TryState*>(user);
  const size_t len = size * count;
  try {
    st.last_activity = st.options->now();
    std::string_view line(data, len);
    if (st.final && !line.starts_with("HTTP/")) return len;  // trailers after the body
    if (line.starts_with("HTTP/")) {
      st.head = ResponseHead{};
      st.final = false;
      // "HTTP/1.1 200 OK" or "HTTP/2 200"
      const auto sp = line.find(' ');
      int code = 0;
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          code = code * 10 + (line[i] - '0');
        }
      }
      st.head.status = code;
      return len;
    }
    const std::string_view body = trim_http(line);
    if (body.empty()) return on_head_end(st) ? len : 0;
    const auto colon = body.find(':');
    if (colon != std::string_view::npos && st.head.status != 0) {
      st.head.headers.push_back(Header{std::string(trim_http(body.substr(0, colon))),
                                       std::string(trim_http(body.substr(colon + 1)))});
    }
    return len;
  } catch (...) {
    st.internal_error = true;
    return 0;
  }
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TryState*>(user);
  const size_t len = size * count;
  if (!st.final) return len;  // body of an interim or redirect response
  if (!st.sink) return len;
  try {
    if (!st.sink(std::string_view(data, len))) {
      st.sink_stopped = true;
      return 0;
    }
  } catch (...) {
    st.internal_error = true;
    return 0;
  }
  return len;
}

int progress_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& st = *static_cast<TryState*>(user);
  try {
    const auto now = st.options->now();
    if (dlnow != st.last_dl || ulnow != st.last_ul) {
      st.last_dl = dlnow;
      st.last_ul = ulnow;
      st.last_activity = now;
    }
    if (now - st.last_activity >= st.options->stall_timeout) {
      st.stalled = true;
      return 1;
    }
  } catch (...) {
    st.internal_error = true;
    return 1;
  }
  return 0;
}

struct UploadState {
  std::string_view data;
  std::size_t pos = 0;
};

size_t read_cb(char* buffer, size_t size, size_t count, void* user) {
  auto& up = *static_cast<UploadState*>(user);
  const size_t n = std::min(size * count, up.data.size() - up.pos);
  std::copy_n(up.data.data() + up.pos, n, buffer);
  up.pos += n;
  return n;
}

int seek_cb(void* user, curl_off_t offset, int origin) {
  auto& up = *static_cast<UploadState*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > up.data.size())
    return CURL_SEEKFUNC_FAIL;
  up.pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

HttpError builder_error(std::string detail) {
  HttpError e;
  e.kind = HttpError::Kind::Builder;
  e.detail = std::move(detail);
  return e;
}

// Only absolute http and https URLs are sent (curl would otherwise guess a scheme).
std::optional<HttpError> check_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return builder_error("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::optional<HttpError> err;
  if (rc != CURLUE_OK) {
    err = builder_error(curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      const std::string_view s(scheme);
      if (s != "http" && s != "https") err = builder_error("URL scheme is not http or https");
      curl_free(scheme);
    } else {
      err = builder_error("URL has no scheme");
    }
  }
  curl_url_cleanup(u);
  return err;
}

// Sorts a failed transfer into the kinds of HttpError.
HttpError classify(CURLcode rc, const TryState& st, const Request& request, const char* errbuf) {
  HttpError e;
  e.url = st.head.url.empty() ? request.url : st.head.url;
  e.detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  e.transfer = util::transfer_kind(rc);
  if (e.transfer == util::Transfer::Certificate)
    curl_easy_getinfo(st.handle, CURLINFO_SSL_VERIFYRESULT, &e.certificate);
  long redirects = 0;
  curl_easy_getinfo(st.handle, CURLINFO_REDIRECT_COUNT, &redirects);
  char* effective = nullptr;
  if (curl_easy_getinfo(st.handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    e.url = effective;
  if (st.stalled) {
    e.kind = HttpError::Kind::Request;
    e.timeout = true;
    e.transfer = util::Transfer::Timeout;
    e.detail = "no data received within the stall limit";
    return e;
  }
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS:
      e.kind = HttpError::Kind::Redirect;
      return e;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      e.kind = redirects > 0 ? HttpError::Kind::Redirect : HttpError::Kind::Builder;
      return e;
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = HttpError::Kind::Request;
      e.timeout = true;
      e.connect = true;  // only the connect phase has a curl time-out here
      return e;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      e.kind = HttpError::Kind::Request;
      e.connect = true;
      return e;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_READ_ERROR:
      e.kind = HttpError::Kind::Request;
      e.send = true;
      return e;
    case CURLE_BAD_CONTENT_ENCODING:
      e.kind = HttpError::Kind::Decode;
      return e;
    default:
      e.kind = HttpError::Kind::Request;
      return e;
  }
}

// Options every request sets: URL, shared connection cache, redirects, time-outs, TLS, auth.
void set_common_options(CURL* h, NcClient::Impl& impl, const ClientOptions& options,
                        const Request& request, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, impl.share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Korvendal");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  if (request.auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.auth->username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.auth->password.c_str());
  }
}

// The method and its body; returns the header list with any header the method adds.
curl_slist* set_method(CURL* h, const Request& request, UploadState& upload, curl_slist* headers,
                       bool has_content_type) {
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    upload.data = request.body ? std::string_view(*request.body) : std::string_view();
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_cb);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_cb);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.data.size()));
  } else {
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      // curl would label every body as a form; only the caller names a content type.
      if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    }
    if (request.method != "POST" || !request.body)
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return headers;
}

// The transfer's callbacks, all on `st`.
void set_callbacks(CURL* h, TryState& st, curl_slist* headers) {
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// What one transfer came to.
TryOutcome outcome_of(CURLcode rc, TryState& st, const Request& request, const char* errbuf,
                      const HeadHandler* on_head, Permit* permit) {
  TryOutcome out;
  if (st.retry_status) {
    out.kind = TryOutcome::Kind::RetryStatus;
    out.head = std::move(st.head);
  } else if (st.final) {
    if (rc == CURLE_OK || st.body_declined) {
      out.kind = TryOutcome::Kind::Done;
      out.head = std::move(st.head);
    } else {
      // The head was in; the body could not be read. Not retried: the rule ends at the head.
      out.error = classify(rc, st, request, errbuf);
      out.error.kind = HttpError::Kind::Body;
      if (st.sink_stopped) out.error.detail = "stopped by the receiver";
    }
  } else if (rc == CURLE_OK && st.head.status != 0) {
    // A redirect that curl did not follow: that response is the final one.
    fill_url(st);
    if (permit) permit->release();
    if (on_head && *on_head) (*on_head)(st.head);
    out.kind = TryOutcome::Kind::Done;
    out.head = std::move(st.head);
  } else if (rc == CURLE_OK) {
    out.error.kind = HttpError::Kind::Request;
    out.error.send = true;
    out.error.url = request.url;
    out.error.detail = "no response head";
  } else {
    out.error = classify(rc, st, request, errbuf);
  }
  if (st.internal_error && out.kind == TryOutcome::Kind::Failed) {
    out.error.send = out.error.connect = out.error.timeout = false;
    out.error.detail = "internal error in a transfer callback";
  }
  return out;
}

TryOutcome try_once(NcClient::Impl& impl, const ClientOptions& options, const Request& request,
                    const HeadHandler* on_head, Permit* permit, bool retry_allowed) {
  CURL* h = impl.take_handle();
  if (h == nullptr) {
    TryOutcome out;
    out.error = builder_error("curl_easy_init failed");
    out.error.url = request.url;
    return out;
  }
  curl_easy_reset(h);

  TryState st;
  st.options = &options;
  st.handle = h;
  st.permit = permit;
  st.on_head = on_head;
  st.retry_allowed = retry_allowed;
  st.last_activity = options.now();

  char errbuf[CURL_ERROR_SIZE] = {0};
  UploadState upload;
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& hd : request.headers) {
    if (iequals(hd.name, "content-type")) has_content_type = true;
    headers = curl_slist_append(headers, (hd.name + ": " + hd.value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");

  set_common_options(h, impl, options, request, errbuf);
  headers = set_method(h, request, upload, headers, has_content_type);
  set_callbacks(h, st, headers);
  const CURLcode rc = curl_easy_perform(h);
  TryOutcome out = outcome_of(rc, st, request, errbuf, on_head, permit);

  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  impl.give_handle(h);
  return out;
}

std::expected<ResponseHead, HttpError> run(NcClient& client, const Request& request,
                                           const HeadHandler* on_head, bool governed) {
  if (auto bad = check_url(request.url)) return std::unexpected(std::move(*bad));
  auto& impl = client_impl(client);
  const auto& options = client.options();
  Permit permit;
  if (governed) permit.acquire(impl.semaphore);
  for (std::uint32_t n = 0;;) {
    TryOutcome t = try_once(impl, options, request, on_head, governed ? &permit : nullptr,
                            governed && n < kMaxRetries);
    if (t.kind == TryOutcome::Kind::RetryStatus) {
      std::chrono::milliseconds pause = retry_backoff(n);
      if (auto secs = retry_after(t.head)) {
        const auto cap = static_cast<std::uint64_t>(options.retry_after_cap.count());
        pause = std::chrono::seconds(std::min(*secs, cap));
      }
      ++n;
      options.sleep(pause);
      continue;
    }
    if (t.kind == TryOutcome::Kind::Failed && governed && n < kMaxRetries &&
        is_retryable_error(t.error)) {
      const auto pause = retry_backoff(n);
      ++n;
      options.sleep(pause);
      continue;
    }
    permit.release();
    if (t.kind == TryOutcome::Kind::Failed) return std::unexpected(std::move(t.error));
    return std::move(t.head);
  }
}

std::expected<Response, HttpError> run_to_memory(NcClient& client, const Request& request,
                                                 bool governed) {
  Response response;
  const HeadHandler collect = [&response](const ResponseHead&) -> BodySink {
    return [&response](std::string_view piece) {
      response.body.append(piece);
      return true;
    };
  };
  auto head = run(client, request, &collect, governed);
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

}  // namespace

std::expected<Response, HttpError> send_with_retry(NcClient& client, const Request& request) {
  return run_to_memory(client, request, true);
}

std::expected<ResponseHead, HttpError> send_with_retry(NcClient& client, const Request& request,
                                                       const HeadHandler& on_head) {
  return run(client, request, &on_head, true);
}

std::expected<Response, HttpError> send_once(NcClient& client, const Request& request) {
  return run_to_memory(client, request, false);
}

std::expected<ResponseHead, HttpError> send_once(NcClient& client, const Request& request,
                                                 const HeadHandler& on_head) {
  return run(client, request, &on_head, false);
}

}  // namespace korvendal::nextcloud
