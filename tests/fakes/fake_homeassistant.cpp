/*
 * Plays a Home Assistant server for tests: login flow, token exchange, web socket API and some
 * pages for a web view. LoopbackServer hands each connection to http_session, which records every
 * request it reads, then answers it from a copy of the behaviour or turns the connection into a
 * web socket session. Entries in the behaviour's http map win over the built-in answers, so a test
 * can replace a single one. Sessions and test share the recordings under one mutex, which is not
 * held across a co_await. A login must start with login_flow, because the later steps compare
 * their client id with the one stored there.
 */
#include "fakes/fake_homeassistant.hpp"

#include "fakes/loopback_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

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
using Json = nlohmann::json;

// How long a Silent reply holds the connection open. A client timeout under test has to be
// shorter, or the client sees a closed connection instead.
constexpr auto kSilence = std::chrono::seconds(30);

// HTTP header names are case-insensitive, so "content-type" must find "Content-Type".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Undoes form encoding byte by byte, so "%C3%BC" becomes the two UTF-8 bytes of "ü". A percent
// sign with fewer than two characters after it is kept as it is.
std::string percent_decode_form(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so that an encoded ampersand or equals sign stays inside its value. A
// name without an equals sign maps to an empty string, and of duplicate names the last one wins.
std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out[percent_decode_form(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : percent_decode_form(pair.substr(eq + 1));
    // After the last pair amp is npos, and amp + 1 would wrap to 0: nothing would be removed and
    // the loop would never end.
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// Reaches the TCP socket beneath any TLS and web socket layers, so that a connection can be cut
// without their closing handshakes.
template <class Stream>
tcp::socket& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// ---------------------------------------------------------------------------
// Pages for the web view

constexpr std::string_view kReporter = R"JS(
window.kvAlerts = [];
window.alert = function (x) { window.kvAlerts.push(String(x)); };
function kvReport(extra) {
  var probe = window.kvProbe ? window.kvProbe() : null;
  var s = Object.assign({
    url: location.href,
    dark: matchMedia("(prefers-color-scheme: dark)").matches,
    alerts: window.kvAlerts,
    probe: probe ? probe.value : null,
    scroll: window.scrollY
  }, extra ? extra() : {});
  fetch("/report", {method: "POST", body: JSON.stringify(s)}).catch(function () {});
}
)JS";

// The reporter comes before the page's script, which calls kvReport, and both come after the body
// so that the script finds its elements. Nothing is escaped: the arguments have to be finished
// HTML and JavaScript.
std::string html_page(std::string_view title, std::string_view body, std::string_view script) {
  std::string out = "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>";
  out += title;
  out +=
      "</title><style>body{margin:0;background:#111418;color:#e1e1e1;font-family:sans-serif}"
      "</style></head><body>";
  out += body;
  out += "<script>";
  out += kReporter;
  out += script;
  out += "</script></body></html>";
  return out;
}

// Builds the login fields inside an open shadow root, so a plain document.querySelector does not
// find them. The variant in the query picks the case: "noform" has no form element and submits by
// fetch on Enter, "late" builds the form after 3 seconds, and anything else builds it at once. The
// page's state is posted to /report twice a second.
constexpr std::string_view kLoginScript = R"JS(
var variant = new URLSearchParams(location.search).get("variant") || "";
var root = document.querySelector("ha-authorize").attachShadow({mode: "open"});
function build() {
  var fields = '<input name="username" autocomplete="username" placeholder="Benutzername">' +
               '<input type="password" name="password" placeholder="Passwort">';
  if (variant === "noform") {
    root.innerHTML = "<div>" + fields + "</div>";
    var pw = root.querySelector("input[type=password]");
    pw.addEventListener("keydown", function (e) {
      if (e.key !== "Enter") return;
      var body = new URLSearchParams({username: root.querySelector("input[name=username]").value,
                                      password: pw.value});
      fetch("/auth/login_submit", {method: "POST", body: body});
    });
  } else {
    root.innerHTML = '<form method="post" action="/auth/login_submit">' + fields +
                     "<button>Anmelden</button></form>";
  }
}
if (variant === "late") setTimeout(build, 3000); else build();
setInterval(kvReport, 500);
)JS";

// Nests header, toolbar, sidebar and cards in several shadow roots. LATE is a placeholder that
// web_page replaces with a number of seconds; above 0, the sidebar is added only after that time
// and is reported as "missing" until then. The height of 3000px gives the page something to
// scroll, and kvProbe lets the reporter read the input field's value.
constexpr std::string_view kDashboardScript = R"JS(
var late = LATE;
var ha = document.querySelector("home-assistant");
var main = document.createElement("home-assistant-main");
ha.attachShadow({mode: "open"}).appendChild(main);
var mainRoot = main.attachShadow({mode: "open"});
mainRoot.innerHTML = "<style>:host{display:flex;min-height:3000px}" +
  "ha-drawer{display:flex} ha-sidebar{display:block;width:220px;background:#1c1c1c;" +
  "padding:16px;color:#fff;font-size:18px} ha-panel-lovelace{display:block;flex:1}</style>" +
  "<ha-drawer></ha-drawer><ha-panel-lovelace></ha-panel-lovelace>";
var drawer = mainRoot.querySelector("ha-drawer");
function addSidebar() {
  var sb = document.createElement("ha-sidebar");
  sb.innerHTML = "Seitenleiste<br><br>Übersicht<br>Energie<br>Karte<br>Verlauf";
  drawer.appendChild(sb);
}
if (late > 0) setTimeout(addSidebar, late * 1000); else addSidebar();
var panel = mainRoot.querySelector("ha-panel-lovelace");
var hui = document.createElement("hui-root");
panel.attachShadow({mode: "open"}).appendChild(hui);
var view = hui.attachShadow({mode: "open"});
view.innerHTML = "<style>.header{background:#03a9f4;color:#fff;height:56px;font-size:20px;" +
  "line-height:56px;padding:0 16px}.toolbar{background:#0288d1;color:#fff;height:40px;" +
  "line-height:40px;padding:0 16px}#view{padding:16px;display:flex;gap:16px;flex-wrap:wrap}" +
  ".card{background:#1c1c1c;border-radius:12px;padding:16px;width:260px;height:120px;" +
  "font-size:18px}</style><div class=header>Home Assistant</div>" +
  "<div class=toolbar>Übersicht · Energie · Karte</div><div id=view>" +
  "<div class=card>Wohnzimmer<br>21,5 °C</div><div class=card>Küche<br>Licht an</div>" +
  "<div class=card>Haustür<br>geschlossen</div>" +
  "<div class=card><input id=probe placeholder=Eingabe></div></div>";
window.kvProbe = function () { return view.querySelector("#probe"); };
function display(el) { return el ? getComputedStyle(el).display : "missing"; }
setInterval(function () {
  kvReport(function () {
    return {
      header: display(view.querySelector(".header")),
      toolbar: display(view.querySelector(".toolbar")),
      sidebar: display(drawer.querySelector("ha-sidebar")),
      padding: view.querySelector("#view").style.paddingTop
    };
  });
}, 500);
)JS";

