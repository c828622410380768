#pragma once
// Nextcloud peers for tests, loopback only.
//
// FakeNextcloud: a scripted HTTP server on 127.0.0.1 (ephemeral port) for what a real WebDAV
// server cannot do on demand: status sequences, retry-after headers, reset connections, bodies
// cut off midway, stalled responses, refused connections. It records every request with its
// arrival time and the peak number of requests in flight (read, not yet answered). Routes are
// plain functions from a request to a response, so Nextcloud's other endpoints (Login Flow,
// OCS capabilities, …) are added by the tests that need them; an endpoint that takes the
// connection over (a WebSocket) fits in as one more Action handled in the session loop.
//
// RcloneWebdav: a real WebDAV server (`rclone serve webdav`) over a local folder, at the same
// URL layout as Nextcloud ("/remote.php/dav/files/USER/"), with Basic authentication.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvendal::testing {
class TempDir;
}

namespace korvendal::fakes {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after "?", without it
  FakeHeaders headers;
  std::string body;
  std::chrono::steady_clock::time_point arrived;  // when the whole request was read

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // User name and password of a Basic Authorization header.
  std::optional<std::pair<std::string, std::string>> basic_auth() const;
};

struct FakeResponse {
  enum class Action {
    Respond,  // send the response
    Reset,    // close the connection with a reset, without any answer
    Stall,    // send nothing (or only `cut_after` bytes of the head+body) for `stall`, then close
    CutBody,  // send the head (with the full Content-Length) and `cut_after` body bytes, close
  };
  Action action = Action::Respond;
  int status = 200;
  FakeHeaders headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering (the request stays in flight)
  std::size_t cut_after = 0;
  std::chrono::milliseconds stall{0};
  bool stall_after_head = false;  // Stall: send the head and `cut_after` body bytes first

  static FakeResponse with_status(int status, std::string body = {}, FakeHeaders headers = {});
  static FakeResponse reset();
  static FakeResponse stalled(std::chrono::milliseconds how_long);
  static FakeResponse cut(int status, std::string body, std::size_t send_bytes);
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeNextcloud {
 public:
  FakeNextcloud();
  ~FakeNextcloud();
  FakeNextcloud(const FakeNextcloud&) = delete;
  FakeNextcloud& operator=(const FakeNextcloud&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // A route: `method` ("*" for any) and `path` (exact, or a prefix when it ends in "*").
  // Later routes are tried first. Requests no route takes get 404.
  void on(std::string method, std::string path, FakeHandler handler);
  // The next answers for a route key, one per request, before its handler (or 404) answers.
  void script(std::string method, std::string path, std::vector<FakeResponse> responses);
  // Forgets routes, scripts, recorded requests and the peak.
  void clear();

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  int peak_in_flight() const;
  int in_flight() const;

  // Closes the listening socket (connections are then refused) and opens it again on the same
  // port. Connections already accepted go on.
  void stop_listening();
  void resume_listening();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A multistatus body for `entries` (href, is_collection, size), the way Nextcloud writes it.
struct FakeDavEntry {
  std::string href;
  bool is_collection = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> last_modified;
};
std::string fake_multistatus(const std::vector<FakeDavEntry>& entries);

class RcloneWebdav {
 public:
  // PEM files of the server's certificate and key: served over https when given.
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };

  // Serves `root` at http://127.0.0.1:PORT/remote.php/dav/files/{user}/ on a port the kernel
  // gives rclone, and waits until rclone has named it and accepts connections on it. The error says
  // why it could not start. `extra_args` go to rclone as they are (such as "--dir-cache-time", "0s"
  // for tests that change the tree while it is served).
  static std::expected<std::unique_ptr<RcloneWebdav>, std::string> start(
      std::string root, std::string user, std::string password,
      std::optional<Tls> tls = std::nullopt, std::vector<std::string> extra_args = {});
  ~RcloneWebdav();  // stops the server by its pid
  RcloneWebdav(const RcloneWebdav&) = delete;
  RcloneWebdav& operator=(const RcloneWebdav&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT" (https with Tls)
  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }

 private:
  RcloneWebdav() = default;
  std::unique_ptr<korvendal::testing::TempDir> log_dir_;  // rclone's log, where it names its port
  int pid_ = -1;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A self-signed certificate for 127.0.0.1 and localhost (P-256), written by the openssl
// program into `folder` as cert.pem and key.pem.
std::expected<RcloneWebdav::Tls, std::string> make_test_certificate(const std::string& folder);

// A free TCP port on 127.0.0.1 at the time of the call.
std::uint16_t free_loopback_port();

// --- Nextcloud's own endpoints, served the way Nextcloud answers them -----------------------

// Login Flow v2: POST /index.php/login/v2 starts a flow ({"poll":{"token","endpoint"},"login"});
// POST /index.php/login/v2/poll with the form field `token` answers 404 until the flow is
// confirmed, then once 200 with {"server","loginName","appPassword"} (the token is then used up,
// later polls get 404 again). Scripts of the fake (script()) still go first.
struct FakeLoginFlow {
  std::string token = "pollToken-8c1f";
  std::string login_name = "anna";
  std::string app_password = "AppPw-kx93-Qq2L";
  std::string server;  // the `server` of the result; empty: the fake's base URL
  // The poll that is answered with the result (1 = the first); 0: never confirmed.
  int confirm_on_poll = 1;
};
void serve_login_flow(FakeNextcloud& nc, FakeLoginFlow flow);
inline constexpr const char* kFakeLoginStart = "/index.php/login/v2";
inline constexpr const char* kFakeLoginPoll = "/index.php/login/v2/poll";

// OCS capabilities (GET /ocs/v2.php/cloud/capabilities): 401 without the right Basic
// credentials; with `websocket` the notify_push capability advertises that endpoint.
void serve_capabilities(FakeNextcloud& nc, std::string user, std::string password,
                        std::optional<std::string> websocket);
inline constexpr const char* kFakeCapabilities = "/ocs/v2.php/cloud/capabilities";

// The capabilities document (the OCS envelope) with or without notify_push.
std::string fake_capabilities_json(const std::optional<std::string>& websocket);

}  // namespace korvendal::fakes
