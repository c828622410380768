// The window object against the members table, through QMetaObject only: what QML sees.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <stdexcept>
#include <utility>

#include "gui/app_window.hpp"
#include "gui/event_list.hpp"
#include "gui/logic/event_list.hpp"

using korvendal::gui::AppWindow;
using korvendal::gui::EventItemRow;
using korvendal::gui::EventRow;
using korvendal::gui::RowListModel;

namespace {

// One expected property. With record null it is a plain value whose default is def; otherwise it
// is a row model, and record and fields name its row type and its roles in order.
struct Prop {
  const char* name;
  const char* type;
  QVariant def;  // invalid for models
  const char* record = nullptr;
  QStringList fields = {};
};

QVariant S(const char* s) {
  return QString::fromUtf8(s);
}
// A QVariant that holds an empty QString is valid and has a type, unlike the default QVariant used
// in the model rows.
const QVariant kEmpty = QString();
const QVariant kNoList = QStringList();

// Compared as text with the type name in the meta-object, so the namespace and the star belong to
// it.
const char* kModel = "korvendal::gui::RowListModel*";

// The rows stand in the order in which the properties are declared, because the test pairs row i
// with property i. A property put in at the front therefore shifts all later pairs, and needs its
// row at the same place here.
const std::vector<Prop>& table() {
  static const std::vector<Prop> t{
      {"settings_mode", "bool", false},
      {"settings_unlocked", "bool", false},
      {"folder_picker_open", "bool", false},
      {"event_selection_open", "bool", false},
      {"browser_open", "bool", false},
      {"status_text", "QString", kEmpty},
      {"autoradio_enabled", "bool", false},
      {"copy_active", "bool", false},
      {"copy_status_text", "QString", kEmpty},
      {"copy_done", "int", 0},
      {"copy_total", "int", 0},
      {"copy_progress", "float", 0.0f},
      {"copy_cancelling", "bool", false},
      {"copy_cancel_text", "QString", kEmpty},
      {"usb_ready", "bool", false},
      {"storage_status_text", "QString", S("Kein Speicher")},
      {"usb_devices", "QStringList", kNoList},
      {"usb_device_index", "int", 0},
      {"format_running", "bool", false},
      {"usb_action_text", "QString", kEmpty},
      {"usb_service_text", "QString", kEmpty},
      {"event_rows",
       kModel,
       {},
       "EventRow",
       {"day", "daytime", "title", "copied", "holiday", "sunday"}},
      {"event_type_names", "QStringList", kNoList},
      {"config_status_text", "QString", kEmpty},
      {"selected_type_index", "int", 0},
      {"period_filter_visible", "bool", true},
      {"month_filter_visible", "bool", true},
      {"month_names", "QStringList", kNoList},
      {"month_index", "int", 0},
      {"year_names", "QStringList", kNoList},
      {"year_index", "int", 0},
      {"event_selection_title", "QString", kEmpty},
      {"event_item_rows", kModel, {}, "EventItemRow", {"index_text", "name", "selected"}},
      {"event_items_status_text", "QString", kEmpty},
      {"stick_rows", kModel, {}, "StickRow", {"name", "size_text", "selected"}},
      {"stick_summary_text", "QString", kEmpty},
      {"free_space_mb_text", "QString", kEmpty},
      {"settings_https_port", "int", 8443},
      {"settings_concurrency", "int", 3},
      {"settings_update_hour", "int", 3},
      {"settings_auto_install", "bool", true},
      {"settings_autoradio_default", "bool", false},
      {"settings_cache_path", "QString", kEmpty},
      {"settings_cache_upper_gib", "int", 20},
      {"settings_cache_lower_gib", "int", 15},
      {"settings_weight_age", "int", 50},
      {"settings_weight_usage", "int", 50},
      {"settings_nextcloud_url", "QString", kEmpty},
      {"settings_ha_url", "QString", kEmpty},
      {"settings_ha_dashboard", "QString", kEmpty},
      {"settings_ha_username", "QString", kEmpty},
      {"settings_ha_password", "QString", kEmpty},
      {"settings_ha_kiosk", "bool", true},
      {"settings_ha_button_label", "QString", kEmpty},
      {"settings_holiday_year", "int", 2026},
      {"new_event_type_name", "QString", kEmpty},
      {"new_event_type_folder", "QString", kEmpty},
      {"new_event_type_filter", "QString", kEmpty},
      {"new_holiday_date", "QString", kEmpty},
      {"new_holiday_name", "QString", kEmpty},
      {"event_type_rows", kModel, {}, "EventTypeRow", {"name", "nextcloud_path", "folder_filter"}},
      {"holiday_rows", kModel, {}, "HolidayRow", {"date", "name", "enabled"}},
      {"settings_status_text", "QString", kEmpty},
      {"account_status_text", "QString", S("Nicht verbunden")},
      {"login_flow_url", "QString", kEmpty},
      {"ha_dashboards_status_text", "QString", kEmpty},
      {"dashboard_rows", kModel, {}, "DashboardRow", {"label", "url_path"}},
      {"browser_button_label", "QString", S("\xF0\x9F\x8C\x90 Browser")},
      {"login_password_text", "QString", kEmpty},
      {"folder_picker_path", "QString", kEmpty},
      {"folder_picker_type_name", "QString", kEmpty},
      {"folder_rows", kModel, {}, "FolderRow", {"name", "path"}},
      {"folder_picker_status_text", "QString", kEmpty},
      {"browser_url", "QString", kEmpty},
      {"browser_navigation_enabled", "bool", true},
      {"browser_status_text", "QString", kEmpty},
  };
  return t;
}

// name(argument types) in slot order.
const QStringList kCallbacks{
    "add_event_type(QString,QString,QString)",
    "add_statutory_holidays(int)",
    "add_holiday(QString,QString)",
    "backup_settings()",
    "open_url(QString)",
    "cancel_copy(bool)",
    "check_completeness()",
    "close_browser()",
    "close_folder_picker()",
    "leave_settings()",
    "close_event_selection()",
    "copy_event()",
    "copy_selection()",
    "delete_selected()",
    "eject_usb()",
    "confirm_format_usb()",
    "free_space_preselect(int)",
    "free_space_select_all(bool)",
    "login_key_backspace()",
    "login_key_text(QString)",
    "load_ha_dashboards()",
    "rebuild_event_list(QString)",
    "request_mount_usb()",
    "connect_nextcloud(QString)",
    "open_browser()",
    "open_folder_picker()",
    "open_free_space()",
    "open_settings()",
    "show_event_items(int)",
    "open_external(QString)",
    "folder_picker_enter(QString)",
    "folder_picker_take(QString)",
    "folder_picker_up()",
    "refresh_events()",
    "remove_event_type(int)",
    "remove_holiday(int)",
    "restore_settings()",
    "select_event_type(int)",
    "settings_login(QString)",
    "save_settings(QString,QString)",
    "free_space_toggle(int)",
    "toggle_holiday(int)",
    "select_usb_device(int)",
    "select_year_filter(QString)",
};

class AppWindowTest : public ::testing::Test {
 protected:
  // Signals, models and meta-calls are used without an event loop, but the tests still share one
  // application object. It is made once and kept until the process ends; the check on instance()
  // keeps a repeated run from making a second one.
  static void SetUpTestSuite() {
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so these
    // must outlast this function.
    static int argc = 1;
    static char name[] = "app_window_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
};

TEST_F(AppWindowTest, PropertiesMatchTheMembersTable) {
  AppWindow w;
  const QMetaObject* mo = w.metaObject();
  // The offset skips properties inherited from the base classes, such as objectName of QObject.
  const int first = AppWindow::staticMetaObject.propertyOffset();
  // Both sizes are asserted before the loop, so that index i is valid on either side.
  ASSERT_EQ(mo->propertyCount() - first, 76);
  ASSERT_EQ(table().size(), 76u);
  for (int i = 0; i < 76; ++i) {
    const QMetaProperty p = mo->property(first + i);
    const Prop& want = table()[static_cast<std::size_t>(i)];
    SCOPED_TRACE(want.name);
    EXPECT_STREQ(p.name(), want.name);
    EXPECT_STREQ(p.typeName(), want.type);
    // Without a notify signal a QML binding would not learn of a change.
    EXPECT_TRUE(p.hasNotifySignal());
    if (want.record == nullptr) {
      EXPECT_TRUE(p.isWritable());
      const QVariant v = p.read(&w);
      EXPECT_EQ(v, want.def) << v.toString().toStdString();
    } else {
      // The cast gives null when the property holds some other type, so the pointer is asserted
      // before it is used.
      auto* model = qvariant_cast<RowListModel*>(p.read(&w));
      ASSERT_NE(model, nullptr);
      EXPECT_EQ(model->record(), QString::fromLatin1(want.record));
      EXPECT_EQ(model->rowCount(), 0);
      QStringList roles;
      // Roles are numbered from Qt::UserRole + 1 in field order: for event_rows "day" is + 1 and
      // "sunday" is + 6. A role that is not there gives an empty name and so shows up as a
      // difference.
      for (int r = 0; r < want.fields.size(); ++r)
        roles.push_back(QString::fromLatin1(model->roleNames().value(Qt::UserRole + 1 + r)));
      EXPECT_EQ(roles, want.fields);
    }
  }
}

TEST_F(AppWindowTest, CallbacksMatchTheMembersTable) {
  const QMetaObject& mo = AppWindow::staticMetaObject;
  QStringList invokables;
  // Starting at methodOffset leaves out what the base classes declare.
  for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
    const QMetaMethod m = mo.method(i);
    // Signals and slots are also listed as methods of the meta-object; the type check keeps just
    // the invokable ones. Signatures come in normalised form, so a const QString& argument reads
    // "QString".
    if (m.methodType() == QMetaMethod::Method && m.access() == QMetaMethod::Public)
      invokables.push_back(QString::fromLatin1(m.methodSignature()));
  }
  // Compares the order as well as the names, so a callback moved in the class must be moved in
  // kCallbacks too.
  EXPECT_EQ(invokables, kCallbacks);
}

TEST_F(AppWindowTest, RaisingCallsTheInstalledHandlerAndWithoutOneDoesNothing) {
  AppWindow w;
  // One for each entry of kCallbacks: a new window has no handler installed.
  EXPECT_EQ(w.callbacks_without_handler().size(), 44);
  QStringList calls;
  // Raised through the meta-object, as QML does; nothing installed yet.
  QMetaObject::invokeMethod(&w, "add_holiday", Q_ARG(QString, "Neujahr"),
                            Q_ARG(QString, "2026-01-01"));
  w.set_add_holiday_handler(
      [&](const QString& name, const QString& date) { calls.push_back(name + "|" + date); });
  QMetaObject::invokeMethod(&w, "add_holiday", Q_ARG(QString, "Neujahr"),
                            Q_ARG(QString, "2026-01-01"));
  // Installing again replaces the handler.
  w.set_add_holiday_handler(
      [&](const QString& name, const QString&) { calls.push_back("2:" + name); });
  w.add_holiday("X", "Y");
  // Three raises leave two entries. The first found no handler and is not made up for later, the
  // second reached the first handler, the third only the one that replaced it.
  EXPECT_EQ(calls, (QStringList{"Neujahr|2026-01-01", "2:X"}));
  EXPECT_FALSE(w.callbacks_without_handler().contains("add_holiday"));
}

TEST_F(AppWindowTest, AHandlerThatThrowsDoesNotEndTheWindow) {
  AppWindow w;
  int calls = 0;
  // Counts before it throws, so the failed call is counted as well.
  w.set_select_event_type_handler([&](int index) {
    ++calls;
    if (index < 0) throw std::runtime_error("kaputt");
  });
  QMetaObject::invokeMethod(&w, "select_event_type", Q_ARG(int, -1));
  w.select_event_type(1);
  // The call with -1 reached the handler and its exception did not come out of the raise; the call
  // with 1 shows that the handler is still installed afterwards.
  EXPECT_EQ(calls, 2);
}

TEST_F(AppWindowTest, ModelsAreReplacedWholeAndOnlyEventItemMarksAreWritable) {
  AppWindow w;
  w.set_event_rows({EventRow{"05", "10 Uhr", "Gottesdienst", true, false, true}});
  RowListModel* rows = w.event_rows();
  ASSERT_EQ(rows->rowCount(), 1);
  EXPECT_EQ(rows->get(0).value("title").toString(), "Gottesdienst");
  EXPECT_EQ(rows->get(0).value("sunday").toBool(), true);
  // The write is refused by the return value, although the role exists and can be read.
  EXPECT_FALSE(rows->setData(rows->index(0), false, Qt::UserRole + 4));  // copied
  w.set_event_item_rows({EventItemRow{"01", "a.mp3", false}, EventItemRow{"02", "b.mp3", false}});
  RowListModel* items = w.event_item_rows();
  // Set up after the rows were filled, so it counts just the writes below.
  QSignalSpy changed(items, &QAbstractItemModel::dataChanged);
  EXPECT_TRUE(items->setData(items->index(1), true, Qt::UserRole + 3));           // selected
  EXPECT_FALSE(items->setData(items->index(1), QString("x"), Qt::UserRole + 2));  // name
  // The refused write to the name must not signal a change.
  EXPECT_EQ(changed.count(), 1);
  // Reads the records back from the model: the mark set through setData has arrived in the second
  // one.
  EXPECT_EQ(w.event_item_rows_list(),
            (std::vector<EventItemRow>{{"01", "a.mp3", false}, {"02", "b.mp3", true}}));
  w.set_event_item_rows({});
  // The pointer taken earlier is still the window's model: replacing the rows changes its content,
  // not the object.
  EXPECT_EQ(items->rowCount(), 0);
}

// What a model tells its views while rows are replaced, one entry per signal.
class ChangeLog {
 public:
  // Each connection has context_ as its receiver, so Qt cuts it when the log goes away, and no
  // lambda runs with a dead this while the model lives on.
  explicit ChangeLog(RowListModel* model) {
    QObject::connect(model, &QAbstractItemModel::modelReset, &context_,
                     [this] { log_.push_back("reset"); });
    QObject::connect(model, &QAbstractItemModel::rowsInserted, &context_,
                     [this](const QModelIndex&, int first, int last) {
                       log_.push_back(QStringLiteral("insert %1-%2").arg(first).arg(last));
                     });
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, &context_,
                     [this](const QModelIndex&, int first, int last) {
                       log_.push_back(QStringLiteral("remove %1-%2").arg(first).arg(last));
                     });
    QObject::connect(model, &QAbstractItemModel::dataChanged, &context_,
                     [this](const QModelIndex& from, const QModelIndex& to) {
                       log_.push_back(QStringLiteral("change %1-%2").arg(from.row()).arg(to.row()));
                     });
    // Recorded as "done"; the tests expect it as the last entry of each replacement, also when no
    // row changed.
    QObject::connect(model, &RowListModel::replaced, &context_, [this] { log_.push_back("done"); });
  }
  // Hands out the entries and leaves the log empty, so the next replacement is judged on its own.
  QStringList take() { return std::exchange(log_, {}); }

