#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "gui/controller.hpp"

namespace korvendal::gui {

namespace {
// Lives on the UI thread for the rest of the process once opened: workers may post to it after
// the window (or the whole run_gui) is gone, so it must never dangle.
std::atomic<QObject*> g_dispatcher{nullptr};
std::atomic<bool> g_open{false};
std::atomic<int> g_requests{0};
}  // namespace

int requests_in_flight() {
  return g_requests.load();
}

RequestInFlight::RequestInFlight() {
  ++g_requests;
}

RequestInFlight::~RequestInFlight() {
  --g_requests;
}

AppWindow* WindowHandle::upgrade() const {
  if (thread_ == nullptr || QThread::currentThread() != thread_) return nullptr;
  AppWindow* w = window_.data();
  if (w == nullptr || w->gone()) return nullptr;
  return w;
}

void open_ui_dispatcher() {
  if (g_dispatcher.load() == nullptr) g_dispatcher.store(new QObject);
  g_open.store(true);
}

void close_ui_dispatcher() {
  g_open.store(false);
}

void post_to_ui(std::function<void()> closure) {
  QObject* d = g_dispatcher.load();
  if (d == nullptr || !g_open.load()) return;
  QMetaObject::invokeMethod(
      d,
      [c = std::move(closure)] {
        if (g_open.load()) guarded_call("einer Rückmeldung", c);
      },
      Qt::QueuedConnection);
}

namespace {

// Starts one detached operating-system thread running `body`. Any exception it lets out is
// caught and turned into "{prefix}{what}" (or "{prefix}unbekannter Fehler"), which is posted to
// `on_error` on the UI thread. Returns false (and runs nothing) when no thread can be started.
bool start_worker(std::string error_prefix, std::function<void()> body,
                  std::function<void(std::string)> on_error = {}) {
  try {
    std::thread([prefix = std::move(error_prefix), body = std::move(body),
                 on_error = std::move(on_error)]() mutable {
      std::string failure;
      try {
        body();
        return;
      } catch (const std::exception& e) {
        failure = prefix + e.what();
      } catch (...) {
        failure = prefix + "unbekannter Fehler";
      }
      if (on_error) post_to_ui([on_error = std::move(on_error), failure] { on_error(failure); });
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

namespace detail {

bool run_counted(const WindowHandle& handle, std::string error_prefix,
                 std::function<std::function<void(AppWindow*)>()> work,
                 std::function<void(std::string)> failed) {
  // Counted until the hand-back (or the failure) has run on the UI thread, or was dropped.
  auto counted = std::make_shared<RequestInFlight>();
  std::function<void(std::string)> on_error;
  if (failed)
    on_error = [counted, failed = std::move(failed)](std::string text) { failed(std::move(text)); };
  return start_worker(
      std::move(error_prefix),
      [handle, counted, work = std::move(work)] {
        std::function<void(AppWindow*)> done = work();
        post_to_ui([handle, counted, done = std::move(done)] { done(handle.upgrade()); });
      },
      std::move(on_error));
}

}  // namespace detail

bool start_background_worker(std::string error_prefix, std::function<void()> body,
                             std::function<void(std::string)> failed) {
  return start_worker(std::move(error_prefix), std::move(body), std::move(failed));
}

const std::vector<std::string>& month_names() {
  static const std::vector<std::string> names{"Januar",    "Februar", "März",     "April",
                                              "Mai",       "Juni",    "Juli",     "August",
                                              "September", "Oktober", "November", "Dezember"};
  return names;
}

}  // namespace korvendal::gui
