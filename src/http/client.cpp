/*
 * Sends HTTP requests through libcurl, with retries, cancelling and a watch on the pace. send
 * parses the address once and then loops over try_once, which borrows an easy handle from the
 * session, sets its options and runs one transfer. During that transfer libcurl's callbacks record
 * what happens in one TryState: header_cb finds the final head and asks the head handler for a
 * sink, write_cb feeds the sink, progress_cb stops a cancelled or slow transfer. outcome_of turns
 * that state and libcurl's code into done, retry or failed, and send acts on it.
 */
#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/retry.hpp"

namespace korvendal::http {

namespace {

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
  // Must have run before the first handle or share is made; the flag keeps sessions created on
  // several threads from initialising libcurl twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback addresses never go through a proxy; hosts the environment exempts stay exempt.
const std::string& no_proxy_list() {
  static const std::string list = [] {
    std::string out = "localhost,127.0.0.0/8,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* env = std::getenv(name); env != nullptr && *env != '\0') {
        out += ',';
        out += env;
        break;
      }
    }
    return out;
  }();
  return list;
}

}  // namespace

// What a session shares between concurrent requests. Handles out on loan are not in idle, so the
// session must outlive every send that uses it.
struct Session::Impl {
  Impl() = default;
  ~Impl() {
    // Handles go first: libcurl refuses to free a share that a handle still uses, and closing a
    // handle may still call the lock callbacks.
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

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> share_locks;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;
};

Session::Impl& session_impl(Session& s) {
  return *s.impl_;
}

Session::Session(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  global_init();
  if (!options_.sleep)
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  // Without the share each handle keeps its own DNS cache and TLS sessions; requests still work.
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    // The callbacks get this raw pointer; Impl lives on the heap, so it stays valid until the
    // destructor has freed the share.
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Session::~Session() = default;

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// send hands back a 404 as an ordinary response; this makes it an error for callers that want one.
// Statuses below 400, redirects included, give nothing.
std::optional<Error> status_error(const ResponseHead& head) {
  if (head.status < 400) return std::nullopt;
  Error e;
  e.kind = Error::Kind::Status;
  e.status = head.status;
  e.url = head.url;
  return e;
}

namespace {

// What one try ended with.
struct TryOutcome {
  enum class Kind { Done, RetryStatus, Failed } kind = Kind::Failed;
  ResponseHead head;
  Error error;
};

// The state the curl callbacks of one try share.
struct TryState {
  TryState(const Options& o, Pace pace) : options(&o), pace(pace, o.now()) {}

  const Options* options = nullptr;
  CURL* handle = nullptr;
  const HeadHandler* on_head = nullptr;
  bool retry_allowed = false;  // a retry status may still be retried
  bool follow = true;

  ResponseHead head;  // the head block being read
  // Set once header_cb has seen the complete head it takes as the final one; body bytes that
  // arrive before that are dropped.
  bool final = false;
  bool retry_status = false;
  bool body_declined = false;
  bool sink_stopped = false;
  bool too_slow = false;
  bool cancelled = false;
  bool internal_error = false;
  BodySink sink;

  PaceKeeper pace;
  std::uint64_t received = 0;  // head and body bytes of every response of this try
};

// A redirect status without Location, and 304, is a final response that goes to the head handler.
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
  // Returning false makes header_cb return 0, which libcurl reports as a write error; the flags
  // set here and below tell outcome_of that this was intended.
  if (st.retry_allowed && is_retry_status(s)) {
    st.retry_status = true;  // dropped unread
    return false;
  }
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
  // An exception must not pass through libcurl's C frames, so it becomes a flag and an aborted
  // transfer.
  try {
    st.received += len;
    std::string_view line(data, len);
    if (st.final && !line.starts_with("HTTP/")) return len;  // trailers after the body
    if (line.starts_with("HTTP/")) {
      // Each status line starts a new block, so headers of a redirect or an interim response never
      // mix with the final ones.
      st.head = ResponseHead{};
      st.final = false;
      // "HTTP/1.1 200 OK" or "HTTP/2 200"
      const auto sp = line.find(' ');
      int code = 0;
      if (sp != std::string_view::npos) {
        // At most three digits: in "HTTP/1.1 200 OK" the space is at 8, so positions 9 to 11 give
        // 2, 20, 200. Without digits the status stays 0.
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
  st.received += len;
  if (!st.final) return len;  // body of an interim or redirect response
  if (!st.sink) return len;
  try {
    // A sink that returns false ends the transfer, which send then reports as an error of kind
    // Body.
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

// libcurl calls this also while no bytes move, which is what lets a stalled transfer be noticed.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& st = *static_cast<TryState*>(user);
  try {
    // Without cancel_transfers a running transfer goes on, and cancelled is looked at only between
    // tries and during pauses.
    if (st.options->cancel_transfers && st.options->cancelled && st.options->cancelled()) {
      st.cancelled = true;
      return 1;
    }
    // Both directions count, so a long upload is not taken for a stall: 300 bytes received and
    // 1000 sent make 1300.
    const auto moved = st.received + static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0));
    if (!st.pace.keeps_pace(st.options->now(), moved)) {
      st.too_slow = true;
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
  // With a 100-byte body and a 64-byte buffer, successive calls give 64, then 36, then 0, which
  // libcurl reads as the end.
  const size_t n = std::min(size * count, up.data.size() - up.pos);
  std::copy_n(up.data.data() + up.pos, n, buffer);
  up.pos += n;
  return n;
}

// libcurl rewinds through this when it has to send the body again, for example after a redirect or
// on a reused connection that had died.
int seek_cb(void* user, curl_off_t offset, int origin) {
  auto& up = *static_cast<UploadState*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > up.data.size())
    return CURL_SEEKFUNC_FAIL;
  up.pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

Error builder_error() {
  Error e;
  e.kind = Error::Kind::Builder;
  e.failure = Failure::BadAddress;
  return e;
}

// Sorts a failed transfer into the steps of Error; the failure kind comes from the table.
Error classify(CURLcode rc, const TryState& st, const Request& request) {
  // Asks the handle for details of the transfer, so it must run before the handle is reset or
  // given back.
  Error e;
  e.url = st.head.url.empty() ? request.url : st.head.url;
  // A stop by progress_cb shows in rc only as an aborted callback, so the flags are asked before
  // the code.
  e.failure = st.cancelled  ? Failure::Cancelled
              : st.too_slow ? Failure::Timeout
                            : failure_of_curl_code(rc);
  if (e.failure == Failure::Certificate)
    curl_easy_getinfo(st.handle, CURLINFO_SSL_VERIFYRESULT, &e.certificate);
  long redirects = 0;
  curl_easy_getinfo(st.handle, CURLINFO_REDIRECT_COUNT, &redirects);
  char* effective = nullptr;
  if (curl_easy_getinfo(st.handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    e.url = effective;
  switch (e.failure) {
    case Failure::TooManyRedirects:
      e.kind = Error::Kind::Redirect;
      break;
    case Failure::BadAddress:
      // After at least one redirect the bad address came from a server; with none it is the
      // request's own.
      e.kind = redirects > 0 ? Error::Kind::Redirect : Error::Kind::Builder;
      break;
    case Failure::Decode:
      e.kind = Error::Kind::Decode;
      break;
    default:
      e.kind = Error::Kind::Request;
      break;
  }
  return e;
}

const char* protocols(Schemes schemes) {
  return schemes == Schemes::HttpsOnly ? "https" : "http,https";
}

// The one option set, the same for every request.
void set_common_options(CURL* h, Session::Impl& impl, const Options& options,
                        const Request& request, CURLU* url) {
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  if (impl.share) curl_easy_setopt(h, CURLOPT_SHARE, impl.share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Korvendal");
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_list().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols(request.schemes));
  // The same list holds for redirects, so an HttpsOnly request cannot be led to http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols(request.schemes));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::Follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  if (request.time_limit) {
    // libcurl takes 0 as no limit, so 0 ms becomes 1 ms. The limit holds for one try, not for all
    // of them together.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(
                         std::max<std::chrono::milliseconds::rep>(request.time_limit->count(), 1)));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A file wins over PEM data in memory; with neither, libcurl's default store applies.
  if (options.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  } else if (!options.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // Clears the default certificate directory, so that the PEM data alone decides whom to trust.
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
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
      // The explicit size lets the body hold zero bytes. libcurl does not copy the data, so the
      // request must outlive the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      // curl would label every body as a form; only the caller names a content type.
      if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    }
    // POSTFIELDS already means POST. Other methods, and POST without a body, need their name set:
    // DELETE with a body goes out as a post with its method word replaced.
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
  // Progress is off by default, and progress_cb would not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// What one transfer came to.
TryOutcome outcome_of(CURLcode rc, TryState& st, const Request& request,
                      const HeadHandler* on_head) {
  TryOutcome out;
  // The flags come before rc, since a dropped retry status and a declined body both end with a
  // write error although nothing went wrong.
  if (st.retry_status) {
    out.kind = TryOutcome::Kind::RetryStatus;
    out.head = std::move(st.head);
  } else if (st.final) {
    if (rc == CURLE_OK || st.body_declined) {
      out.kind = TryOutcome::Kind::Done;
      out.head = std::move(st.head);
    } else {
      // The head was in; the body could not be read. Not retried: the rule ends at the head.
      out.error = classify(rc, st, request);
      out.error.kind = Error::Kind::Body;
    }
  } else if (rc == CURLE_OK && st.head.status != 0) {
    // A redirect that curl did not follow: that response is the final one.
    fill_url(st);
    // The returned sink is ignored: write_cb has already dropped this body because final was never
    // set.
    if (on_head && *on_head) (*on_head)(st.head);
    out.kind = TryOutcome::Kind::Done;
    out.head = std::move(st.head);
  } else if (rc == CURLE_OK) {
    out.error.kind = Error::Kind::Request;
    out.error.failure = Failure::Interrupted;  // no response head
    out.error.url = request.url;
  } else {
    out.error = classify(rc, st, request);
  }
  if (st.internal_error && out.kind == TryOutcome::Kind::Failed) {
    out.error.failure = Failure::Other;
  }
  return out;
}

TryOutcome try_once(Session::Impl& impl, const Options& options, const Request& request,
                    const Address& address, const HeadHandler* on_head, bool retry_allowed) {
  TryOutcome out;
  // This prepared error is returned as it is when no handle or no copy of the address can be had.
  out.error.kind = Error::Kind::Request;
  out.error.failure = Failure::OutOfMemory;
  out.error.url = request.url;
  CURL* h = impl.take_handle();
  if (h == nullptr) return out;
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(address.parse_for_transfer(), curl_url_cleanup);
  if (!url) {
    impl.give_handle(h);
    return out;
  }
  // Clears the options of the handle's last request but keeps its open connections.
  curl_easy_reset(h);

  TryState st(options, Pace{options.stall_timeout, options.rate_floor});
  st.handle = h;
  st.on_head = on_head;
  st.retry_allowed = retry_allowed;
  st.follow = request.redirects == Redirects::Follow;

  UploadState upload;
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& hd : request.headers) {
    if (iequals(hd.name, "content-type")) has_content_type = true;
    headers = curl_slist_append(headers, (hd.name + ": " + hd.value).c_str());
  }
  // An empty Expect removes libcurl's own "Expect: 100-continue", so a large body goes out without
  // waiting for an interim answer.
  headers = curl_slist_append(headers, "Expect:");

  set_common_options(h, impl, options, request, url.get());
  headers = set_method(h, request, upload, headers, has_content_type);
  set_callbacks(h, st, headers);
  const CURLcode rc = curl_easy_perform(h);
  out = outcome_of(rc, st, request, on_head);

  // The list and the parse are about to be freed while the handle lives on in the pool, so it must
  // let go of both first.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_slist_free_all(headers);
  impl.give_handle(h);
  return out;
}

bool is_cancelled(const Options& options) {
  return options.cancelled && options.cancelled();
}

Error cancelled_error(const Request& request) {
  Error e;
  e.kind = Error::Kind::Request;
  e.failure = Failure::Cancelled;
  e.url = request.url;
  return e;
}

// The pause before the next try; false when a cancel ended it.
bool pause(const Options& options, std::chrono::milliseconds d) {
  if (!options.cancelled) {
    options.sleep(d);
    return true;
  }
  // A pause of 250 ms sleeps 100, 100 and 50, asking before each step and once at the end, so a
  // cancel waits for one step at most.
  constexpr std::chrono::milliseconds kStep{100};
  while (d.count() > 0) {
    if (options.cancelled()) return false;
    const auto step = std::min(d, kStep);
    options.sleep(step);
    d -= step;
  }
  return !options.cancelled();
}

}  // namespace

std::expected<ResponseHead, Error> send(Session& session, const Request& request,
                                        const HeadHandler& on_head, Tries tries) {
  auto address = parse_address(request.url, request.schemes);
  if (!address) return std::unexpected(builder_error());
  auto& impl = session_impl(session);
  const auto& options = session.options();
  const bool governed = tries == Tries::UnderRetryRule;
  // n counts the retries begun, so at most kMaxRetries + 1 tries run. The last is told not to
  // retry, and a retry status then reaches on_head like any final response.
  for (std::uint32_t n = 0;;) {
    if (is_cancelled(options)) return std::unexpected(cancelled_error(request));
    TryOutcome t =
        try_once(impl, options, request, *address, &on_head, governed && n < kMaxRetries);
    if (t.kind == TryOutcome::Kind::RetryStatus) {
      std::chrono::milliseconds wait = retry_backoff(n);
      // A Retry-After replaces the backoff but not beyond the cap: with a cap of 60, a value of
      // 3600 waits 60 seconds.
      if (auto secs = retry_after(t.head)) {
        const auto cap = static_cast<std::uint64_t>(options.retry_after_cap.count());
        wait = std::chrono::seconds(std::min(*secs, cap));
      }
      ++n;
      if (!pause(options, wait)) return std::unexpected(cancelled_error(request));
      continue;
    }
    // A try that failed before its final head has not called on_head, so repeating it shows the
    // handler nothing twice.
    if (t.kind == TryOutcome::Kind::Failed && governed && n < kMaxRetries &&
        is_retryable_error(t.error)) {
      const auto wait = retry_backoff(n);
      ++n;
      if (!pause(options, wait)) return std::unexpected(cancelled_error(request));
      continue;
    }
    if (t.kind == TryOutcome::Kind::Failed) return std::unexpected(std::move(t.error));
    return std::move(t.head);
  }
}

// Holds a reference, so body must outlive the transfer. Pieces are appended to whatever it already
// contains; a response dropped for its retry status adds nothing, since the handler never ran for
// it.
HeadHandler body_into(std::string& body) {
  return [&body](const ResponseHead&) -> BodySink {
    return [&body](std::string_view piece) {
      body.append(piece);
      return true;
    };
  };
}

std::expected<Response, Error> send(Session& session, const Request& request, Tries tries) {
  Response response;
  auto head = send(session, request, body_into(response.body), tries);
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

}  // namespace korvendal::http
