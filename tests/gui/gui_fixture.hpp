#pragma once
// Shared set-up of the window's controller tests: a Qt application (offscreen unless the
// environment says otherwise), a temp folder for config.json and the caches, a fake service at
// KORVENDAL_SOCKET, and short time-outs.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config_guard.hpp"
#include "fakes/fake_service.hpp"
#include "gui/controller.hpp"
#include "gui/service.hpp"
#include "gui/window.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

// Readable values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace korvendal::gui::testing {

// The budget of a wait for a state, in the milliseconds the waits below take.
inline constexpr int kPatienceMs = static_cast<int>(korvendal::testing::kPatience.count());

// Runs the event loop until `holds()` is true or `timeout_ms` have passed; whether it held. The
// window's tests wait this way for a state (support/wait.hpp's budget unless they name one).
template <typename Pred>
bool wait_until(Pred holds, int timeout_ms = kPatienceMs) {
  QElapsedTimer timer;
  timer.start();
  while (!holds()) {
    if (timer.elapsed() >= timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits for a condition and fails the test (ending it) when it never held. QtTest's QTRY macros
// only return from the function outside a QtTest run, which would let a test pass unseen.
#define KV_WAIT_TRUE(expr, timeout_ms)                                                            \
  ASSERT_TRUE(                                                                                    \
      ::korvendal::gui::testing::wait_until([&] { return static_cast<bool>(expr); }, timeout_ms)) \
      << "waited " << (timeout_ms) << " ms for " #expr
#define KV_WAIT_EQ(actual, expected, timeout_ms)                                        \
  do {                                                                                  \
    (void)::korvendal::gui::testing::wait_until([&] { return (actual) == (expected); }, \
                                                timeout_ms);                            \
    ASSERT_EQ(actual, expected) << "after waiting " << (timeout_ms) << " ms";           \
  } while (false)

// Until `window` has drawn a frame with what changed before; whether it did within the budget.
// The frame is told on the render thread: it reaches this thread queued, to a receiver that goes
// with this call, so a frame drawn after the wait finds nothing of it left.
inline bool frame_drawn(QQuickWindow* window, int timeout_ms = kPatienceMs) {
  QObject here;
  bool drawn = false;
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &here, [&drawn] { drawn = true; }, Qt::QueuedConnection);
  window->update();
  return wait_until([&drawn] { return drawn; }, timeout_ms);
}

// Waits until every request the controller sent from a worker has been handed back.
inline void settle(int timeout_ms = kPatienceMs) {
  if (!wait_until([] { return requests_in_flight() == 0; }, timeout_ms))
    ADD_FAILURE() << "requests still in flight after " << timeout_ms << " ms";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The longest gap between the ticks of a 10 ms timer from its construction until `worst()`:
// how long the event loop stood still meanwhile.
class LoopGapMeter {
 public:
  LoopGapMeter() {
    clock_.start();
    ticker_.setInterval(10);
    QObject::connect(&ticker_, &QTimer::timeout, [this] {
      const qint64 now = clock_.elapsed();
      worst_ = std::max(worst_, now - last_);
      last_ = now;
    });
    ticker_.start();
  }
  qint64 worst() {
    ticker_.stop();
    return worst_;
  }

 private:
  QElapsedTimer clock_;
  QTimer ticker_;
  qint64 last_ = 0, worst_ = 0;
};

class GuiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ensure_application();
    temp_.emplace();
    dir_ = temp_->path();
    config_file_ = dir_ / "config" / "korvendal" / "config.json";
    set_gui_config_path(config_file_);
    socket_ = dir_ / "svc.sock";
    ::setenv("KORVENDAL_SOCKET", socket_.c_str(), 1);
    saved_timeouts_ = service_timeouts();
    service_timeouts() =
        ServiceTimeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(400),
                        std::chrono::milliseconds(10'000)};
  }
  void TearDown() override {
    // Workers still running may write the configuration: they end (a stopped service ends
    // what it left unanswered) before its folder goes.
    service_.reset();
    settle(60'000);
    service_timeouts() = saved_timeouts_;
    drop_config_path();
    temp_.reset();
  }
  fakes::FakeService& start_service() {
    service_ = std::make_unique<fakes::FakeService>(socket_);
    return *service_;
  }
  // The service is stopped but its socket file stayed: every connection is refused.
  void leave_refusing_socket() {
    service_.reset();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.string().size());
    std::filesystem::remove(socket_);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);  // bound, never listening
    ASSERT_EQ(bound, 0);
  }

  std::optional<korvendal::testing::TempDir> temp_;
  std::filesystem::path dir_;  // temp_'s
  std::filesystem::path config_file_;
  std::filesystem::path socket_;
  std::unique_ptr<fakes::FakeService> service_;
  ServiceTimeouts saved_timeouts_;
};

}  // namespace korvendal::gui::testing
