/*
 * Keeps a push connection going and turns its file-change messages into reload notices.
 * run_push_client opens one connection after another through run_connection, which logs in, reads
 * until the connection ends and returns either nothing or an error text. That result picks the log
 * line and the next wait. push_thread wraps the loop for use as a thread body.
 */
#include "push/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "push/message.hpp"

namespace korvendal::push {

namespace {

constexpr std::uint64_t kMaxDelaySeconds = 60;
constexpr std::chrono::milliseconds kWaitStep{200};

// How one connection ended: cleanly (nothing) or with an error text.
std::optional<std::string> run_connection(const std::string& endpoint, const std::string& username,
                                          const std::string& app_password,
                                          const std::atomic<bool>& stop, const ReloadSender& reload,
                                          const PushClientOptions& options) {
  PushSocket socket(options.socket);
  if (auto opened = socket.connect(endpoint); !opened) return "Verbindung: " + opened.error();
  if (auto sent = socket.send_text(username); !sent) return "Senden Benutzer: " + sent.error();
  if (auto sent = socket.send_text(app_password); !sent) return "Senden Passwort: " + sent.error();
  for (;;) {
    if (stop.load()) return std::nullopt;
    Frame frame = socket.read_text(stop);
    switch (frame.kind) {
      case Frame::Kind::Stopped:
      case Frame::Kind::End:
        return std::nullopt;
      case Frame::Kind::Error:
        return "Lesen: " + frame.data;
      case Frame::Kind::Text:
        break;
    }
    const PushEvent event = parse_push_message(frame.data);
    switch (event.kind) {
      // A refused login is handled like a network failure: it is returned, logged and tried again
      // after the wait.
      case PushEvent::Kind::Error:
        return "Authentifizierung abgelehnt: " + event.text;
      case PushEvent::Kind::FileChanged:
        reload.send();
        break;
      default:
        break;
    }
  }
}

}  // namespace

void write_stderr_line(std::string_view line) {
  // Joined first, so text and line end go out in one fwrite and lines of other threads cannot fall
  // between them.
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void run_push_client(const std::string& endpoint, const std::string& username,
                     const std::string& app_password, const std::atomic<bool>& stop,
                     const ReloadSender& reload, const PushClientOptions& options) {
  const LineSink log = options.log ? options.log : LineSink(&write_stderr_line);
  const auto sleep = options.sleep ? options.sleep : [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::uint64_t delay = 1;
  for (;;) {
    if (stop.load()) return;
    const auto failure = run_connection(endpoint, username, app_password, stop, reload, options);
    if (!failure) {
      if (stop.load()) return;
      // Only a clean end resets the delay. The doubling below still follows, so a failure on the
      // next connection announces 2 s.
      delay = 1;
      log("notify_push: Verbindung getrennt, verbinde neu …");
    } else {
      log(fmt::format("notify_push: {} (neuer Versuch in {}s)", *failure, delay));
    }
    // Waits in short steps so that a stop takes effect after about 200 ms at the latest; a delay
    // of 1 s is five steps.
    for (std::uint64_t waited = 0; waited < delay * 1000 && !stop.load();
         waited += kWaitStep.count()) {
      sleep(kWaitStep);
    }
    // Gives 1, 2, 4, 8, 16, 32 and then 60, as 64 is capped.
    delay = std::min(delay * 2, kMaxDelaySeconds);
  }
}

void push_thread(std::string endpoint, std::string username, std::string app_password,
                 std::shared_ptr<std::atomic<bool>> stop, const ReloadSender& reload,
                 PushClientOptions options) {
  const LineSink log = options.log ? options.log : LineSink(&write_stderr_line);
  try {
    if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
    run_push_client(endpoint, username, app_password, *stop, reload, options);
  } catch (...) {
    // An exception leaving a thread's function would end the whole process. Here it ends only the
    // push client, which is not started again.
    log("notify_push: Runtime-Fehler");
  }
}

}  // namespace korvendal::push