 private:
  QObject context_;
  QStringList log_;
};

// Rows with a title and nothing else. They serve as input for Store::Records and as the expected
// result for both stores, which is why show_rows has to produce events without day, daytime or
// marks.
std::vector<EventRow> titled(const std::vector<const char*>& titles) {
  std::vector<EventRow> rows;
  for (const char* t : titles) rows.push_back(EventRow{"", "", t, false, false, false});
  return rows;
}

// The event rows come as kept records (set_event_rows) or as a rebuild of the list writes them:
// made from the shown events when a view reads them.
enum class Store { Records, Shown };

// Shows events titled `titles` in that order, as the second type (no day column) in the "all"
// view; an album named in `stick` is copied.
void show_rows(AppWindow& w, Store store, const std::vector<const char*>& titles,
               const std::vector<std::string>& stick = {}) {
  if (store == Store::Records) {
    auto rows = titled(titles);
    // Stick names are a date, a space and the title, so "2029-01-01 b" marks the row titled "b".
    // The leading space keeps a title from matching the tail of a longer word.
    for (EventRow& r : rows)
      for (const auto& name : stick)
        if (name.ends_with(" " + r.title)) r.copied = true;
    w.set_event_rows(std::move(rows));
    return;
  }
  using korvendal::config::EventType;
  using korvendal::config::ViewMode;
  korvendal::gui::logic::EventListState state;
  state.type_names = {"A", "B"};
  state.event_type_list = {EventType{"A", "A", "", ViewMode::All},
                           EventType{"B", "B", "", ViewMode::All}};
  std::vector<korvendal::event::EventFolder> events;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    korvendal::event::EventFolder e;
    e.album_name = titles[i];
    // The year falls with the index: the first title gets 2030-01-01, the second 2029-01-01. With
    // the newest first, the view keeps the order of titles, and a test can work out the stick name
    // of a row from its place.
    e.date = korvendal::event::Date{2030 - static_cast<std::int32_t>(i), 1, 1};  // newest first
    events.push_back(std::move(e));
  }
  // One list of events per type, in the order of event_type_list; the first type has none.
  state.type_events = {{}, std::move(events)};
  state.selected_type = 1;
  state.stick_names = stick;
  // Takes the same path as a rebuild of the list: the state is turned into a view, and the view is
  // written to the window.
  korvendal::gui::write_event_list_view(w, korvendal::gui::logic::build_event_list_view(state));
}

