// The free-space dialog: the top-level entries of the chosen stick with their marks, the
// service's proposal for a wanted amount of space, and deleting what the user marked. Blocking
// requests on the UI thread; listing and deleting may take the long time-out.
#include "gui/handlers.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

namespace {

// The entries below `root`, all unmarked; nothing when the service gives no listing.
std::vector<StickItem> load_entries(const std::string& root) {
  const ServiceAnswer answer = service_request(ipc::req::ListStick{root});
  if (answer) {
    if (const auto* items = std::get_if<ipc::resp::StickItems>(&*answer))
      return logic::stick_items_from(items->items);
  }
  return {};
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

}  // namespace

void install_free_space_handlers(Controller& c) {
  AppWindow& window = *c.window;
  window.set_open_free_space_handler([r = c.ref()] {
    AppWindow* w = r.handle.upgrade();
    if (w == nullptr) return;
    GuiState& st = *r.state;
    const std::optional<std::string> stick = gui_find_usb_stick(st);
    if (!stick) {
      st.free_space_root.clear();
      st.stick_items.clear();
      refresh(*w, st);
      w->set_stick_summary_text(qt_text(logic::kNoStickText));
      return;
    }
    st.stick_items = load_entries(*stick);
    st.free_space_root = *stick;
    refresh(*w, st);
  });

  window.set_free_space_preselect_handler([r = c.ref()](int strategy) {
    AppWindow* w = r.handle.upgrade();
    if (w == nullptr) return;
    GuiState& st = *r.state;
    const std::uint64_t needed =
        logic::needed_bytes_from_mb_text(w->free_space_mb_text().toStdString());
    if (!st.free_space_root.empty()) {
      std::vector<std::string> proposed;
      const ServiceAnswer answer = service_request(
          ipc::req::FreePlan{st.free_space_root, needed, logic::free_strategy(strategy)});
      if (answer) {
        if (const auto* plan = std::get_if<ipc::resp::FreePlan>(&*answer)) {
          for (const records::FreeItem& item : plan->items) proposed.push_back(item.name);
        }
      }
      logic::apply_free_plan(st.stick_items, proposed);
    }
    refresh(*w, st);
  });

  // Marks change in the state even when the window is gone; only the refresh needs it.
  window.set_free_space_select_all_handler([r = c.ref()](bool selected) {
    logic::select_all_items(r.state->stick_items, selected);
    refresh_if_alive(r);
  });
  window.set_free_space_toggle_handler([r = c.ref()](int row) {
    logic::toggle_item(r.state->stick_items, row);
    refresh_if_alive(r);
  });

  window.set_delete_selected_handler([r = c.ref()] {
    AppWindow* w = r.handle.upgrade();
    if (w == nullptr) return;
    GuiState& st = *r.state;
    const std::string root = st.free_space_root;
    const std::vector<std::string> names = logic::marked_names(st.stick_items);
    if (root.empty() || names.empty()) {
      w->set_stick_summary_text(qt_text(logic::kNothingSelectedText));
      return;
    }
    const ServiceAnswer answer = service_request(ipc::req::Delete{root, names});
    const auto deleted = expect_answer<ipc::resp::Deleted>(answer, "Fehler: {}");
    const std::string message = deleted ? logic::deleted_text(*deleted) : deleted.error();
    st.stick_items = load_entries(root);
    refresh(*w, st);
    w->set_stick_summary_text(QString::fromStdString(message));
  });
}

}  // namespace korvendal::gui
