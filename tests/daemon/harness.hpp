#pragma once
// The service started in-process on a real Unix socket in a temporary folder, with the
// same start-up code as `--daemon`; and a raw client for byte-level exchanges.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "daemon/server.hpp"
#include "ipc/messages.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace korvendal::daemon::testing {

// The suite's throwaway folder, open to other users: the service's tests run requests and
// programs as one.
class TempDir : public korvendal::testing::TempDir {
 public:
  TempDir() { open_to_others(); }
};

class Harness {
 public:
  // `config_path` defaults to {dir}/etc/config.json, the socket to {dir}/k.sock.
  explicit Harness(const std::filesystem::path& dir);
  ~Harness();

  // Starts the service and waits until it listens (or ended). Returns the error text
  // when it ended before listening.
  std::optional<std::string> start(Options options);
  // Stops it and returns the text daemon_main returned.
  std::string stop();
  // Waits for daemon_main to return by itself.
  std::optional<std::string> wait_ended(std::chrono::milliseconds timeout);
  // Stores `config` as the service's configuration with its cache in `cache`; both folders are
  // created.
  std::expected<void, std::string> store_config(config::Config config,
                                                const std::filesystem::path& cache) const;

  std::shared_ptr<DaemonState> state;
  std::string socket_path;
  std::atomic<int> shutdowns{0};

 private:
  std::thread thread_;
  std::promise<void> listening_;
  std::promise<std::string> result_;
  std::shared_future<std::string> result_future_;
  std::function<void()> stop_;
  std::mutex mutex_;
  bool stopped_ = false;
};

// A connected Unix stream socket for writing raw bytes and reading raw lines.
class RawConn {
 public:
  explicit RawConn(const std::string& path);
  ~RawConn();
  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Ends the writing side (the peer reads the end of the stream).
  void shutdown_write();
  // The next line without its "\n"; none when the peer closed or nothing came in time.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = korvendal::testing::kPatience);
  // True when bytes (or the end of the stream) arrive within the time; nothing is read.
  bool readable(std::chrono::milliseconds timeout = korvendal::testing::kPatience);
  // The bytes sent that the peer has not read yet (all of them gone once the peer closed).
  std::size_t unread_by_peer() const;
  // True when the peer closed the connection (end of stream) within the time.
  bool closed_by_peer(std::chrono::milliseconds timeout = korvendal::testing::kPatience);

 private:
  // Waits for what the peer sends next and keeps it, or notes the end of the stream; false once
  // `deadline` has passed.
  bool receive(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One request sent by another user: a child process that is `uid` with `gid` as its only
// group (a member of the socket's group when that is the service's) sends `request` on the
// socket at `path` and reads one reply line. The reply, or why there is none.
std::expected<ipc::Response, std::string> request_as(uid_t uid, gid_t gid, const std::string& path,
                                                     const ipc::Request& request);
// The same with a line of the caller's own (one that no request built in memory can be): the
// reply line without its "\n", or why there is none.
std::expected<std::string, std::string> line_as(uid_t uid, gid_t gid, const std::string& path,
                                                std::string line);

// systemd's side of sd_notify: a datagram socket the service is told about in NOTIFY_SOCKET,
// read only when the test reads it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& path() const { return path_; }
  // The next message, or none when nothing comes within the time.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Fills the queue with messages of the test's own until the kernel takes no more: the next
  // sender waits until the test reads, as it does while systemd reloads. How many went in.
  int fill();
  // Reads until no message has come for `quiet`; false when messages keep coming for `limit`.
  bool quiet_for(std::chrono::milliseconds quiet,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::string path_;
  int fd_ = -1;
};

// Waits for a state (support/wait.hpp).
using korvendal::testing::eventually;

}  // namespace korvendal::daemon::testing
