// The two lists of the settings page: event types and holidays. Every change is stored at once
// through a fresh load of the configuration, so a list save never overwrites the other list or
// a setting with stale values. The main page takes what was stored when it shows again; a failed
// store stays on the page only.
#include <string>
#include <vector>

#include "config/holidays.hpp"
#include "gui/handlers.hpp"
#include "gui/logic/settings.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The common end of a change: the model, the store, the result in the status line.
void store_and_report(AppWindow& w, const std::expected<logic::StoredIn, std::string>& saved) {
  w.set_settings_status_text(qs(logic::store_result_text(saved)));
}

}  // namespace

void gui_show_event_types(AppWindow& w, const GuiState& state) {
  std::vector<EventTypeRow> rows;
  for (const logic::EventTypeRow& r : logic::event_type_rows(state.event_type_list))
    rows.push_back({r.name, r.nextcloud_path, r.folder_filter});
  w.set_event_type_rows(rows);
}

void gui_show_holidays(AppWindow& w, const GuiState& state) {
  std::vector<HolidayRow> rows;
  for (const logic::HolidayRow& r : logic::holiday_rows(state.holiday_list))
    rows.push_back({r.date, r.name, r.enabled});
  w.set_holiday_rows(rows);
}

std::expected<logic::StoredIn, std::string> gui_save_event_types(GuiState& state) {
  return gui_store_page_change(
      state, [&state](config::Config& c) { c.event_types = state.event_type_list; });
}

void install_types_holidays_handlers(Controller& c) {
  AppWindow& window = *c.window;

  window.set_add_event_type_handler(
      [c = c.ref()](const QString& name, const QString& folder, const QString& filter) {
        AppWindow* w = c.handle.upgrade();
        if (!w) return;
        auto type =
            logic::new_event_type(name.toStdString(), folder.toStdString(), filter.toStdString());
        if (!type) return;  // a blank name or folder: silently ignored, the fields stay
        c.state->event_type_list.push_back(std::move(*type));
        gui_show_event_types(*w, *c.state);
        // Cleared as soon as the entry is taken, so also when the store below fails.
        w->set_new_event_type_name(QString());
        w->set_new_event_type_folder(QString());
        w->set_new_event_type_filter(QString());
        const auto saved = gui_save_event_types(*c.state);
        if (AppWindow* still = c.handle.upgrade()) store_and_report(*still, saved);
      });

  window.set_remove_event_type_handler([c = c.ref()](int row) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    logic::remove_row(c.state->event_type_list, row);
    gui_show_event_types(*w, *c.state);
    const auto saved = gui_save_event_types(*c.state);
    if (AppWindow* still = c.handle.upgrade()) store_and_report(*still, saved);
  });

  // Name first, date second: the date field stands first on the page but is the second argument.
  window.set_add_holiday_handler([c = c.ref()](const QString& name, const QString& date) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    logic::NewHoliday added = logic::new_holiday(name.toStdString(), date.toStdString());
    switch (added.check) {
      case logic::HolidayCheck::Ignored:
        return;
      case logic::HolidayCheck::InvalidDate:
        w->set_settings_status_text(qs(std::string(logic::kInvalidDateText)));
        return;
      case logic::HolidayCheck::Accepted:
        break;
    }
    c.state->holiday_list.push_back(std::move(added.holiday));
    gui_show_holidays(*w, *c.state);
    w->set_new_holiday_name(QString());
    w->set_new_holiday_date(QString());
    const auto saved = gui_save_holidays(*c.state);
    if (AppWindow* still = c.handle.upgrade()) store_and_report(*still, saved);
  });

  window.set_remove_holiday_handler([c = c.ref()](int row) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    logic::remove_row(c.state->holiday_list, row);
    gui_show_holidays(*w, *c.state);
    const auto saved = gui_save_holidays(*c.state);
    if (AppWindow* still = c.handle.upgrade()) store_and_report(*still, saved);
  });

  // A switch reports nothing, neither success nor failure.
  window.set_toggle_holiday_handler([c = c.ref()](int row) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    logic::toggle_holiday_row(c.state->holiday_list, row);
    gui_show_holidays(*w, *c.state);
    (void)gui_save_holidays(*c.state);
  });

  window.set_add_statutory_holidays_handler([c = c.ref()](int year) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    const std::size_t added =
        config::merge_holidays(c.state->holiday_list, config::holidays_for_year(year));
    gui_show_holidays(*w, *c.state);
    const auto saved = gui_save_holidays(*c.state);
    AppWindow* still = c.handle.upgrade();
    if (!still) return;
    still->set_settings_status_text(saved ? qs(logic::holidays_added_text(added, *saved))
                                          : qs(logic::store_result_text(saved)));
  });
}

}  // namespace korvendal::gui