// A rebuild of the event rows keeps the rows that stay at both ends, changes the rows in
// between in place and inserts or removes only the difference, so the list keeps its delegates.
TEST_F(AppWindowTest, EventRowsAreReplacedRowByRow) {
  struct Case {
    std::vector<const char*> before, after;
    QStringList told;  // what the views hear
  };
  // Rows equal at the front and at the back stay, and the size is adjusted before the rest is
  // changed. From a, b, c, d to x, y nothing stays: rows 2-3 go, then 0-1 change. From a, b, a to
  // a the first row stays, and as the single new row is then used up, the last "a" cannot be kept
  // as well: 1-2 go.
  const std::vector<Case> cases{
      {{"a", "b", "c"}, {"a", "b", "c"}, {"done"}},
      {{"a", "b", "c"}, {"a", "x", "c"}, {"change 1-1", "done"}},
      {{"a", "b", "c"}, {"n", "a", "b", "c"}, {"insert 0-0", "done"}},
      {{"a", "b", "c"}, {"a", "b"}, {"remove 2-2", "done"}},
      {{"a", "b", "c"}, {"a", "c"}, {"remove 1-1", "done"}},
      {{"a", "b", "a"}, {"a"}, {"remove 1-2", "done"}},
      {{"a", "b", "c", "d"}, {"x", "y"}, {"remove 2-3", "change 0-1", "done"}},
      {{"a", "b"}, {"x", "y", "z"}, {"insert 2-2", "change 0-1", "done"}},
      {{}, {"a", "b"}, {"insert 0-1", "done"}},
      {{"a", "b"}, {}, {"remove 0-1", "done"}},
  };
  // Every pairing of the two kinds of rows, the old ones first.
  const std::vector<std::pair<Store, Store>> stores{{Store::Records, Store::Records},
                                                    {Store::Shown, Store::Shown},
                                                    {Store::Records, Store::Shown},
                                                    {Store::Shown, Store::Records}};
  // The mixed pairs matter because old and new rows must compare equal by content, however each
  // side holds them.
  for (const auto& [from, to] : stores) {
    const auto pairing = ::testing::Message()
                         << (from == Store::Shown ? "shown" : "records") << " → "
                         << (to == Store::Shown ? "shown" : "records") << ": ";
    for (const Case& c : cases) {
      AppWindow w;
      RowListModel* rows = w.event_rows();
      // Checks after every signal that what the model says matches what it holds.
      QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
      // Declared after the window, so it is destroyed first, while the model still exists.
      ChangeLog log(rows);
      show_rows(w, from, c.before);
      // Drops what the first fill reported; only the step from before to after is compared.
      log.take();
      // Also set up after the first fill, for the same reason.
      QSignalSpy counted(rows, &RowListModel::count_changed);
      show_rows(w, to, c.after);
      EXPECT_EQ(log.take(), c.told) << pairing << c.before.size() << " → " << c.after.size();
      EXPECT_EQ(w.event_rows_list(), titled(c.after)) << pairing;
      // The count is announced once when the size differs, as from 4 to 2 rows, and not at all
      // when rows only change in place.
      EXPECT_EQ(counted.count(), c.before.size() == c.after.size() ? 0 : 1) << pairing;
    }
    // A changed mark alone is a changed row.
    AppWindow w;
    ChangeLog log(w.event_rows());
    show_rows(w, from, {"a", "b"});
    log.take();
    // Titles and order stay the same. The stick now holds the album of the second event, dated
    // 2029-01-01 by show_rows, so just row 1 differs, by its copied mark.
    show_rows(w, to, {"a", "b"}, {"2029-01-01 b"});
    EXPECT_EQ(log.take(), (QStringList{"change 1-1", "done"})) << pairing;
    EXPECT_FALSE(w.event_rows()->get(0).value("copied").toBool()) << pairing;
    EXPECT_TRUE(w.event_rows()->get(1).value("copied").toBool()) << pairing;
  }
}

