// The stick panel: which stick the window uses and its label, the 5 s refresh, the user's
// choice among several sticks, and the eject, mount and format actions with their texts. The
// window never touches block devices: everything goes to the service.
#include <fmt/format.h>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <thread>

#include "gui/handlers.hpp"
#include "gui/logic/sticks.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

namespace {

constexpr std::string_view kFormatting = "Formatiere USB-Speicher …";
constexpr std::string_view kEjected = "USB-Speicher kann jetzt abgezogen werden.";
constexpr std::string_view kEjectFailed = "Auswerfen fehlgeschlagen: {}";
constexpr std::string_view kMounted = "USB eingebunden.";
constexpr std::string_view kMountFailed = "Einbinden fehlgeschlagen: {}";
constexpr std::string_view kFormatFailed = "Fehler: {}";
// The label FormatUsb gives the fresh file system.
constexpr std::string_view kVolumeLabel = "USB";
// After a copy said its stick was pulled out: how often and how far apart the panel asks until
// the service no longer lists it (it unmounts a pulled stick within its 2 s watch).
constexpr int kRemovalLooks = 10;
constexpr std::chrono::milliseconds kRemovalPause{400};

// Writes the label and remembers the stick behind it (UI thread).
void show_label(AppWindow& w, GuiState& state, const logic::StickLabel& label) {
  w.set_usb_ready(label.present);
  w.set_storage_status_text(QString::fromStdString(label.text));
  state.labelled_stick = label.stick;
}

// The label of a fresh stick list, or why the service gave none.
using Listing = std::expected<logic::StickLabel, ServiceFailure>;

Listing list_label(const std::optional<std::string>& selection) {
  auto sticks = gui_try_list_usb();
  if (!sticks) return std::unexpected(std::move(sticks.error()));
  return logic::stick_label(*sticks, selection);
}

// Only a list says anything about the sticks: without one the panel keeps the last known state
// (greyed) and shows why, instead of claiming that no stick is there; one that heard nothing
// asks again as soon as the service answers (UI thread).
void show_listing(const ControllerRef& ref, AppWindow& w, const Listing& listing) {
  if (!listing) {
    w.set_usb_service_text(QString::fromStdString(listing.error().text));
    if (listing.error().state != ServiceState::Answered) gui_await_service(ref);
    gui_free_space_heard_nothing(ref, w, listing.error());
    gui_panel_got_no_list(ref, w, listing.error().state);
    return;
  }
  w.set_usb_service_text(QString());
  show_label(w, *ref.state, *listing);
  gui_service_answered(ref, w);
  gui_panel_listed(ref, w, listing->mounts);
}

// An action's result: its text, or the failure of its request (the service's silence or
// absence goes when it answers again; its words when the panel shows that what they were about
// has ended) with what it was about.
struct ActionText {
  std::string text;
  std::optional<ServiceFailure> failure = std::nullopt;
  FailureScope scope = {};
  // The stick list gave no list, so the action asked nothing else.
  bool no_list() const { return failure && scope.stick_list; }
};

void show_action_text(const ControllerRef& ref, AppWindow& w, const ActionText& a) {
  if (a.failure)
    return gui_show_failure(ref, w, ServiceLine::UsbAction, *a.failure, {}, {}, a.scope);
  gui_line_written(ref, ServiceLine::UsbAction);
  w.set_usb_action_text(QString::fromStdString(a.text));
}

ActionText no_list_text(const ServiceFailure& failure) {
  return {failure.text, failure, FailureScope{std::nullopt, true}};
}

// The action's request and its wording for an `Error`: the expected reply's text, or the
// failure about `stick`.
template <typename Expected, typename Text>
ActionText action_text(const ipc::Request& request, std::string_view error_wording,
                       std::optional<std::string> stick, Text text) {
  const ServiceAnswer a = service_request(request);
  if (a) {
    if (const auto* done = std::get_if<Expected>(&*a)) return {text(*done)};
  }
  const ServiceFailure failure = service_failure(a, error_wording);
  return {failure.text, failure, FailureScope{std::move(stick), false}};
}

ActionText eject_text(const std::expected<std::optional<std::string>, ServiceFailure>& mount) {
  if (!mount) return no_list_text(mount.error());
  if (!*mount) return {std::string(logic::kNoEjectStickText)};
  return action_text<ipc::resp::Ok>(ipc::req::Eject{**mount}, kEjectFailed, **mount,
                                    [](const ipc::resp::Ok&) { return std::string(kEjected); });
}

ActionText mount_text() {
  return action_text<ipc::resp::Ok>(ipc::req::MountUsb{}, kMountFailed, std::nullopt,
                                    [](const ipc::resp::Ok&) { return std::string(kMounted); });
}

ActionText format_text(const std::optional<records::UsbInfo>& confirmed) {
  const auto sticks = gui_try_list_usb();
  if (!sticks) return no_list_text(sticks.error());
  const auto device = logic::confirmed_format_device(*sticks, confirmed);
  if (!device) return {std::string(logic::kNoFormatDeviceText)};
  return action_text<ipc::resp::Formatted>(
      ipc::req::FormatUsb{*device, std::string(kVolumeLabel)}, kFormatFailed, confirmed->mountpoint,
      [](const ipc::resp::Formatted& done) { return done.text; });
}

// The entry names of the looked-up stick; empty on any failure.
std::vector<std::string> entry_names(const std::optional<std::string>& mount) {
  if (!mount) return {};
  const ServiceAnswer a = service_request(ipc::req::ListStick{*mount});
  if (a) {
    if (const auto* items = std::get_if<ipc::resp::StickItems>(&*a))
      return logic::stick_entry_names(items->items);
  }
  return {};
}

// Clears the refresh's running flag however its thread ends.
struct RunningFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~RunningFlag() {
    if (flag) flag->store(false);
  }
};

