// Copying: the start of a copy onto the chosen stick, the 400 ms status poll that follows it, and
// the cancel request. The copy job runs in the service; the window only starts, watches and
// stops it. Every request (the stick lookup and start, the poll, the cancel) is sent from a
// worker, so a silent service never holds the window.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <QGuiApplication>
#include <QTextLayout>

#include "gui/event_list.hpp"
#include "gui/handlers.hpp"
#include "gui/logic/copy_outcome.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

namespace {

constexpr std::string_view kNoEventText = "Keine Veranstaltung gewählt.";
constexpr std::string_view kNoStickText = "Kein USB-Speicher erkannt.";
constexpr std::string_view kPreparingText = "Wird vorbereitet …";
constexpr std::string_view kCancellingText = "Wird abgebrochen …";
constexpr std::string_view kErrorWording = "Fehler: {}";
// The copy the window follows ended without an outcome: the service that ran it is gone.
constexpr std::string_view kRestartedText =
    "Kopieren unterbrochen – der Dienst wurde neu gestartet. Bitte die Veranstaltung erneut "
    "kopieren.";
constexpr std::string_view kLostText =
    "Kopieren unterbrochen – der Dienst ist nicht erreichbar. Bitte die Veranstaltung erneut "
    "kopieren, sobald er wieder läuft.";

// The ending is read under the event column. At the window's least width (1024) the column's
// text is 1024 − 260 (the USB panel) − 2 × 14 (its margins) wide, in the window's font; there it
// takes at most four lines.
constexpr qreal kOutcomeWidth = 1024 - 260 - 2 * 14;
constexpr int kOutcomeLines = 4;

bool outcome_fits(std::string_view text) {
  QTextLayout layout(qt_text(text), QGuiApplication::font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(kOutcomeWidth);
    if (++lines > kOutcomeLines) break;
  }
  layout.endLayout();
  return lines <= kOutcomeLines;
}

int saturated_int(std::uint64_t n) {
  return static_cast<int>(std::min<std::uint64_t>(n, std::numeric_limits<int>::max()));
}

// Clears the poll's running flag when the last holder lets go: the worker, and the posted result
// once it ran (or was dropped unrun).
class PollRunning {
 public:
  explicit PollRunning(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  PollRunning(const PollRunning&) = delete;
  PollRunning& operator=(const PollRunning&) = delete;
  ~PollRunning() { flag_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// UI thread: the followed copy is over; `text` (none: the last one stays) is its outcome.
void end_copy(const ControllerRef& r, AppWindow& w, std::optional<std::string> text) {
  *r.copy_running = false;
  r.state->copy_unreachable_since.reset();
  r.state->copy_cancel_refused = false;
  w.set_copy_active(false);
  w.set_copy_cancelling(false);
  w.set_copy_cancel_text(QString());
  if (text) w.set_copy_status_text(QString::fromStdString(*text));
}

// UI thread: whether `album` counts as unfinished; the rows follow at once.
void mark_album(const ControllerRef& r, AppWindow& w, const std::string& album, bool unfinished) {
  bool changed = false;
  {
    ListStateLoan list(*r.state);
    changed = logic::mark_unfinished(*list, album, unfinished);
  }
  if (changed) rebuild_event_rows(w, *r.state);
}

// A service without a copy behind it: not active, and neither a last item nor an error. Every
// copy that ran in this service left one of them, so the service that ran ours was restarted.
bool is_fresh_service(const records::CopyStatus& s) {
  return !s.active && !s.last_error && s.current.empty();
}

// UI thread: one poll's answer. `starts` is the number of copies started when it was sent.
void apply_status(const ControllerRef& r, std::uint64_t starts, const ServiceAnswer& answer) {
  if (!*r.copy_running || r.state->copy_starts != starts) return;
  AppWindow* w = r.handle.upgrade();
  if (w == nullptr) return;
  GuiState& st = *r.state;
  // By the exchange's verdict. Nobody serves the socket: the process that ran the copy is gone.
  // A short gap (a restart under way) is waited out; the restarted service then says so itself.
  // A service that is there but did not answer (or dropped the poll) may still be copying, and
  // one this user may not reach says nothing of the copy: the poll goes on.
  if (verdict(answer) != ServiceState::Answered) {
    if (!answer.error().nobody_serves()) {
      st.copy_unreachable_since.reset();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!st.copy_unreachable_since) st.copy_unreachable_since = now;
    if (now - *st.copy_unreachable_since >= st.copy_lost_after) {
      end_copy(r, *w, std::nullopt);
      // Once the service runs again the line no longer waits for it: the copy is still lost.
      gui_show_service_failure(r, *w, ServiceLine::CopyStatus, std::string(kLostText),
                               std::string(kRestartedText));
    }
    return;
  }
  st.copy_unreachable_since.reset();
  // The service answers again: the panel (and the progress row, which says the copy's state is
  // not known while the panel has no answer) asks it now rather than at its next tick.
  if (!w->usb_service_text().isEmpty()) gui_refresh_sticks(r);
  gui_service_answered(r, *w);
  // A cancel that did not reach the service is said only while it does not answer.
  if (!st.copy_cancel_refused) w->set_copy_cancel_text(QString());
  // Any other reply changes nothing: the next tick asks again.
  const auto* reply = answer ? std::get_if<ipc::resp::Status>(&*answer) : nullptr;
  if (reply == nullptr) return;
  const records::CopyStatus& s = reply->status;
  if (is_fresh_service(s)) {
    end_copy(r, *w, std::string(kRestartedText));
    return;
  }
  w->set_copy_total(saturated_int(s.total));
  w->set_copy_done(saturated_int(s.done));
  w->set_copy_progress(s.total == 0 ? 0.0f
                                    : static_cast<float>(s.done) / static_cast<float>(s.total));
  // While a cancel is under way its text stays until the copy has ended.
  if (!w->copy_cancelling() || !s.active)
    w->set_copy_status_text(QString::fromStdString(s.current));
  if (s.active) return;
  std::string outcome = logic::copy_outcome_text(s, outcome_fits);
  end_copy(r, *w, outcome == s.current ? std::nullopt : std::optional(std::move(outcome)));
  switch (records::copy_ending(s)) {
    case records::CopyEnding::Finished:
      // Only a verified copy makes the album count as copied again; the stick is read anew now,
      // so its row shows it without waiting for the panel's next tick.
      mark_album(r, *w, st.copy_album, false);
      gui_refresh_sticks(r);
      return;
    case records::CopyEnding::StickRemoved:
      // The service knows the stick is gone: the panel stops offering it now, not at the next
      // tick.
      gui_refresh_sticks_after_removal(r, st.copy_stick);
      return;
    case records::CopyEnding::Failed:
    case records::CopyEnding::Cancelled:
    case records::CopyEnding::Running:
    case records::CopyEnding::None:
      return;
  }
}

}  // namespace

void gui_copy_event(const ControllerRef& c, const std::optional<EventSelection>& selection,
                    bool autoradio) {
  AppWindow* w = c.handle.upgrade();
  if (w == nullptr) return;
  const EventSelection chosen = selection.value_or(EventSelection{});
  if (chosen.event_path.empty()) {
    w->set_copy_status_text(qt_text(kNoEventText));
    return;
  }
  GuiState& st = *c.state;
  // One start at a time: the stick lookup and the start wait for the service on a worker.
  if (st.copy_starting) return;
  st.copy_starting = true;
  w->set_copy_status_text(qt_text(kPreparingText));
  struct Start {
    std::expected<std::optional<std::string>, ServiceFailure> stick;
    ServiceAnswer answer = std::unexpected(ipc::TransportError{});
  };
  const auto started = [c, chosen](AppWindow* w, const Start& start) {
    GuiState& st = *c.state;
    st.copy_starting = false;
    if (w == nullptr) return;
    if (!start.stick) {
      // No stick list says nothing about the stick: the line says why (silence and absence until
      // the service answers, its words until the panel lists again).
      gui_show_failure(c, *w, ServiceLine::CopyStatus, start.stick.error(), {}, {},
                       FailureScope{std::nullopt, true});
      return;
    }
    gui_line_written(c, ServiceLine::CopyStatus);
    if (!*start.stick) {
      w->set_copy_status_text(qt_text(kNoStickText));
      return;
    }
    if (!expect_answer<ipc::resp::Ok>(start.answer, kErrorWording)) {
      // A refusal stays while its stick is listed and the service answers the panel.
      gui_show_failure(c, *w, ServiceLine::CopyStatus, service_failure(start.answer, kErrorWording),
                       {}, {}, FailureScope{**start.stick, false});
      return;
    }
    w->set_copy_active(true);
    w->set_copy_cancelling(false);
    w->set_copy_done(0);
    w->set_copy_total(0);
    w->set_copy_progress(0.0f);
    w->set_copy_status_text(qt_text(kPreparingText));
    *c.copy_running = true;
    st.copy_unreachable_since.reset();
    st.copy_cancel_refused = false;
    w->set_copy_cancel_text(QString());
    ++st.copy_starts;
    st.copy_album = chosen.album_name;
    st.copy_stick = **start.stick;
    // Until this copy is verified its album does not count as copied, whatever the stick holds.
    mark_album(c, *w, chosen.album_name, true);
  };
  const bool running = run_on_worker(
      c.handle, "",
      [chosen, autoradio, selection = st.stick_selection] {
        Start out;
        out.stick = gui_look_up_stick(selection->get());
        if (out.stick && *out.stick)
          out.answer = service_request(
              ipc::req::CopyEvent{chosen.event_path, **out.stick, chosen.album_name, autoradio});
        return out;
      },
      started,
      [c](std::string text) {
        c.state->copy_starting = false;
        if (AppWindow* w = c.handle.upgrade())
          w->set_copy_status_text(QString::fromStdString(text));
      });
  if (!running) {
    st.copy_starting = false;
    w->set_copy_status_text(
        QString::fromStdString(fmt::format(fmt::runtime(kErrorWording), "kein Thread verfügbar")));
  }
}

void gui_copy_status_poll(Controller& c) {
  const ControllerRef& r = c.shared;
  if (!r.copy_running || !*r.copy_running) return;
  if (r.handle.upgrade() == nullptr) return;
  // A hung service must not pile up poll threads: skip while the last poll still waits.
  const auto running = r.state->copy_poll_running;
  if (running->exchange(true)) return;
  auto token = std::make_shared<PollRunning>(running);
  // Without a thread the token goes at once, and the next tick tries again.
  (void)run_on_worker(
      r.handle, "", [token] { return service_request(ipc::req::Status{}); },
      [r, token, starts = r.state->copy_starts](AppWindow*, const ServiceAnswer& answer) {
        apply_status(r, starts, answer);
      });
}

void install_copy_handlers(Controller& c) {
  c.window->set_copy_event_handler([r = c.ref()] {
    AppWindow* w = r.handle.upgrade();
    if (w == nullptr) return;
    gui_copy_event(r, r.state->event_selection, w->autoradio_enabled());
  });
  c.window->set_cancel_copy_handler([r = c.ref()](bool rollback) {
    AppWindow* w = r.handle.upgrade();
    // What the line said before: a copy that ended while the dialog was still open gets its
    // ending back once the service has answered.
    const QString before = w != nullptr ? w->copy_status_text() : QString();
    if (w != nullptr) {
      w->set_copy_status_text(qt_text(kCancellingText));
      // The job may take a minute to stop (the current item, a rollback on a slow stick): the
      // row says so until the poll sees the end.
      if (*r.copy_running) {
        w->set_copy_cancelling(true);
        w->set_copy_cancel_text(QString());
      }
    }
    // Sent from a worker whether or not the window is still there.
    (void)run_on_worker(
        r.handle, "", [rollback] { return service_request(ipc::req::CancelCopy{rollback}); },
        [r, before, followed = *r.copy_running, starts = r.state->copy_starts](
            AppWindow* w, const ServiceAnswer& answer) {
          if (w == nullptr) return;
          if (!followed || !*r.copy_running || r.state->copy_starts != starts) {
            // No copy of ours runs any more: nothing will end the cancel's text.
            if (!*r.copy_running && w->copy_status_text() == qt_text(kCancellingText))
              w->set_copy_status_text(before);
            return;
          }
          const auto ok = expect_answer<ipc::resp::Ok>(answer, "{}");
          if (ok) return;  // the poll sees the copy end
          // Refused (the job is already finishing) or never delivered: the copy goes on, and the
          // line under its row says why. A refusal stays until the copy has ended; the row
          // offers no second cancel meanwhile.
          r.state->copy_cancel_refused = verdict(answer) == ServiceState::Answered;
          w->set_copy_cancelling(false);
          w->set_copy_status_text(before);
          w->set_copy_cancel_text(QString::fromStdString(ok.error()));
        });
  });
}

}  // namespace korvendal::gui
