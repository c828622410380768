// The free-space dialog: the top-level entries of the chosen stick with their marks, the
// service's proposal for a wanted amount of space, and deleting what the user marked. Listing and
// deleting may take the long time-out, and the proposal reads the whole stick, so all three run
// on a worker while the dialog says so.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/handlers.hpp"
#include "gui/logic/sticks.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

namespace {

constexpr std::string_view kListingText = "Lese USB-Speicher …";
constexpr std::string_view kDeletingText = "Lösche ausgewählte Einträge …";
constexpr std::string_view kPlanningText = "Ermittle Vorschlag …";
constexpr std::string_view kErrorWording = "Fehler: {}";

// The entries below `root`, all unmarked, or why the service gave no listing: a listing that did
// not come is not an empty stick.
std::expected<std::vector<StickItem>, ServiceFailure> load_entries(const std::string& root) {
  const ServiceAnswer answer = service_request(ipc::req::ListStick{root});
  if (answer) {
    if (const auto* items = std::get_if<ipc::resp::StickItems>(&*answer))
      return logic::stick_items_from(items->items);
  }
  return std::unexpected(service_failure(answer, kServiceReports));
}

void refresh(AppWindow& w, const GuiState& state) {
  std::vector<StickRow> rows;
  rows.reserve(state.stick_items.size());
  for (logic::StickRow& r : logic::stick_rows(state.stick_items))
    rows.push_back(StickRow{std::move(r.name), std::move(r.size_text), r.selected});
  w.set_stick_rows(rows);
  w.set_stick_summary_text(QString::fromStdString(logic::stick_summary_text(state.stick_items)));
}

void refresh_if_alive(const ControllerRef& r) {
  if (AppWindow* w = r.handle.upgrade()) refresh(*w, *r.state);
}

// What a listing or deletion worker hands back: the stick it read (none: no stick found), its
// entries, and the message that replaces the summary (none: the summary stays).
struct FreeSpaceResult {
  std::optional<std::string> root;
  std::vector<StickItem> items;
  std::optional<std::string> message;
  // The stick or its entries could not be listed (then the message says why): the rows shown
  // are not the stick's.
  std::optional<ServiceState> unlisted;
};

void list_free_space(const ControllerRef& r);

// UI thread: applies the result of request number `request` unless a later one was started.
void apply_result(const ControllerRef& r, std::uint64_t request, FreeSpaceResult result) {
  GuiState& st = *r.state;
  if (st.free_space_request != request) return;
  st.free_space_busy = false;
  st.free_space_root = result.root.value_or(std::string());
  st.stick_items = std::move(result.items);
  AppWindow* w = r.handle.upgrade();
  if (w == nullptr) return;
  refresh(*w, st);
  if (result.unlisted && result.message) {
    // Silence or absence: the dialog lists the stick once the service answers again. Its words
    // stay until the dialog is opened again, its own refresh.
    if (*result.unlisted != ServiceState::Answered) {
      gui_show_service_failure(r, *w, ServiceLine::StickSummary, *result.message, {},
                               [](const ControllerRef& again, Asking) { list_free_space(again); });
    } else {
      gui_line_written(r, ServiceLine::StickSummary);
      w->set_stick_summary_text(QString::fromStdString(*result.message));
    }
    return;
  }
  if (!result.root) w->set_stick_summary_text(qt_text(logic::kNoStickText));
  if (result.message) w->set_stick_summary_text(QString::fromStdString(*result.message));
}

// The names the service proposes to delete, or why there is no proposal.
using Plan = std::expected<std::vector<std::string>, std::string>;

// UI thread: applies the proposal of request number `request` unless the dialog changed since
// (reopened, marked by hand, another proposal asked for). A failure leaves the marks and says so.
void apply_plan(const ControllerRef& r, std::uint64_t request, const Plan& plan) {
  GuiState& st = *r.state;
  if (st.free_space_request != request || !st.free_space_planning) return;
  st.free_space_planning = false;
  if (plan) logic::apply_free_plan(st.stick_items, *plan);
  AppWindow* w = r.handle.upgrade();
  if (w == nullptr) return;
  refresh(*w, st);
  if (!plan) w->set_stick_summary_text(QString::fromStdString(plan.error()));
}

// A hand-made change of the marks wins over a proposal still being worked out.
void drop_pending_plan(GuiState& st) {
  if (!st.free_space_planning) return;
  st.free_space_planning = false;
  ++st.free_space_request;
}

// Empties the dialog, shows `pending_text` and runs `work` on a worker; its result (or the text
// of a failure) comes back through apply_result.
void run_dialog_step(const ControllerRef& r, AppWindow& w, std::string_view pending_text,
                     std::optional<std::string> root, std::function<FreeSpaceResult()> work) {
  GuiState& st = *r.state;
  const std::uint64_t request = ++st.free_space_request;
  st.free_space_busy = true;
  st.free_space_planning = false;
  st.stick_items.clear();
  refresh(w, st);
  w.set_stick_summary_text(qt_text(pending_text));
  const auto failed = [r, request, root](std::string text) {
    apply_result(r, request, FreeSpaceResult{root, {}, std::move(text), std::nullopt});
  };
  const bool started = run_on_worker(
      r.handle, "Fehler: ", std::move(work),
      [r, request](AppWindow*, FreeSpaceResult result) {
        apply_result(r, request, std::move(result));
      },
      failed);
  if (!started) failed("Fehler: kein Thread verfügbar");
}

// The entries of `root` into `out`, or why they could not be listed: after the message there is
// (the outcome of a deletion) when `after_message`, else in its place.
void take_entries(FreeSpaceResult& out, const std::string& root, bool after_message) {
  auto entries = load_entries(root);
  if (entries) {
    out.items = std::move(*entries);
    return;
  }
  out.unlisted = entries.error().state;
  if (after_message && out.message)
    *out.message += " " + entries.error().text;
  else
    out.message = std::move(entries.error().text);
}

// Looks up the stick and lists its entries on a worker, the dialog saying so meanwhile.
void list_free_space(const ControllerRef& r) {
  AppWindow* w = r.handle.upgrade();
  if (w == nullptr) return;
  // The stick lookup goes with the listing: both wait for the service.
  run_dialog_step(r, *w, kListingText, std::nullopt, [selection = r.state->stick_selection] {
    FreeSpaceResult out;
    auto stick = gui_look_up_stick(selection->get());
    if (!stick) {
      out.message = std::move(stick.error().text);
      out.unlisted = stick.error().state;
      return out;
    }
    out.root = std::move(*stick);
    if (out.root) take_entries(out, *out.root, false);
    return out;
  });
}

}  // namespace

