#pragma once
// The window controller: what its handlers, timer bodies and posted closures capture. Its parts
// have files of their own: the window handle and the UI dispatcher (gui/window_handle.hpp), the
// worker road (gui/worker_road.hpp), the hand-over between threads (gui/hand_over.hpp,
// gui/worker_channels.hpp) and the state (gui/gui_state.hpp). Everything except WorkerSlot,
// Channel, the shared values of gui/worker_channels.hpp and post_to_ui belongs to the UI thread.
//
// How an area of the window adds its behaviour:
//   - Each area has one file (handlers_<area>.cpp) with `void install_<area>_handlers(Controller&)`
//     and its timer bodies / start-up steps (all declared in gui/handlers.hpp); run_gui calls
//     them in start-up order. Install with `c.window->set_<callback>_handler(...)`. A handler
//     captures `c.ref()` (a ControllerRef: window handle, state, channels, slots), never a raw
//     pointer to the window, and starts with the guard:
//         c.window->set_leave_settings_handler([r = c.ref()] {
//           AppWindow* w = r.handle.upgrade();
//           if (!w) return;                      // the window is gone: do nothing
//           w->set_settings_mode(false);
//         });
//     Timer bodies get the Controller& and apply the same guard through c.shared.handle.
//   - A long action runs on a worker thread started by run_on_worker (the only road) and hands
//     its result back to its `done` on the UI thread:
//         run_on_worker(r.handle, "Fehler: ",
//             [cfg] { return do_slow_work(cfg); },        // worker thread: copies only
//             [](AppWindow* w, Result result) {           // UI thread; w is null when gone
//               if (w) w->set_usb_action_text(…result…);
//             },
//             [h = r.handle](std::string text) {          // the body threw: UI thread
//               if (AppWindow* w = h.upgrade())
//                 w->set_usb_action_text(QString::fromStdString(text));
//             });
//     or, on its way, posts to the UI (post_to_ui), puts it into a WorkerSlot that a UI timer
//     takes (r.stick_names, r.restore), or sends it on r.event_load. Handlers, timer bodies and
//     posted closures that throw are reported on standard error and the window goes on
//     (guarded_call).
//   - Service requests: gui/service.hpp (quick or long time-outs, the answer → message texts,
//     gui_load_config / gui_save_config / gui_try_list_usb / gui_look_up_stick).
//   - Tests: tests/gui/gui_fixture.hpp (offscreen Qt, temp config.json, a fake service at
//     KORVENDAL_SOCKET from tests/fakes/fake_service.hpp, short time-outs) and GuiSession
//     (gui/run_gui.hpp) for the whole start-up with the real QML.
#include <memory>
#include <string>
#include <vector>

#include "gui/app_window.hpp"
#include "gui/gui_state.hpp"
#include "gui/hand_over.hpp"
#include "gui/window_handle.hpp"
#include "gui/worker_channels.hpp"
#include "gui/worker_road.hpp"

namespace korvendal::gui {

// Everything a handler, timer body or posted closure may capture. Cheap to copy.
struct ControllerRef {
  WindowHandle handle;
  std::shared_ptr<GuiState> state;
  std::shared_ptr<EventLoadChannel> event_load;
  std::shared_ptr<StickNamesSlot> stick_names;
  std::shared_ptr<RestoreSlot> restore;
  std::shared_ptr<bool> copy_running;  // UI thread only
};

// What run_gui builds and hands to the install functions.
struct Controller {
  AppWindow* window = nullptr;  // UI thread only; valid while the event loop runs
  ControllerRef shared;
  ControllerRef ref() const { return shared; }
};

// The German month names, January first.
const std::vector<std::string>& month_names();

}  // namespace korvendal::gui
