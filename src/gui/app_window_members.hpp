/*
 * Holds lists as macros that generate nothing on their own: each list calls a macro the expanding
 * file passes in, and that macro decides whether an entry turns into a declaration, a table row or
 * a test case. The lists are linked by name, since an M entry names a row record, KV_ROW_RECORDS
 * repeats that name, and the KV_ROW_FIELDS_ macro ending in it gives the fields. Parameter lists
 * in the callback table sit in parentheses so that their commas do not split the macro call.
 * Nothing is included here, so QString, QStringList and std::string have to be declared wherever
 * the lists are expanded.
 */
#pragma once
// The one member table of the window object: every property with its type and default, every
// list model with its row record, every callback with its arguments in slot order. The QObject
// in app_window.hpp, its handler table and the test that lists the members through QMetaObject
// are all expanded from these lists, so a member exists exactly once.
//
// Row records (plain C++, Qt-free) are listed field by field so that the list models can name
// their roles after the fields.

// P(type, name, default) for a value property, M(name, Record) for a list model; table order.
#define KV_APP_WINDOW_MEMBERS(P, M)                                      \
  P(bool, settings_mode, false)                                          \
  P(bool, settings_unlocked, false)                                      \
  P(bool, folder_picker_open, false)                                     \
  P(bool, event_selection_open, false)                                   \
  P(bool, browser_open, false)                                           \
  P(QString, status_text, QString())                                     \
  P(bool, autoradio_enabled, false)                                      \
  P(bool, copy_active, false)                                            \
  P(QString, copy_status_text, QString())                                \
  P(int, copy_done, 0)                                                   \
  P(int, copy_total, 0)                                                  \
  P(float, copy_progress, 0.0f)                                          \
  P(bool, copy_cancelling, false)                                        \
  P(QString, copy_cancel_text, QString())                                \
  P(bool, usb_ready, false)                                              \
  P(QString, storage_status_text, QStringLiteral("Kein Speicher"))       \
  P(QStringList, usb_devices, QStringList())                             \
  P(int, usb_device_index, 0)                                            \
  P(bool, format_running, false)                                         \
  P(QString, usb_action_text, QString())                                 \
  P(QString, usb_service_text, QString())                                \
  M(event_rows, EventRow)                                                \
  P(QStringList, event_type_names, QStringList())                        \
  P(QString, config_status_text, QString())                              \
  P(int, selected_type_index, 0)                                         \
  P(bool, period_filter_visible, true)                                   \
  P(bool, month_filter_visible, true)                                    \
  P(QStringList, month_names, QStringList())                             \
  P(int, month_index, 0)                                                 \
  P(QStringList, year_names, QStringList())                              \
  P(int, year_index, 0)                                                  \
  P(QString, event_selection_title, QString())                           \
  M(event_item_rows, EventItemRow)                                       \
  P(QString, event_items_status_text, QString())                         \
  M(stick_rows, StickRow)                                                \
  P(QString, stick_summary_text, QString())                              \
  P(QString, free_space_mb_text, QString())                              \
  P(int, settings_https_port, 8443)                                      \
  P(int, settings_concurrency, 3)                                        \
  P(int, settings_update_hour, 3)                                        \
  P(bool, settings_auto_install, true)                                   \
  P(bool, settings_autoradio_default, false)                             \
  P(QString, settings_cache_path, QString())                             \
  P(int, settings_cache_upper_gib, 20)                                   \
  P(int, settings_cache_lower_gib, 15)                                   \
  P(int, settings_weight_age, 50)                                        \
  P(int, settings_weight_usage, 50)                                      \
  P(QString, settings_nextcloud_url, QString())                          \
  P(QString, settings_ha_url, QString())                                 \
  P(QString, settings_ha_dashboard, QString())                           \
  P(QString, settings_ha_username, QString())                            \
  P(QString, settings_ha_password, QString())                            \
  P(bool, settings_ha_kiosk, true)                                       \
  P(QString, settings_ha_button_label, QString())                        \
  P(int, settings_holiday_year, 2026)                                    \
  P(QString, new_event_type_name, QString())                             \
  P(QString, new_event_type_folder, QString())                           \
  P(QString, new_event_type_filter, QString())                           \
  P(QString, new_holiday_date, QString())                                \
  P(QString, new_holiday_name, QString())                                \
  M(event_type_rows, EventTypeRow)                                       \
  M(holiday_rows, HolidayRow)                                            \
  P(QString, settings_status_text, QString())                            \
  P(QString, account_status_text, QStringLiteral("Nicht verbunden"))     \
  P(QString, login_flow_url, QString())                                  \
  P(QString, ha_dashboards_status_text, QString())                       \
  M(dashboard_rows, DashboardRow)                                        \
  P(QString, browser_button_label, QStringLiteral("\U0001F310 Browser")) \
  P(QString, login_password_text, QString())                             \
  P(QString, folder_picker_path, QString())                              \
  P(QString, folder_picker_type_name, QString())                         \
  M(folder_rows, FolderRow)                                              \
  P(QString, folder_picker_status_text, QString())                       \
  P(QString, browser_url, QString())                                     \
  P(bool, browser_navigation_enabled, true)                              \
  P(QString, browser_status_text, QString())

