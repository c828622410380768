// The two lists of the settings page: event types and holidays. Every change is stored at once
// on a worker, by the road "Speichern" takes: a fresh load of the configuration, so a list save
// never overwrites the other list or a setting with stale values. The main page takes what was
// stored when it shows again; a failed store is said on the page and taken back off its list.
#include <functional>
#include <string>
#include <string_view>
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

constexpr std::string_view kStoringText = "Speichere …";

// How a list edit reports its store: always, or only when it failed (the switches).
enum class Report { Always, FailureOnly };

void report_store(AppWindow& w, const std::expected<logic::StoredIn, std::string>& saved,
                  Report report) {
  if (saved && report == Report::FailureOnly) return;
  w.set_settings_status_text(qs(logic::store_result_text(saved)));
}

// UI thread: a list store is over. Once no other one is under way the page shows its lists as
// they are stored: a failed store takes its change back off the page.
void finish_list_store(const ControllerRef& c, AppWindow* w, const PageStore& store,
                       const std::function<void(AppWindow&, const PageStore&)>& report) {
  GuiState& st = *c.state;
  if (st.page_list_stores > 0) --st.page_list_stores;
  take_page_store(st, store);
  if (st.page_lists_stored && store.result) {
    if (store.types_changed) st.page_lists_stored->event_types = store.stored.event_types;
    if (store.holidays_changed) st.page_lists_stored->holidays = store.stored.holidays;
  }
  const bool page_open = st.main_page_lists.has_value();
  if (!store.result && page_open && st.page_lists_stored && st.page_list_stores == 0) {
    st.event_type_list = st.page_lists_stored->event_types;
    st.holiday_list = st.page_lists_stored->holidays;
    if (w) {
      gui_show_event_types(*w, st);
      gui_show_holidays(*w, st);
    }
  }
  if (w) report(*w, store);
}

}  // namespace

void gui_store_page_lists(const ControllerRef& c, bool types, bool holidays,
                          std::function<void(AppWindow&, const PageStore&)> report) {
  GuiState& st = *c.state;
  std::function<void(config::Config&)> change = [types, holidays, type_list = st.event_type_list,
                                                 holiday_list =
                                                     st.holiday_list](config::Config& cfg) {
    if (types) cfg.event_types = type_list;
    if (holidays) cfg.holidays = holiday_list;
  };
  ++st.page_list_stores;
  const bool started = run_on_worker(
      c.handle, "",
      [change = std::move(change), page = gui_page_config(st), file = gui_config_path()] {
        return page_store_change(page, file, change);
      },
      [c, report](AppWindow* w, PageStore store) { finish_list_store(c, w, store, report); },
      [c, report](std::string text) {
        PageStore failed{std::unexpected(std::move(text)), {}, 0};
        finish_list_store(c, c.handle.upgrade(), failed, report);
      });
  if (!started) {
    PageStore failed{std::unexpected(std::string("kein Thread verfügbar")), {}, 0};
    finish_list_store(c, c.handle.upgrade(), failed, report);
  }
}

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

namespace {

// Stores the edited list on a worker; the page says so meanwhile unless the edit reports only
// failures.
void store_list(const ControllerRef& c, AppWindow& w, bool types, Report report) {
  if (report == Report::Always) w.set_settings_status_text(qt_text(kStoringText));
  gui_store_page_lists(c, types, !types, [report](AppWindow& shown, const PageStore& store) {
    report_store(shown, store.result, report);
  });
}

}  // namespace

void install_types_holidays_handlers(Controller& c) {
  AppWindow& window = *c.window;

  window.set_add_event_type_handler(
      [c = c.ref()](const QString& name, const QString& folder, const QString& filter) {
        AppWindow* w = c.handle.upgrade();
        if (!w) return;
        auto type =
            logic::new_event_type(name.toStdString(), folder.toStdString(), filter.toStdString());
        // Refused (a blank name or folder): why, in the service's words; the fields stay.
        if (!type) return w->set_settings_status_text(qs(type.error()));
        c.state->event_type_list.push_back(std::move(*type));
        gui_show_event_types(*w, *c.state);
        // Cleared as soon as the entry is taken, so also when the store below fails.
        w->set_new_event_type_name(QString());
        w->set_new_event_type_folder(QString());
        w->set_new_event_type_filter(QString());
        store_list(c, *w, true, Report::Always);
      });

  window.set_remove_event_type_handler([c = c.ref()](int row) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    logic::remove_row(c.state->event_type_list, row);
    gui_show_event_types(*w, *c.state);
    store_list(c, *w, true, Report::Always);
  });

  // Name first, date second: the date field stands first on the page but is the second argument.
  window.set_add_holiday_handler([c = c.ref()](const QString& name, const QString& date) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    logic::NewHoliday added = logic::new_holiday(name.toStdString(), date.toStdString());
    if (added.check == logic::HolidayCheck::Refused) {
      // An empty or blank date too: the fields stay, the reason under the list.
      w->set_settings_status_text(qs(added.refusal));
      return;
    }
    c.state->holiday_list.push_back(std::move(added.holiday));
    gui_show_holidays(*w, *c.state);
    w->set_new_holiday_name(QString());
    w->set_new_holiday_date(QString());
    store_list(c, *w, false, Report::Always);
  });

  window.set_remove_holiday_handler([c = c.ref()](int row) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    logic::remove_row(c.state->holiday_list, row);
    gui_show_holidays(*w, *c.state);
    store_list(c, *w, false, Report::Always);
  });

  // A switch reports no success; a failed store is said, as its switch goes back.
  window.set_toggle_holiday_handler([c = c.ref()](int row) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    logic::toggle_holiday_row(c.state->holiday_list, row);
    gui_show_holidays(*w, *c.state);
    store_list(c, *w, false, Report::FailureOnly);
  });

  window.set_add_statutory_holidays_handler([c = c.ref()](int year) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    const std::size_t added =
        config::merge_holidays(c.state->holiday_list, config::holidays_for_year(year));
    gui_show_holidays(*w, *c.state);
    w->set_settings_status_text(qt_text(kStoringText));
    gui_store_page_lists(c, false, true, [added](AppWindow& shown, const PageStore& store) {
      shown.set_settings_status_text(store.result
                                         ? qs(logic::holidays_added_text(added, *store.result))
                                         : qs(logic::store_result_text(store.result)));
    });
  });
}

}  // namespace korvendal::gui