// Searches on behind the inserted text, so a replacement that contains the searched text is not
// replaced again. The searched text must not be empty.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The content type given here overrides the JSON default that http_session sets first. With
// no-store, the browser asks again on each load, so each load shows up in the recorded requests.
HaHttpReply html_reply(std::string body) {
  return {200,
          std::move(body),
          {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
          HaHttpReply::Mode::Answer};
}

// The pages a browser sees; nothing for the API's own requests.
std::optional<HaHttpReply> web_page(const http::request<http::string_body>& req) {
  const std::string target(req.target());
  // Without a question mark find returns npos, and substr then keeps the whole target.
  const std::string path = target.substr(0, target.find('?'));
  // The report needs no handling here: http_session has already recorded its body, where the test
  // can read it through requests().
  if (req.method() == http::verb::post && path == "/report")
    return HaHttpReply{204, "", {}, HaHttpReply::Mode::Answer};
  if (req.method() == http::verb::post && path == "/auth/login_submit")
    return html_reply(html_page("Angemeldet", "<p>Angemeldet.</p>", ""));
  // Other POST requests belong to the API and are left to answer().
  if (req.method() != http::verb::get) return std::nullopt;
  if (path == "/auth/authorize")
    return html_reply(html_page("Anmelden", "<ha-authorize></ha-authorize>", kLoginScript));
  if (path == "/" || path.starts_with("/dash")) {
    // The suffix sets the sidebar's delay in seconds; "/" and other paths starting with "/dash"
    // show it at once.
    const std::string late = path == "/dash-late5" ? "5" : path == "/dash-late12" ? "12" : "0";
    return html_reply(html_page("Übersicht", "<home-assistant></home-assistant>",
                                replace_all(std::string(kDashboardScript), "LATE", late)));
  }
  if (path == "/other")
    return html_reply(html_page("Anderer Host", "<p>Eine Seite auf einem anderen Host.</p>",
                                "setInterval(kvReport, 500);"));
  if (path == "/favicon.ico") return HaHttpReply{404, "", {}, HaHttpReply::Mode::Answer};
  // A page without any colours of its own.
  if (path == "/plain")
    return html_reply(
        "<!doctype html><html><body><p>Eine Seite ohne eigene Farben.</p></body></html>");
  return std::nullopt;
}

}  // namespace