// C(name, (parameters), (arguments), (argument types)) in slot order. The web view takes its own
// input, so it has no forwarding callbacks here.
// add_holiday takes the name first and the date second, as its raiser and its handler do,
// although the date field comes first on screen.
#define KV_APP_WINDOW_CALLBACKS(C)                                                       \
  C(add_event_type, (const QString& name, const QString& folder, const QString& filter), \
    (name, folder, filter), (const QString&, const QString&, const QString&))            \
  C(add_statutory_holidays, (int year), (year), (int))                                   \
  C(add_holiday, (const QString& name, const QString& date), (name, date),               \
    (const QString&, const QString&))                                                    \
  C(backup_settings, (), (), ())                                                         \
  C(open_url, (const QString& url), (url), (const QString&))                             \
  C(cancel_copy, (bool rollback), (rollback), (bool))                                    \
  C(check_completeness, (), (), ())                                                      \
  C(close_browser, (), (), ())                                                           \
  C(close_folder_picker, (), (), ())                                                     \
  C(leave_settings, (), (), ())                                                          \
  C(close_event_selection, (), (), ())                                                   \
  C(copy_event, (), (), ())                                                              \
  C(copy_selection, (), (), ())                                                          \
  C(delete_selected, (), (), ())                                                         \
  C(eject_usb, (), (), ())                                                               \
  C(confirm_format_usb, (), (), ())                                                      \
  C(free_space_preselect, (int strategy), (strategy), (int))                             \
  C(free_space_select_all, (bool selected), (selected), (bool))                          \
  C(login_key_backspace, (), (), ())                                                     \
  C(login_key_text, (const QString& text), (text), (const QString&))                     \
  C(load_ha_dashboards, (), (), ())                                                      \
  C(rebuild_event_list, (const QString& month), (month), (const QString&))               \
  C(request_mount_usb, (), (), ())                                                       \
  C(connect_nextcloud, (const QString& url), (url), (const QString&))                    \
  C(open_browser, (), (), ())                                                            \
  C(open_folder_picker, (), (), ())                                                      \
  C(open_free_space, (), (), ())                                                         \
  C(open_settings, (), (), ())                                                           \
  C(show_event_items, (int row), (row), (int))                                           \
  C(open_external, (const QString& url), (url), (const QString&))                        \
  C(folder_picker_enter, (const QString& path), (path), (const QString&))                \
  C(folder_picker_take, (const QString& name), (name), (const QString&))                 \
  C(folder_picker_up, (), (), ())                                                        \
  C(refresh_events, (), (), ())                                                          \
  C(remove_event_type, (int row), (row), (int))                                          \
  C(remove_holiday, (int row), (row), (int))                                             \
  C(restore_settings, (), (), ())                                                        \
  C(select_event_type, (int index), (index), (int))                                      \
  C(settings_login, (const QString& password), (password), (const QString&))             \
  C(save_settings, (const QString& nextcloud_url, const QString& cache_path),            \
    (nextcloud_url, cache_path), (const QString&, const QString&))                       \
  C(free_space_toggle, (int row), (row), (int))                                          \
  C(toggle_holiday, (int row), (row), (int))                                             \
  C(select_usb_device, (int index), (index), (int))                                      \
  C(select_year_filter, (const QString& year), (year), (const QString&))