// From a worker: the panel follows a fresh stick list at once; the names may take the stick's
// time. Gives the mount point whose names are to be read, if any.
std::optional<std::string> post_stick_list(const ControllerRef& ref,
                                           const std::vector<records::UsbInfo>& sticks,
                                           const std::optional<std::string>& chosen) {
  logic::StickLabel label = logic::stick_label(sticks, chosen);
  const std::vector<std::string> mounts = logic::usb_mount_points(sticks);
  const int index = logic::stick_index(sticks, chosen);
  std::optional<std::string> mount;
  if (label.present) mount = logic::find_usb_stick(sticks, chosen);
  post_to_ui([ref, label = std::move(label), mounts, index] {
    AppWindow* w = ref.handle.upgrade();
    if (!w) return;
    show_listing(ref, *w, label);
    // An unchanged list is not written again, so an open chooser stays open.
    w->set_usb_devices(to_qt(mounts));
    w->set_usb_device_index(index);
  });
  return mount;
}

void post_listing_error(const ControllerRef& ref, ServiceFailure error) {
  post_to_ui([ref, listing = Listing(std::unexpected(std::move(error)))] {
    if (AppWindow* w = ref.handle.upgrade()) show_listing(ref, *w, listing);
  });
}

bool lists_mount(const std::vector<records::UsbInfo>& sticks, const std::string& mount) {
  return std::ranges::any_of(sticks,
                             [&](const records::UsbInfo& s) { return s.mountpoint == mount; });
}

}  // namespace

void gui_apply_stick_label(Controller& c, const std::optional<StickListing>& early) {
  AppWindow* w = c.shared.handle.upgrade();
  if (!w) return;
  // Not in yet: asked on a worker like every later refresh.
  if (!early) return gui_refresh_sticks(c.ref());
  if (!*early) return show_listing(c.ref(), *w, std::unexpected(early->error()));
  show_listing(c.ref(), *w, logic::stick_label(**early, c.shared.state->stick_selection->get()));
}

void gui_stick_refresh_tick(Controller& c) {
  gui_refresh_sticks(c.ref());
}

void gui_refresh_sticks(const ControllerRef& ref) {
  if (!ref.handle.upgrade()) return;
  GuiState& st = *ref.state;
  auto running = st.stick_refresh_running;
  // A slow service must not pile up refresh threads: skip while the last one still asks.
  if (running->exchange(true)) return;
  const std::uint64_t tick = ++st.stick_refresh_ticks;
  auto selection = st.stick_selection;
  auto names_running = st.stick_names_running;
  auto order = st.stick_names_order;
  const bool started = run_on_worker(
      ref.handle, "",
      [ref, running, selection, names_running, order, tick] {
        std::optional<std::string> mount;
        {
          RunningFlag clear{running};
          auto listed = gui_try_list_usb();
          if (!listed) {
            post_listing_error(ref, std::move(listed.error()));
            return;
          }
          mount = post_stick_list(ref, *listed, selection->get());
        }
        if (!mount) {
          order->put(*ref.stick_names, tick, {});
          return;
        }
        // One listing at a time; a later tick lists again.
        if (names_running->exchange(true)) return;
        RunningFlag clear_names{names_running};
        order->put(*ref.stick_names, tick, entry_names(mount));
      },
      [](AppWindow*) {});
  if (!started) running->store(false);
}

void gui_refresh_sticks_after_removal(const ControllerRef& c, std::string mount) {
  if (!c.handle.upgrade()) return;
  GuiState& st = *c.state;
  const std::uint64_t tick = ++st.stick_refresh_ticks;
  (void)run_on_worker(
      c.handle, "",
      [ref = c, mount = std::move(mount), tick, selection = st.stick_selection,
       order = st.stick_names_order] {
        for (int look = 1;; ++look) {
          auto listed = gui_try_list_usb();
          if (!listed) return post_listing_error(ref, std::move(listed.error()));
          if (!lists_mount(*listed, mount) || look == kRemovalLooks) {
            const auto other = post_stick_list(ref, *listed, selection->get());
            order->put(*ref.stick_names, tick, entry_names(other));
            return;
          }
          std::this_thread::sleep_for(kRemovalPause);
        }
      },
      [](AppWindow*) {});
}

