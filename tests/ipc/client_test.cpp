#include "ipc/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fakes/fake_service.hpp"
#include "fakes/scoped_env.hpp"
#include "support/wait.hpp"

namespace korvendal::ipc {
namespace {

TEST(SocketPath, FromTheEnvironmentOrTheDefault) {
  EXPECT_EQ(socket_path_from(nullptr), "/run/korvendal.sock");
  EXPECT_EQ(socket_path_from("/tmp/k.sock"), "/tmp/k.sock");
  EXPECT_EQ(socket_path_from(""), "");  // kept: connecting to it then fails
  EXPECT_EQ(socket_path_from("/tmp/\xff.sock"), "/run/korvendal.sock");

  {
    const fakes::ScopedEnv other("KORVENDAL_SOCKET", "/tmp/other.sock");
    EXPECT_EQ(socket_path(), "/tmp/other.sock");
  }
  const fakes::ScopedEnv none("KORVENDAL_SOCKET", nullptr);
  EXPECT_EQ(socket_path(), "/run/korvendal.sock");
}

TEST(SocketPath, AnEmptyPathFailsAtConnect) {
  auto r = send_request("", req::Ping{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Verbindung abgelehnt");
  auto too_long = send_request("/tmp/" + std::string(200, 'x'), req::Ping{});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "Name zu lang für das Dateisystem");
}

// The socket address of `path` (a path too long for it is the test's own fault).
sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A peer on a real socket that reads one request and then does `then` with the connection.
class OnePeer {
 public:
  OnePeer(const std::string& path, std::function<void(int)> then) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unix_address(path);
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0)
      throw std::runtime_error("peer");
    thread_ = std::thread([this, then = std::move(then)] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      (void)::recv(c, buf, sizeof buf, 0);
      then(c);
      ::close(c);
    });
  }
  ~OnePeer() {
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

// A peer on a real socket that answers every connection with `reply` at once, before it reads
// the request, and then reads the request; until it goes.
class AnswerAtOnce {
 public:
  AnswerAtOnce(const std::string& path, std::string reply) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unix_address(path);
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("peer");
    thread_ = std::thread([this, reply = std::move(reply)] {
      for (;;) {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        char buf[512];
        (void)::recv(c, buf, sizeof buf, 0);
        ::close(c);
      }
    });
  }
  ~AnswerAtOnce() {
    stop_ = true;
    // One more connection wakes the accept.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unix_address(path_);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    thread_.join();
    ::close(fd);
    ::close(listener_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

std::string temp_socket(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("kv-ipc-") + std::to_string(::getpid()) + "-" + name))
      .string();
}

// The answer time-out is short only where running out is what is tested; where the peer ends the
// exchange itself, it must not run out first on a slow machine.
const RequestTimeouts kLimits{testing::kPatience, testing::kPatience};
const RequestTimeouts kShortAnswer{testing::kPatience, std::chrono::milliseconds(300)};

// Every way an exchange can end without a reply gets one verdict from when it failed: before the
// request went out the service is not reachable, after it the service did not answer, and a
// whole line that does not read is an answer the window cannot use. The texts are German.
TEST(ExchangeVerdict, FromWhenItFailed) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<fakes::FakeService>(const std::string&)> serve;
    std::function<void(int)> peer;  // used when `serve` is empty
    TransportFailure kind;
    const char* text;
    bool nobody, absent, timed_out;
  };
  using fakes::FakeService;
  const auto scripted = [](fakes::ServiceStep step) {
    return [step](const std::string& path) {
      auto svc = std::make_unique<FakeService>(path);
      svc->script("Ping", {step});
      return svc;
    };
  };
  const auto send_text = [](std::string text) {
    return [text](int c) { (void)::send(c, text.data(), text.size(), MSG_NOSIGNAL); };
  };
  const Case cases[] = {
      {"no socket file",
       {},
       {},
       TransportFailure::Unreachable,
       "nicht vorhanden",
       true,
       true,
       false},
      {"read and closed",
       scripted(FakeService::close_without_answer()),
       {},
       TransportFailure::NoAnswer,
       "Verbindung ohne Antwort beendet – startet der Dienst neu?",
       false,
       false,
       false},
      {"reset",
       scripted(FakeService::reset_connection()),
       {},
       TransportFailure::NoAnswer,
       "Verbindung getrennt",
       false,
       false,
       false},
      {"no answer in time",
       scripted(FakeService::never_answer()),
       {},
       TransportFailure::NoAnswer,
       "Zeitüberschreitung beim Warten auf den Dienst",
       false,
       false,
       true},
      {"cut off",
       {},
       send_text("{\"Vers"),
       TransportFailure::NoAnswer,
       "Antwort unvollständig – Verbindung vorher beendet",
       false,
       false,
       false},
      {"a line that does not read",
       {},
       send_text("\"Pongo\"\n"),
       TransportFailure::UnreadableReply,
       "Antwort des Dienstes nicht lesbar",
       false,
       false,
       false},
      {"a line that is no text",
       {},
       send_text("\xff\n"),
       TransportFailure::UnreadableReply,
       "Antwort des Dienstes nicht lesbar",
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_socket("verdict");
    ::unlink(path.c_str());
    std::unique_ptr<FakeService> svc;
    std::unique_ptr<OnePeer> peer;
    if (c.serve) svc = c.serve(path);
    if (c.peer) peer = std::make_unique<OnePeer>(path, c.peer);
    const auto r = send_request(path, req::Ping{}, c.timed_out ? kShortAnswer : kLimits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(r.error().nobody_serves(), c.nobody);
    EXPECT_EQ(r.error().service_absent(), c.absent);
    EXPECT_EQ(r.error().timed_out, c.timed_out);
    svc.reset();
    peer.reset();
    ::unlink(path.c_str());
  }
}

// A socket file with nothing listening refuses the connection: nobody serves it. A reply that
// reads whole is taken also when the line end never came.
TEST(ExchangeVerdict, RefusedIsNobodyAndAWholeReplyWithoutLineEndIsTaken) {
  const std::string path = temp_socket("refused");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  const auto refused = send_request(path, req::Ping{}, kLimits);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransportFailure::Unreachable);
  EXPECT_EQ(refused.error().os_error, ECONNREFUSED);
  EXPECT_TRUE(refused.error().nobody_serves());
  EXPECT_TRUE(refused.error().service_absent());
  {
    OnePeer peer(path, [](int c) { (void)::send(c, "\"Pong\"", 6, MSG_NOSIGNAL); });
    EXPECT_EQ(send_request(path, req::Ping{}, kLimits), Response(resp::Pong{}));
  }
  ::unlink(path.c_str());
}

// An answer that is in when the client looks counts, also when its time is up by then (a thread
// that runs again only after its deadline, on a loaded machine); here the time is up at once.
TEST(ExchangeVerdict, AnAnswerThatIsInWhenTheTimeIsUpIsTaken) {
  const std::string path = temp_socket("in-time");
  AnswerAtOnce peer(path, "\"Pong\"\n");
  const RequestTimeouts no_time{testing::kPatience, std::chrono::milliseconds(0)};
  EXPECT_TRUE(testing::eventually(
      [&] { return send_request(path, req::Ping{}, no_time) == Response(resp::Pong{}); }));
}

}  // namespace
}  // namespace korvendal::ipc
