#pragma once
// The one road from the window to work that waits (the service, the stick, the network): a worker
// thread whose result is handed back on the UI thread, counted while it is in flight.
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "gui/window_handle.hpp"

namespace korvendal::gui {

// The requests run_on_worker started whose result has not been handed back (or dropped) yet.
int requests_in_flight();
// Counts one request in flight for as long as it lives (a request made on a thread that
// run_on_worker did not start, such as the live-reload discovery's configuration load).
class RequestInFlight {
 public:
  RequestInFlight();
  ~RequestInFlight();
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;
};

namespace detail {
// The thread behind run_on_worker (gui/workers.cpp): runs `work` on a detached thread, counted
// in requests_in_flight() until the closure it gives has run on the UI thread (or was dropped).
// An exception from `work` becomes "{prefix}{what}" for `failed` on the UI thread.
bool run_counted(const WindowHandle& handle, std::string error_prefix,
                 std::function<std::function<void(AppWindow*)>()> work,
                 std::function<void(std::string)> failed);
}  // namespace detail

// The one road for a request to the service (and for any other work of the window that waits on
// the stick or the network): `request` runs on a worker and its result goes to `done` on the UI
// thread, with the window or nullptr when it is gone (state kept beside the window is still to be
// put right then). A `request` that returns nothing gives `done` the window alone. A request that
// throws gives `failed` its text ("{prefix}{what}", or "{prefix}unbekannter Fehler"). Returns
// false when no thread can be started: nothing runs. The body may post_to_ui on its way; those
// closures run before `done`.
//   run_on_worker(r.handle, "Fehler: ", [] { return service_request(ipc::req::Status{}); },
//                 [r](AppWindow* w, ServiceAnswer a) { if (w) … });
template <typename Request, typename Done>
bool run_on_worker(const WindowHandle& handle, std::string error_prefix, Request request, Done done,
                   std::function<void(std::string)> failed = {}) {
  return detail::run_counted(
      handle, std::move(error_prefix),
      [request = std::move(request),
       done = std::move(done)]() mutable -> std::function<void(AppWindow*)> {
        if constexpr (std::is_void_v<decltype(request())>) {
          request();
          return [done](AppWindow* w) mutable { done(w); };
        } else {
          auto result = request();
          return [done, result = std::move(result)](AppWindow* w) mutable {
            done(w, std::move(result));
          };
        }
      },
      std::move(failed));
}

// Work that waits for as long as the user or the server takes (a Login Flow polling until it is
// confirmed) or for the rest of the process (the live-reload listener and its discovery): not a
// request, so nothing waits for it to end; what it asks the service counts while it asks
// (RequestInFlight). Otherwise as run_on_worker: an exception becomes "{prefix}{what}" for
// `failed` on the UI thread; false when no thread can be started.
bool start_background_worker(std::string error_prefix, std::function<void()> body,
                             std::function<void(std::string)> failed = {});

}  // namespace korvendal::gui