// Returns the first match. An absent header gives the same empty string as an empty one;
// has_header tells them apart.
std::string HaHttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool HaHttpRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

// Makes a fresh P-256 key and a certificate signed with it, and returns both as PEM text, the key
// unencrypted. The name goes into the subject alternative name as well as the CN, since current
// TLS clients check the former.
SelfSignedCert make_self_signed_cert(std::string_view dns_name) {
  const std::string name(dns_name);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("OpenSSL: kein Schlüssel");
  // The stored value counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  // A random serial keeps apart certificates made for the same name. The shift drops one bit so
  // that the value stays positive even where long has 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() >> 1));
  // Starting an hour in the past keeps a small clock difference from making the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued. The name must be complete
  // by now, because it is copied.
  X509_set_issuer_name(cert, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject. The "hash" value below is computed from its
  // public key, so the key must already be set.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, std::string> exts[] = {
      {NID_subject_alt_name, "DNS:" + name},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("OpenSSL: Erweiterung");
    // X509_add_ext stores a copy, so the extension still has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("OpenSSL: Signatur");
  // Runs a PEM writer against a memory BIO. The data pointer refers to the BIO's own memory, so
  // the text is copied before the BIO is freed.
  const auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  SelfSignedCert out{
      to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
      to_pem(
          [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); }),
  };
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// State shared by the sessions and the test. The mutex guards the behaviour, the recordings, the
// counter and the client id; the server is used without it.
struct FakeHomeAssistant::Impl {
  mutable std::mutex mutex;
  HaBehaviour behaviour;
  std::vector<HaHttpRequest> requests;
  // In order of arrival, each with its kind in front, such as "text:", "binary:" or "ping:"; a
  // close frame is just "close".
  std::vector<std::string> frames;
  int ws_ended = 0;
  std::string client_id;  // of the flow that was started
  // Last: the sessions still pending when it is destroyed use the members above.
  LoopbackServer server;

  Impl(const HaTls& tls, std::string_view address) : server(tls.cert_pem, tls.key_pem, address) {}

  // Returns a copy, so that one request is answered from one consistent state even if the test
  // calls set_behaviour meanwhile.
  HaBehaviour snapshot() const {
    std::lock_guard lock(mutex);
    return behaviour;
  }
  void record_frame(std::string f) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(f));
  }

  // The real server's answer to one HTTP request.
  HaHttpReply answer(const HaBehaviour& b, const http::request<http::string_body>& req) {
    const std::string target(req.target());
    // The key is the whole target including any query, so an entry for "/auth/token" does not
    // apply to "/auth/token?x=1".
    if (auto it = b.http.find(target); it != b.http.end()) return it->second;
    HaHttpReply bad{400, R"({"message":"Invalid request"})", {}, HaHttpReply::Mode::Answer};
    // Must come before the method check, which would turn the browser's GET requests away with
    // 405.
    if (auto page = web_page(req)) return *page;
    if (req.method() != http::verb::post) return {405, "", {}, HaHttpReply::Mode::Answer};
    // Comparing only the end also accepts a server address with a path in front.
    if (ends_with(target, "/auth/login_flow")) {
      const Json body = Json::parse(req.body(), nullptr, false);
      // With exceptions off, broken JSON parses to a value that is not an object, so is_object has
      // to be tested before value(), which throws on other types. Reading body["client_id"] from a
      // const object needs the key to exist, which the second test ensures. The redirect address
      // must equal the client id.
      if (!body.is_object() || !body.value("client_id", Json()).is_string() ||
          body.value("handler", Json()) != Json::array({"homeassistant", nullptr}) ||
          body.value("redirect_uri", Json()) != body["client_id"]) {
        return bad;
      }
      {
        std::lock_guard lock(mutex);
        // Later steps compare with this value; a newly started flow replaces it.
        client_id = body["client_id"];
      }
      return {200,
              Json{{"type", "form"},
                   {"flow_id", b.flow_id},
                   {"handler", {"homeassistant", nullptr}},
                   {"step_id", "init"},
                   {"data_schema", Json::array()},
                   {"errors", Json::object()}}
                  .dump(),
              {},
              HaHttpReply::Mode::Answer};
    }
    if (target.find("/auth/login_flow/") != std::string::npos) {
      if (!ends_with(target, "/auth/login_flow/" + b.flow_id)) {
        return {404, R"({"message":"Invalid flow specified"})", {}, HaHttpReply::Mode::Answer};
      }
      const Json body = Json::parse(req.body(), nullptr, false);
      std::string cid;
      {
        std::lock_guard lock(mutex);
        cid = client_id;
      }
      if (!body.is_object() || body.value("client_id", Json()) != cid) return bad;
      // Wrong credentials still get status 200. The client has to notice the failure from the type
      // "form" and the error "invalid_auth" in the body.
      if (body.value("username", Json()) != b.username ||
          body.value("password", Json()) != b.password) {
        return {
            200,
            Json{{"type", "form"}, {"flow_id", b.flow_id}, {"errors", {{"base", "invalid_auth"}}}}
                .dump(),
            {},
            HaHttpReply::Mode::Answer};
      }
      // The result is not yet a token but the code that /auth/token exchanges for one.
      return {200,
              Json{{"version", 1}, {"type", "create_entry"}, {"result", b.auth_code}}.dump(),
              {},
              HaHttpReply::Mode::Answer};
    }
    if (ends_with(target, "/auth/token")) {
      // Not const, because operator[] adds a missing field as an empty string, which then counts
      // as a wrong value. The code is not used up, so exchanging it again succeeds.
      auto form = parse_form(req.body());
      std::string cid;
      {
        std::lock_guard lock(mutex);
        cid = client_id;
      }
      if (form["grant_type"] != "authorization_code" || form["code"] != b.auth_code ||
          form["client_id"] != cid) {
        return {400, R"({"error":"invalid_request"})", {}, HaHttpReply::Mode::Answer};
      }
      return {200,
              Json{{"access_token", b.access_token},
                   {"token_type", "Bearer"},
                   {"refresh_token", "refresh-1"},
                   {"expires_in", 1800}}
                  .dump(),
              {},
              HaHttpReply::Mode::Answer};
    }
    return {404, "404: Not Found", {}, HaHttpReply::Mode::Answer};
  }

  // Suspends only this coroutine; other sessions on the executor carry on.
  awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_awaitable);
  }

  // Runs one web socket connection to its end. Without a script it authenticates the client and
  // then answers commands until the client goes; with one it plays the steps in order. Stream,
  // request and behaviour are taken by value so that they live in the coroutine's frame, and a
  // later set_behaviour does not affect a running session.
  template <class Stream>
  awaitable<void> websocket_session(Stream stream, http::request<http::string_body> req,
                                    HaBehaviour b) {
    // Counting in a destructor covers each way out, including exceptions. It is declared before
    // ws, so ws is destroyed first and the count rises only afterwards.
    struct Ended {
      Impl* self;
      ~Ended() {
        std::lock_guard lock(self->mutex);
        ++self->ws_ended;
      }
    } ended{this};
    websocket::stream<Stream> ws(std::move(stream));
    // Beast handles control frames inside its reads, so a ping that arrives while the script is
    // sending is recorded when the session next reads.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping:
          record_frame("ping:" + std::string(payload));
          break;
        case websocket::frame_type::pong:
          record_frame("pong:" + std::string(payload));
          break;
        case websocket::frame_type::close:
          record_frame("close");
          break;
      }
    });
    // http_session has already read the upgrade request, so it is passed in rather than read from
    // the stream again.
    co_await ws.async_accept(req, use_awaitable);
    beast::flat_buffer buffer;
    // Waits for one message and records it. A close or any other read error comes back as nullopt
    // instead of an exception, so callers can simply end the session.
    const auto receive = [&]() -> awaitable<std::optional<std::string>> {
      // async_read appends to the buffer, so the previous message has to go first.
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
      if (ec) co_return std::nullopt;
      std::string text = beast::buffers_to_string(buffer.data());
      record_frame((ws.got_text() ? "text:" : "binary:") + text);
      co_return text;
    };
    // The text is a by-value parameter because asio::buffer only refers to it, and it must live
    // until the write is done.
    const auto send = [&](std::string text) -> awaitable<void> {
      // Switches back to text, since a Binary step leaves the stream in binary mode.
      ws.text(true);
      co_await ws.async_write(asio::buffer(text), use_awaitable);
    };

    if (!b.ws_script) {
      co_await send(R"({"type":"auth_required","ha_version":"2024.6.0"})");
      auto auth = co_await receive();
      if (!auth) co_return;
      const Json a = Json::parse(*auth, nullptr, false);
      // The token must be the one that /auth/token hands out, which ties the web socket to the
      // login over HTTP.
      if (!a.is_object() || a.value("type", Json()) != "auth" ||
          a.value("access_token", Json()) != b.access_token) {
        co_await send(R"({"type":"auth_invalid","message":"Invalid access token or password"})");
        co_await ws.async_close(websocket::close_code::policy_error, use_awaitable);
        co_return;
      }
      co_await send(R"({"type":"auth_ok","ha_version":"2024.6.0"})");
      for (;;) {
        auto msg = co_await receive();
        if (!msg) co_return;
        const Json m = Json::parse(*msg, nullptr, false);
        // The id is echoed as it came, whatever its JSON type; without one the answer carries
        // null.
        const Json id = m.is_object() ? m.value("id", Json()) : Json();
        if (m.is_object() && m.value("type", Json()) == "lovelace/dashboards/list") {
          // The dashboards string is inserted unparsed and so has to be JSON text itself.
          co_await send(R"({"id":)" + id.dump() + R"(,"type":"result","success":true,"result":)" +
                        b.dashboards + "}");
        } else {
          co_await send(R"({"id":)" + id.dump() +
                        R"(,"type":"result","success":false,"error":{"code":"unknown_command"}})");
        }
      }
    }

    for (const HaWsStep& step : *b.ws_script) {
      switch (step.kind) {
        case HaWsStep::Kind::Text:
          co_await send(step.payload);
          break;
        case HaWsStep::Kind::Binary:
          ws.binary(true);
          co_await ws.async_write(asio::buffer(step.payload), use_awaitable);
          break;
        case HaWsStep::Kind::Ping:
          // ping_data holds at most 125 bytes, the limit for control frames. The client's pong is
          // recorded once a later step reads.
          co_await ws.async_ping(websocket::ping_data(step.payload), use_awaitable);
          break;
        case HaWsStep::Kind::Close: {
          // The client's answering close frame may or may not come; either ends the session.
          (void)co_await ws.async_close(websocket::close_code::normal,
                                        asio::as_tuple(use_awaitable));
          co_return;
        }
        case HaWsStep::Kind::Drop: {
          beast::error_code ignored;
          // Ends the TCP connection without a close frame or TLS shutdown, as when a server
          // vanishes.
          lowest(ws).shutdown(tcp::socket::shutdown_both, ignored);
          lowest(ws).close(ignored);
          co_return;
        }
        case HaWsStep::Kind::Reset: {
          beast::error_code ignored;
          // Lingering for 0 seconds makes close send a reset instead of an orderly end, so the
          // client sees a connection error.
          lowest(ws).set_option(asio::socket_base::linger(true, 0), ignored);
          lowest(ws).close(ignored);
          co_return;
        }
        case HaWsStep::Kind::Raw:
          // Writes beneath the web socket layer, without framing, which lets a script send
          // malformed frames. With TLS the bytes are still encrypted.
          co_await asio::async_write(ws.next_layer(), asio::buffer(step.payload), use_awaitable);
          break;
        case HaWsStep::Kind::Receive:
          // Waits until the client has sent a message, so that later steps happen after it; if the
          // client is gone, the rest of the script is dropped.
          if (!co_await receive()) co_return;
          break;
        case HaWsStep::Kind::Silence:
          // Keep reading (and recording) so that the client's going away is seen.
          while (co_await receive()) {
          }
          co_return;
      }
    }
    // Record whatever else the client sends until it goes away.
    while (co_await receive()) {
    }
  }

  // Serves one connection, request after request, while the client keeps it alive. Returning
  // destroys the stream and so closes the connection.
  template <class Stream>
  awaitable<void> http_session(Stream stream) {
    // Lives across the loop because a read may already have fetched the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      // Recorded before any answer goes out, so a test that has its reply also finds the request
      // in requests().
      HaHttpRequest rec{
          std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(rec));
      }
      const HaBehaviour b = snapshot();
      // An http entry for this target takes precedence over the upgrade, so a test can refuse the
      // handshake with an ordinary HTTP reply. Upgrades on other paths are dropped without an
      // answer.
      if (websocket::is_upgrade(req) && b.http.find(std::string(req.target())) == b.http.end()) {
        if (!ends_with(req.target(), "/api/websocket")) co_return;
        co_await websocket_session(std::move(stream), std::move(req), b);
        co_return;
      }
      const HaHttpReply reply = answer(b, req);
      switch (reply.mode) {
        case HaHttpReply::Mode::Silent:
          co_await pause(kSilence);
          co_return;
        case HaHttpReply::Mode::CloseWithoutReply: {
          beast::error_code ignored;
          lowest(stream).shutdown(tcp::socket::shutdown_both, ignored);
          lowest(stream).close(ignored);
          co_return;
        }
        case HaHttpReply::Mode::TruncatedBody: {
          // Announces more than it sends: a body of 20 bytes is declared as 50. The extra 10 keeps
          // the promise too large even for an empty body.
          const std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                                   " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(reply.body.size() * 2 + 10) + "\r\n\r\n";
          // The joined string is a temporary, but it lives until the whole co_await expression is
          // finished.
          co_await asio::async_write(stream, asio::buffer(head + reply.body), use_awaitable);
          beast::error_code ignored;
          lowest(stream).shutdown(tcp::socket::shutdown_both, ignored);
          lowest(stream).close(ignored);
          co_return;
        }
        case HaHttpReply::Mode::Answer:
          break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::server, "Python/3.12 aiohttp/3.9.5");
      res.set(http::field::content_type, "application/json");
      // set replaces a field of the same name, so the reply's own headers win over the defaults
      // above.
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      // Derives the Content-Length from the body, so it has to come after the body is set.
      res.prepare_payload();
      co_await http::async_write(stream, res, use_awaitable);
      if (!req.keep_alive()) co_return;
    }
  }
};

