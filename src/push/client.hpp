#pragma once
// The notify_push client: one WebSocket connection to the endpoint at a time, logged in with
// the user name and the app password as its first two text frames; every file-change message
// sends one reload notice. It reconnects by itself after 1, 2, 4, … up to 60 s (1 s after a
// clean end) and runs until the stop flag is set. Its messages go to standard error only.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "push/channel.hpp"
#include "push/socket.hpp"

namespace korvendal::push {

// Writes one message line (without its line end); default: standard error.
using LineSink = std::function<void(std::string_view)>;
void write_stderr_line(std::string_view line);

struct PushClientOptions {
  SocketOptions socket;
  // The 200 ms steps of the wait between connections; default: sleeping the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  LineSink log;  // default: write_stderr_line
};

// Runs the connect, read and wait loop on the calling thread until `stop` is set.
void run_push_client(const std::string& endpoint, const std::string& username,
                     const std::string& app_password, const std::atomic<bool>& stop,
                     const ReloadSender& reload, const PushClientOptions& options = {});

// The push thread's body: run_push_client with everything the client needs of its own; any
// failure to set it up is written as "notify_push: Runtime-Fehler".
void push_thread(std::string endpoint, std::string username, std::string app_password,
                 std::shared_ptr<std::atomic<bool>> stop, const ReloadSender& reload,
                 PushClientOptions options = {});

}  // namespace korvendal::push