// Rows made when they are read keep showing the events of their rebuild after the state moved
// on: the list is reloaded, the stick changes, the type's list is replaced by another one.
TEST_F(AppWindowTest, ShownRowsKeepTheirEventsAfterTheStateChanges) {
  using namespace korvendal;
  gui::logic::EventListState state;
  state.type_names = {"A"};
  state.event_type_list = {config::EventType{"A", "A", "", config::ViewMode::All}};
  // Builds an event in March 2024; without a daytime the row shows an empty text.
  auto event = [](const char* title, std::uint32_t day, std::optional<std::string> daytime) {
    event::EventFolder e;
    e.album_name = title;
    e.date = event::Date{2024, 3, day};
    e.daytime = std::move(daytime);
    return e;
  };
  state.type_events = {{event("Ostern", 31, "Morgen"), event("Passion", 24, std::nullopt)}};
  // Matches the first event by date and title, so "Ostern" is the copied one and "Passion" is not.
  state.stick_names = {"2024-03-31 Ostern"};
  AppWindow w;
  gui::write_event_list_view(w, gui::logic::build_event_list_view(state));
  // Both days, 24 and 31 March 2024, are Sundays, hence the last mark in each row.
  const std::vector<EventRow> want{{"31", "Morgen", "Ostern", true, false, true},
                                   {"24", "", "Passion", false, false, true}};
  // Replaces the events and empties the stick names, asking for their memory to be released too.
  // Rows that still looked into this state would now show "Neu" or lose the copied mark, so the
  // view has to hold on to what it needs.
  state.type_events[0] = {event("Neu", 1, "Abend")};
  state.stick_names.clear();
  state.stick_names.shrink_to_fit();
  // Reads all rows as records, which makes each one from the kept events.
  EXPECT_EQ(w.event_rows_list(), want);
  RowListModel* rows = w.event_rows();
  EXPECT_EQ(rows->data(rows->index(1), Qt::UserRole + 3).toString(), "Passion");
  EXPECT_EQ(rows->get(0).value("daytime").toString(), "Morgen");
  // Reading the rows in any order gives each its own fields.
  EXPECT_EQ(rows->data(rows->index(0), Qt::UserRole + 1).toString(), "31");
  // Goes from row 0 to row 1 and back to row 0 below, so fields remembered from the row read last
  // would show up as a wrong value.
  EXPECT_EQ(rows->data(rows->index(1), Qt::UserRole + 1).toString(), "24");
  EXPECT_TRUE(rows->data(rows->index(0), Qt::UserRole + 4).toBool());
  // Rows made on reading refuse writes just as kept event records do.
  EXPECT_FALSE(rows->setData(rows->index(0), false, Qt::UserRole + 4));
}