void gui_free_space_heard_nothing(const ControllerRef& c, AppWindow& w,
                                  const ServiceFailure& failure) {
  const GuiState& st = *c.state;
  if (failure.state == ServiceState::Answered || (!st.free_space_busy && !st.free_space_planning))
    return;
  const std::string shown = w.stick_summary_text().toStdString();
  // It says so already.
  if (std::ranges::any_of(st.service_failure_lines, [&](const ServiceFailureLine& l) {
        return l.line == ServiceLine::StickSummary && l.text == shown;
      }))
    return;
  // The request keeps waiting: once the service answers, the line says again what it waits for.
  gui_show_service_failure(c, w, ServiceLine::StickSummary, failure.text, shown);
}

namespace {

void install_open_free_space_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_open_free_space_handler([r = c.ref()] { list_free_space(r); });
}

void install_free_space_preselect_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_free_space_preselect_handler([r = c.ref()](int strategy) {
    AppWindow* w = r.handle.upgrade();
    if (w == nullptr) return;
    GuiState& st = *r.state;
    if (st.free_space_busy) return;  // no entries yet; the pending text stays
    const std::uint64_t needed =
        logic::needed_bytes_from_mb_text(w->free_space_mb_text().toStdString());
    if (st.free_space_root.empty()) {
      drop_pending_plan(st);
      refresh(*w, st);
      return;
    }
    // The rows stay as they are while the service works out the proposal.
    const std::uint64_t request = ++st.free_space_request;
    st.free_space_planning = true;
    w->set_stick_summary_text(qt_text(kPlanningText));
    const auto failed = [r, request](std::string text) {
      apply_plan(r, request, std::unexpected(std::move(text)));
    };
    const bool started = run_on_worker(
        r.handle, "Fehler: ",
        [plan = ipc::req::FreePlan{st.free_space_root, needed, logic::free_strategy(strategy)}] {
          const ServiceAnswer answer = service_request(plan);
          const auto reply = expect_answer<ipc::resp::FreePlan>(answer, kErrorWording);
          Plan proposed = std::vector<std::string>{};
          if (reply) {
            for (const records::FreeItem& item : reply->items) proposed->push_back(item.name);
          } else {
            proposed = std::unexpected(reply.error());
          }
          return proposed;
        },
        [r, request](AppWindow*, const Plan& proposed) { apply_plan(r, request, proposed); },
        failed);
    if (!started) failed("Fehler: kein Thread verfügbar");
  });
}

// Marks change in the state even when the window is gone; only the refresh needs it. While
// a listing or deletion runs there is nothing to mark, and its pending text stays.
void install_free_space_select_all_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_free_space_select_all_handler([r = c.ref()](bool selected) {
    if (r.state->free_space_busy) return;
    drop_pending_plan(*r.state);
    logic::select_all_items(r.state->stick_items, selected);
    refresh_if_alive(r);
  });
}

void install_free_space_toggle_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_free_space_toggle_handler([r = c.ref()](int row) {
    if (r.state->free_space_busy) return;
    drop_pending_plan(*r.state);
    logic::toggle_item(r.state->stick_items, row);
    refresh_if_alive(r);
  });
}

void install_delete_selected_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_delete_selected_handler([r = c.ref()] {
    AppWindow* w = r.handle.upgrade();
    if (w == nullptr) return;
    GuiState& st = *r.state;
    if (st.free_space_busy) return;  // the running listing or deletion reports first
    // What is marked now is what the user sees and deletes.
    drop_pending_plan(st);
    const std::string root = st.free_space_root;
    std::vector<std::string> names = logic::marked_names(st.stick_items);
    if (root.empty() || names.empty()) {
      w->set_stick_summary_text(qt_text(logic::kNothingSelectedText));
      return;
    }
    run_dialog_step(r, *w, kDeletingText, root, [root, names = std::move(names)] {
      const ServiceAnswer answer = service_request(ipc::req::Delete{root, names});
      const auto deleted = expect_answer<ipc::resp::Deleted>(answer, kErrorWording);
      FreeSpaceResult out;
      out.root = root;
      out.message = deleted ? logic::deleted_text(*deleted) : deleted.error();
      // The stick as it is now, whatever became of the deletion; a listing that fails for the
      // same silence as the deletion says it once.
      const bool deletion_heard = verdict(answer) == ServiceState::Answered;
      if (deletion_heard) {
        take_entries(out, root, true);
      } else {
        const std::string lost = *out.message;
        take_entries(out, root, false);
        if (out.unlisted) out.message = lost;
      }
      return out;
    });
  });
}

}  // namespace

void install_free_space_handlers(Controller& c) {
  install_open_free_space_handler(c);
  install_free_space_preselect_handler(c);
  install_free_space_select_all_handler(c);
  install_free_space_toggle_handler(c);
  install_delete_selected_handler(c);
}

}  // namespace korvendal::gui
