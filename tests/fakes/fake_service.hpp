#pragma once
// A stand-in for the service on a real Unix socket, speaking the project's own codec. It records
// every request line and answers from a script per request name: a reply (after an optional
// delay), closing without an answer (read and close), resetting the connection, or never
// answering (the connection stays open until the fake stops). Requests without a script get `Error`
// "kein Skript für {}".
//
//   FakeService svc(dir / "svc.sock");
//   svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
//   svc.script("Status", {FakeService::never_answer()});
//   setenv("KORVENDAL_SOCKET", svc.path().c_str(), 1);
//   … svc.request_names() == {"GetConfig", "Status"}
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/messages.hpp"

namespace korvendal::fakes {

struct ServiceStep {
  enum class Kind { Reply, Close, Reset, Silent };
  Kind kind = Kind::Reply;
  ipc::Response reply = ipc::resp::Ok{};
  std::chrono::milliseconds delay{0};
};

class FakeService {
 public:
  // Binds and listens at `socket_path` (a stale file there is replaced); mode as umask gives.
  explicit FakeService(std::filesystem::path socket_path);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Answers for `request_name` in order; the last step repeats once the others are used.
  void script(const std::string& request_name, std::vector<ServiceStep> steps);

  static ServiceStep reply(ipc::Response response,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  static ServiceStep error(std::string message);
  static ServiceStep close_without_answer();
  // Reads the request and resets the connection (a service that dies with it).
  static ServiceStep reset_connection();
  static ServiceStep never_answer();

  // Every request line as received (without the line end), and their variant names ("?" for a
  // line that does not read as a request).
  std::vector<std::string> request_lines() const;
  std::vector<std::string> request_names() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void accept_loop();
  void serve(int fd);
  ServiceStep next_step(const std::string& name);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ServiceStep>> scripts_;
  std::map<std::string, std::size_t> used_;
  std::vector<std::string> lines_;
  std::vector<std::string> names_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace korvendal::fakes