// Rows whose delegates keep state of their own (check boxes) are built afresh every time.
TEST_F(AppWindowTest, OtherModelsAreResetWhole) {
  AppWindow w;
  ChangeLog log(w.event_item_rows());
  w.set_event_item_rows({EventItemRow{"01", "a.mp3", true}});
  // The same content again still gives a full reset: these rows are not compared with the old
  // ones.
  w.set_event_item_rows({EventItemRow{"01", "a.mp3", true}});
  EXPECT_EQ(log.take(), (QStringList{"reset", "done", "reset", "done"}));
}

TEST_F(AppWindowTest, AfterTeardownRaisesDoNothingReadsAreEmptyWritesAreDropped) {
  AppWindow w;
  int raised = 0;
  w.set_open_settings_handler([&] { ++raised; });
  // Gives the model a row before the teardown, so that the empty model checked below is a result
  // of it.
  w.set_stick_rows({{"Album", "12 MB", false}});
  w.tear_down();
  w.open_settings();
  EXPECT_EQ(raised, 0);
  // Not the default, which is "Kein Speicher". After the teardown a read gives the empty value of
  // its type: the port reads 0 instead of 8443, and the install switch false instead of true.
  EXPECT_EQ(w.storage_status_text(), QString());
  EXPECT_EQ(w.settings_https_port(), 0);
  EXPECT_FALSE(w.settings_auto_install());
  w.set_status_text("spät");
  EXPECT_EQ(w.status_text(), QString());
  // The model itself can still be asked after the teardown; it just has no rows.
  EXPECT_EQ(w.stick_rows()->rowCount(), 0);
  EXPECT_TRUE(w.stick_rows_list().empty());
  // Installing a handler now must not bring the callback back to life, so raised stays 0.
  w.set_open_settings_handler([&] { ++raised; });
  w.open_settings();
  EXPECT_EQ(raised, 0);
}

}  // namespace