FakeHomeAssistant::FakeHomeAssistant(HaBehaviour behaviour, HaTls tls, std::string_view address)
    : impl_(std::make_unique<Impl>(tls, address)) {
  // Set before the server starts, so that no session can see an empty behaviour.
  impl_->behaviour = std::move(behaviour);
  impl_->server.start(
      [impl = impl_.get()](auto stream) { return impl->http_session(std::move(stream)); });
}

FakeHomeAssistant::~FakeHomeAssistant() = default;

std::uint16_t FakeHomeAssistant::port() const {
  return impl_->server.port();
}

// The host is the caller's choice, so a test can use the name in the certificate or another one
// that does not match it.
std::string FakeHomeAssistant::url(std::string_view host) const {
  return std::string(impl_->server.tls() ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port());
}

// Takes effect with the next request; replies in progress and open web socket sessions keep their
// copy.
void FakeHomeAssistant::set_behaviour(HaBehaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour = std::move(behaviour);
}

// Returns a copy, because sessions may append while the test is looking through it.
std::vector<HaHttpRequest> FakeHomeAssistant::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> FakeHomeAssistant::ws_frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

int FakeHomeAssistant::tls_failures() const {
  return impl_->server.tls_failures();
}

}  // namespace korvendal::fakes

namespace korvendal::fakes {
// Rises once per finished web socket session, however it ended, so a test can wait for it to learn
// that a client has let go.
int FakeHomeAssistant::ws_sessions_ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_ended;
}
}  // namespace korvendal::fakes
