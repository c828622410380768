#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <exception>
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

bool start_worker(std::string error_prefix, std::function<void()> body,
                  std::function<void(std::string)> on_error) {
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

const std::vector<std::string>& month_names() {
  static const std::vector<std::string> names{"Januar",    "Februar", "März",     "April",
                                              "Mai",       "Juni",    "Juli",     "August",
                                              "September", "Oktober", "November", "Dezember"};
  return names;
}

}  // namespace korvendal::gui