namespace {

// The choice is checked against a fresh list on a worker; the panel keeps its state meanwhile.
void install_select_usb_device_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_select_usb_device_handler([ref = c.ref()](int row) {
    if (!ref.handle.upgrade()) return;
    auto selection = ref.state->stick_selection;
    (void)run_on_worker(
        ref.handle, "",
        [selection, row]() -> Listing {
          auto sticks = gui_try_list_usb();
          if (!sticks) return std::unexpected(std::move(sticks.error()));
          if (auto mount = logic::chosen_mount_point(*sticks, row)) selection->set(*mount);
          return logic::stick_label(*sticks, selection->get());
        },
        // The chooser's list and index follow with the next refresh.
        [ref](AppWindow* w, const Listing& listing) {
          if (w) show_listing(ref, *w, listing);
        });
  });
}

void install_eject_usb_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_eject_usb_handler([ref = c.ref()] {
    AppWindow* w = ref.handle.upgrade();
    // While a format runs its stick is offered for nothing; only its own result ends it.
    if (!w || w->format_running()) return;
    const auto finish = [h = ref.handle](std::string text) {
      if (AppWindow* w = h.upgrade()) w->set_usb_action_text(QString::fromStdString(text));
    };
    auto selection = ref.state->stick_selection;
    const bool started = run_on_worker(
        ref.handle, fmt::format(fmt::runtime(kEjectFailed), ""),
        [selection] { return eject_text(gui_look_up_stick(selection->get())); },
        [ref](AppWindow* w, const ActionText& a) {
          if (w) show_action_text(ref, *w, a);
        },
        finish);
    if (!started) finish(fmt::format(fmt::runtime(kEjectFailed), "kein Thread verfügbar"));
  });
}

void install_request_mount_usb_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_request_mount_usb_handler([ref = c.ref()] {
    AppWindow* w = ref.handle.upgrade();
    // The stick a format unmounted stays unmounted until the format is done.
    if (!w || w->format_running()) return;
    auto selection = ref.state->stick_selection;
    const auto on_error = [h = ref.handle](std::string text) {
      if (AppWindow* w = h.upgrade()) w->set_usb_action_text(QString::fromStdString(text));
    };
    struct Mounted {
      ActionText text;
      Listing label;
    };
    const bool started = run_on_worker(
        ref.handle, fmt::format(fmt::runtime(kMountFailed), ""),
        [selection] {
          ActionText text = mount_text();
          return Mounted{std::move(text), list_label(selection->get())};
        },
        [ref](AppWindow* w, const Mounted& m) {
          if (!w) return;
          // The listing first: the action's line belongs to what it shows. A refusal is about
          // the sticks there now (nothing to mount among them): it ends when others are listed.
          ActionText text = m.text;
          if (m.label) text.scope.listed = m.label->mounts;
          show_listing(ref, *w, m.label);
          show_action_text(ref, *w, text);
        },
        on_error);
    if (!started) on_error(fmt::format(fmt::runtime(kMountFailed), "kein Thread verfügbar"));
  });
}

void install_confirm_format_usb_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_confirm_format_usb_handler([ref = c.ref()] {
    AppWindow* w = ref.handle.upgrade();
    // One format at a time: a second confirmation would format whatever is found next.
    if (!w || w->format_running()) return;
    w->set_format_running(true);
    w->set_usb_action_text(qt_text(kFormatting));
    // The stick's albums go: a completeness result about them, or one still being worked
    // out, no longer says anything.
    GuiState& st = *ref.state;
    ++st.completeness_checks;
    if (!st.completeness_text.empty() && w->status_text() == qt_text(st.completeness_text))
      w->set_status_text(QString());
    st.completeness_text.clear();
    // Pinned to the stick the dialog showed when the user confirmed: never another one.
    const std::optional<records::UsbInfo> confirmed = ref.state->labelled_stick;
    const auto finish = [ref](const ActionText& a) {
      if (AppWindow* w = ref.handle.upgrade()) {
        w->set_format_running(false);
        show_action_text(ref, *w, a);
      }
    };
    struct Formatted {
      ActionText text;
      Listing label;
    };
    const bool started = run_on_worker(
        ref.handle, fmt::format(fmt::runtime(kFormatFailed), ""),
        [confirmed, selection = ref.state->stick_selection] {
          ActionText text = format_text(confirmed);
          // The stick as it is after the format (mounted again or not), so that the panel
          // does not ask for a stick until the next tick; a service that gave no list just now
          // is not asked again.
          Listing label = text.no_list() ? Listing(std::unexpected(*text.failure))
                                         : list_label(selection->get());
          return Formatted{std::move(text), std::move(label)};
        },
        [ref, finish](AppWindow* w, const Formatted& f) {
          if (w) show_listing(ref, *w, f.label);
          finish(f.text);
        },
        [finish](std::string text) { finish(ActionText{std::move(text)}); });
    if (!started)
      finish(ActionText{fmt::format(fmt::runtime(kFormatFailed), "kein Thread verfügbar")});
  });
}

}  // namespace

void install_stick_handlers(Controller& c) {
  install_select_usb_device_handler(c);
  install_eject_usb_handler(c);
  install_request_mount_usb_handler(c);
  install_confirm_format_usb_handler(c);
}

}  // namespace korvendal::gui