// Row records: R(Record, FIELDS) with FIELDS(F) calling F(type, field) in field order.
#define KV_ROW_FIELDS_EventRow(F) \
  F(std::string, day)             \
  F(std::string, daytime) F(std::string, title) F(bool, copied) F(bool, holiday) F(bool, sunday)
// Field calls follow each other with only a space between them, so the F passed in has to bring
// its own terminator. With F(type, field) defined as "type field;" this gives "std::string
// index_text; std::string name; bool selected;". An F that ends in a comma leaves one after the
// last field, which an enum or a braced list accepts but a parameter list does not. The backslash
// has to stay the last character of its line, or the fields below fall out of the macro.
#define KV_ROW_FIELDS_EventItemRow(F) \
  F(std::string, index_text) F(std::string, name) F(bool, selected)
// The size is held as finished text, so a sum over the selected entries cannot be taken from these
// rows and needs the numbers from elsewhere. free_space_toggle passes only a row number, and
// nothing else of the row travels with it. The rows therefore have to keep the same order as the
// list its handler looks the entry up in; sorting or filtering one without the other would toggle
// a different entry.
#define KV_ROW_FIELDS_StickRow(F) F(std::string, name) F(std::string, size_text) F(bool, selected)
// The date comes before the name here, while add_holiday takes the name first. Both are strings,
// so a swapped pair compiles without complaint and shows up only as wrong text on screen. Code
// that fills the record by position has to give date, name, enabled in that order. toggle_holiday
// and remove_holiday identify a holiday by its row number alone, so a row number taken before a
// removal points one entry too far for the rows behind it.
#define KV_ROW_FIELDS_HolidayRow(F) F(std::string, date) F(std::string, name) F(bool, enabled)
// Three fields of the same type make the order the only protection when a row is filled by
// position: name, then nextcloud_path, then folder_filter. The record uses std::string while the
// properties and callbacks of the window use QString, so text crossing between them has to be
// converted. QString::fromStdString and toStdString treat the std::string as UTF-8, which keeps
// umlauts in a type name or folder intact in both directions.
#define KV_ROW_FIELDS_EventTypeRow(F) \
  F(std::string, name) F(std::string, nextcloud_path) F(std::string, folder_filter)
// There is no selected flag as in StickRow or EventItemRow, so a row cannot say whether it is the
// chosen one; settings_ha_dashboard is a single string property beside the model. Where the model
// names its roles after label and url_path, QML finds them by that text at run time. Renaming a
// field then also means changing the QML that reads it, because the C++ compiler does not notice a
// stale role name.
#define KV_ROW_FIELDS_DashboardRow(F) F(std::string, label) F(std::string, url_path)
// Both strings are needed because the picker's callbacks take different ones: folder_picker_enter
// has a path parameter and folder_picker_take has a name. They receive text instead of a row
// number, so unlike remove_holiday they do not depend on the position of a row in the model.
#define KV_ROW_FIELDS_FolderRow(F) F(std::string, name) F(std::string, path)

// R receives just the record name and reaches the fields by token pasting: for StickRow,
// KV_ROW_FIELDS_##Record becomes KV_ROW_FIELDS_StickRow, which is then called with an F. A new
// record therefore needs a field macro with exactly that spelling as well as its entry here, and a
// model using it needs an M entry with the same name. No record contains another, so the order of
// the entries does not matter for declaring them.
#define KV_ROW_RECORDS(R) \
  R(EventRow) R(EventItemRow) R(StickRow) R(HolidayRow) R(EventTypeRow) R(DashboardRow) R(FolderRow)
