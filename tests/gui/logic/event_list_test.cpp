#include "gui/logic/event_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "event/event.hpp"
#include "nextcloud/listing.hpp"

using namespace korvendal;
using namespace korvendal::gui::logic;
using config::ViewMode;
using event::Date;
using event::EventFolder;

namespace {

EventFolder ev(std::optional<Date> date, std::string album, std::optional<char32_t> sort = {},
               std::optional<std::string> daytime = {}) {
  EventFolder e;
  e.date = date;
  e.album_name = album;
  e.folder_name = album;
  e.sorthelper = sort;
  e.daytime = std::move(daytime);
  e.path = "Gottesdienste/" + album;
  return e;
}

config::EventType type(std::string name, ViewMode mode) {
  config::EventType t;
  t.name = std::move(name);
  t.nextcloud_path = "/" + t.name;
  t.view_mode = mode;
  return t;
}

std::vector<std::string> titles(const std::vector<EventFolder>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.album_name);
  return out;
}

// Three types with their own lists; month view for the first, year for the second, all for the
// third.
EventListState sample_state() {
  auto state =
      initial_event_list_state({"Gottesdienste", "Konferenzen", "Chor"},
                               {type("Gottesdienste", ViewMode::Month),
                                type("Konferenzen", ViewMode::Year), type("Chor", ViewMode::All)},
                               {}, 2024, 3);
  state.type_events[0] = {
      ev(Date{2024, 3, 3}, "Predigt"),     ev(Date{2024, 3, 31}, "Ostern", std::nullopt, "Morgen"),
      ev(Date{2024, 3, 3}, "Abend", U'b'), ev(Date{2024, 3, 3}, "Mittag", U'a'),
      ev(Date{2024, 4, 7}, "April"),       ev(Date{2023, 3, 5}, "Vorjahr"),
      ev(std::nullopt, "Ohne Datum"),
  };
  state.type_events[1] = {ev(Date{2024, 6, 1}, "Tagung"), ev(Date{2023, 6, 1}, "Alt"),
                          ev(std::nullopt, "Zeitlos")};
  state.type_events[2] = {ev(std::nullopt, "Probe B"), ev(Date{2022, 1, 9}, "Konzert"),
                          ev(std::nullopt, "Probe A")};
  return state;
}

}  // namespace

TEST(EventListFilter, PerViewModeAndType) {
  struct Case {
    std::size_t type;
    std::string year;
    std::string month;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      // month view: year and month, newest first, no sort letter before a, b
      {0, "2024", "März", {"Ostern", "Predigt", "Mittag", "Abend"}},
      {0, "2024", "April", {"April"}},
      {0, "2023", "März", {"Vorjahr"}},
      {0, "2024", "Maerz", {}},  // not one of the twelve names
      {0, "abc", "März", {}},    // year reads as 0
      {0, "+2024", "März", {"Ostern", "Predigt", "Mittag", "Abend"}},
      // year view of the second type
      {1, "2024", "Januar", {"Tagung"}},
      {1, "2023", "Januar", {"Alt"}},
      {1, "abc", "Januar", {}},
      // the third type shows its own list ("all": dated first, undated by name)
      {2, "1999", "Maerz", {"Konzert", "Probe A", "Probe B"}},
      // a type past the configured list: month view, and no list of its own
      {5, "2024", "März", {}},
  };
  for (const auto& c : cases) {
    auto state = sample_state();
    state.selected_type = c.type;
    state.year_filter = c.year;
    state.month_filter = c.month;
    EXPECT_EQ(titles(filter_event_rows(state)), c.want) << c.type << " " << c.year << c.month;
  }
}

TEST(EventListFilter, ViewModeFollowsTheEditedListByPosition) {
  auto state = sample_state();
  // The first type was removed on the settings page: tab 0 now uses the year view.
  state.event_type_list.erase(state.event_type_list.begin());
  const auto view = select_year_filter(state, "2024");
  EXPECT_TRUE(view.period_filter_visible);
  EXPECT_FALSE(view.month_filter_visible);
  ASSERT_EQ(view.rows.size(), 5u);  // every 2024 event of the first list
  EXPECT_EQ(view.rows[0].title, "April");
}

TEST(EventListFilter, FlagsPerViewMode) {
  auto state = sample_state();
  struct Case {
    int index;
    bool period;
    bool month;
  };
  for (const auto& c : std::vector<Case>{{0, true, true},
                                         {1, true, false},
                                         {2, false, false},
                                         {-3, true, true},
                                         {7, true, true}}) {
    const auto view = select_event_type(state, c.index);
    EXPECT_EQ(view.period_filter_visible, c.period) << c.index;
    EXPECT_EQ(view.month_filter_visible, c.month) << c.index;
    EXPECT_EQ(view.selected_type_index, c.index < 0 ? 0 : c.index);
  }
}

TEST(EventListRows, MarksForTheFirstTypeOnly) {
  auto state = sample_state();
  // 2024-03-31 is a Sunday and Easter; 2024-03-03 is a Sunday too.
  state.holiday_list = {{"Ostersonntag", "2024-03-31", true},
                        {"Aus", "2024-03-03", false},
                        {"Form", "3.3.2024 Text", false}};
  state.stick_names = {"2024-03-31 Ostern", "Predigt", "Ohne Datum"};
  auto view = rebuild_event_list(state, "März");
  ASSERT_EQ(view.rows.size(), 4u);
  EXPECT_EQ(view.rows[0], (EventRow{"31", "Morgen", "Ostern", true, true, true}));
  // An album name without the date prefix is not this dated event's folder.
  EXPECT_EQ(view.rows[1], (EventRow{"03", "", "Predigt", false, false, true}));

  state.holiday_list.push_back({"Weltgebetstag", "2024-03-03", true});
  view = build_event_list_view(state);
  EXPECT_TRUE(view.rows[1].holiday);

  // Second type: no day, daytime, holiday or Sunday; copied still works.
  state.type_events[1].push_back(ev(Date{2024, 3, 31}, "Ostern", std::nullopt, "Morgen"));
  state.year_filter = "2024";
  view = select_event_type(state, 1);
  ASSERT_EQ(view.rows.size(), 2u);
  EXPECT_EQ(view.rows[0], (EventRow{"", "", "Tagung", false, false, false}));
  EXPECT_EQ(view.rows[1], (EventRow{"", "", "Ostern", true, false, false}));

  // Undated event: matched by its album name alone.
  view = select_event_type(state, 2);
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_FALSE(view.rows[1].copied);
  state.stick_names = {"Probe A"};
  view = build_event_list_view(state);
  EXPECT_TRUE(view.rows[1].copied);
}

// Two rebuilds' rows compare by what they show: the same events under other marks differ where a
// mark differs, an equal list loaded again gives the same rows, and rows already made keep
// showing their own events after the state changed.
TEST(EventListRows, RowsOfTwoRebuildsCompareByWhatTheyShow) {
  auto state = sample_state();
  const auto first = build_event_list_view(state);
  ASSERT_EQ(first.rows.size(), 4u);  // Ostern, then the three of the 3rd
  auto same_rows = [](const ShownEventRows& a, const ShownEventRows& b) {
    std::vector<bool> out;
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.same_row(i, b, i));
    return out;
  };
  const std::vector<bool> all(4, true);
  EXPECT_EQ(same_rows(first.rows, build_event_list_view(state).rows), all);
  state.stick_names = {"2024-03-03 Predigt"};
  const auto on_stick = build_event_list_view(state);
  EXPECT_EQ(same_rows(first.rows, on_stick.rows), (std::vector<bool>{true, false, true, true}));
  state.holiday_list = {{"Tag", "2024-03-03", true}};
  const auto holiday = build_event_list_view(state);
  EXPECT_EQ(same_rows(on_stick.rows, holiday.rows), (std::vector<bool>{true, false, false, false}));
  // Asked again after other pairs: each pair gets its own answer.
  EXPECT_EQ(same_rows(first.rows, on_stick.rows), (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(same_rows(first.rows, holiday.rows), (std::vector<bool>{true, false, false, false}));

  // The list loaded again, equal to the one shown: the same rows.
  state = sample_state();
  const std::vector<EventFolder> again = sample_state().type_events[0];
  state.type_events[0] = again;
  EXPECT_EQ(same_rows(first.rows, build_event_list_view(state).rows), all);

  // The state's list grows and is replaced; the rows made before still show theirs.
  state = sample_state();
  const auto kept = build_event_list_view(state);
  state.type_events[0].push_back(ev(Date{2024, 3, 10}, "Neu"));
  EXPECT_EQ(build_event_list_view(state).rows.size(), 5u);
  state.type_events[0] = {ev(Date{2024, 3, 17}, "Anders")};
  state.stick_names = {"2024-03-31 Ostern"};
  EXPECT_EQ(kept.rows.all(), (std::vector<EventRow>{{"31", "Morgen", "Ostern", false, false, true},
                                                    {"03", "", "Predigt", false, false, true},
                                                    {"03", "", "Mittag", false, false, true},
                                                    {"03", "", "Abend", false, false, true}}));
}

// An album whose last copy from the window did not finish is not copied, whatever the stick
// holds under its name, until it is marked finished again; dated and undated alike.
TEST(EventListRows, AnUnfinishedCopyIsNotCopied) {
  auto state = sample_state();
  state.stick_names = {"2024-03-31 Ostern", "Probe A"};
  auto copied = [&](int type, const std::string& title) {
    const auto view = select_event_type(state, type);
    for (const auto& row : view.rows.all())
      if (row.title == title) return row.copied;
    ADD_FAILURE() << title;
    return false;
  };
  ASSERT_TRUE(copied(0, "Ostern"));
  ASSERT_TRUE(copied(2, "Probe A"));
  EXPECT_TRUE(mark_unfinished(state, "2024-03-31 Ostern", true));
  EXPECT_FALSE(mark_unfinished(state, "2024-03-31 Ostern", true));
  EXPECT_TRUE(mark_unfinished(state, "Probe A", true));
  EXPECT_FALSE(copied(0, "Ostern"));
  EXPECT_FALSE(copied(2, "Probe A"));
  // The album name, not the title, is the mark.
  EXPECT_FALSE(mark_unfinished(state, "Ostern", false));
  EXPECT_TRUE(mark_unfinished(state, "2024-03-31 Ostern", false));
  EXPECT_TRUE(copied(0, "Ostern"));
  EXPECT_FALSE(copied(2, "Probe A"));
  EXPECT_FALSE(
      make_event_row(ev(std::nullopt, "Probe A"), true, {"Probe A"}, {}, {"Probe A"}).copied);
}

// A stick entry marks an event only under the event's whole album folder name.
TEST(EventListRows, CopiedOnlyUnderTheWholeAlbumName) {
  struct Case {
    std::optional<Date> date;
    std::string album;
    std::vector<std::string> stick;
    bool copied;
  };
  const std::vector<Case> cases{
      {Date{2024, 3, 31}, "Ostern", {"2024-03-31 Ostern"}, true},
      {Date{2024, 3, 31}, "Ostern", {"2024-03-30 Ostern", "Ostern"}, false},
      {Date{2024, 3, 31}, "Ostern", {"2024-03-31 Ostern 2"}, false},
      {std::nullopt, "Ostern", {"2024-03-31 Ostern"}, false},
      {std::nullopt, "2024-03-31 Ostern", {"2024-03-31 Ostern"}, true},
      {std::nullopt, "Andacht", {"x", "Andacht"}, true},
      {Date{2024, 3, 31}, "", {"2024-03-31 "}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(make_event_row(ev(c.date, c.album), true, c.stick, {}).copied, c.copied)
        << c.album << " " << c.stick.front();
}

TEST(EventListRows, DayHasTwoDigitsAndUndatedHasNone) {
  const auto row = make_event_row(ev(Date{2025, 1, 5}, "X"), true, {}, {});
  EXPECT_EQ(row.day, "05");
  EXPECT_TRUE(row.sunday);  // 2025-01-05
  const auto undated = make_event_row(ev(std::nullopt, "Y", std::nullopt, "Abend"), true, {}, {});
  EXPECT_EQ(undated.day, "");
  EXPECT_EQ(undated.daytime, "Abend");
  EXPECT_FALSE(undated.sunday);

  // Holiday dates are read like folder dates; text after the date is ignored.
  const std::vector<config::Holiday> holidays{{"Aus", "2025-01-06", false},
                                              {"Drei Könige", "6.1.2025 ganztags", true}};
  EXPECT_TRUE(make_event_row(ev(Date{2025, 1, 6}, "Z"), true, {}, holidays).holiday);
  EXPECT_FALSE(make_event_row(ev(Date{2025, 1, 7}, "Z"), true, {}, holidays).holiday);
  EXPECT_FALSE(make_event_row(ev(Date{2025, 1, 6}, "Z"), false, {}, holidays).holiday);
}

TEST(EventListYears, NewestFirstFromTheFirstTypeAndIndexKept) {
  auto state = sample_state();
  auto list = refresh_year_list(state, 0, 2030);
  EXPECT_EQ(list.names, (std::vector<std::string>{"2024", "2023"}));
  EXPECT_EQ(list.index, 0);
  EXPECT_EQ(state.year_filter, "2024");

  // The position is kept, not the year: with 2023 chosen, a load that adds 2025 moves the
  // filter to 2024.
  list = refresh_year_list(state, 1, 2030);
  EXPECT_EQ(state.year_filter, "2023");
  EXPECT_TRUE(
      apply_event_load(state, {{ev(Date{2025, 2, 2}, "Neu"), ev(Date{2024, 1, 1}, "B")}, {}, {}}));
  list = refresh_year_list(state, list.index, 2030);
  EXPECT_EQ(list.names, (std::vector<std::string>{"2025", "2024"}));
  EXPECT_EQ(list.index, 1);
  EXPECT_EQ(state.year_filter, "2024");

  // An index past the end, or a negative one, falls back to 0.
  list = refresh_year_list(state, 5, 2030);
  EXPECT_EQ(list.index, 0);
  list = refresh_year_list(state, -1, 2030);
  EXPECT_EQ(list.index, 0);
  EXPECT_EQ(state.year_filter, "2025");

  // No dated event of the first type: the current year alone (other types do not count).
  state.type_events[0] = {ev(std::nullopt, "x")};
  list = refresh_year_list(state, 0, 2030);
  EXPECT_EQ(list.names, (std::vector<std::string>{"2030"}));
}

// The configured types changed on the settings page: every type keeps its list under its name,
// the selection stays on its type, and a load made for the old names fills only the types that
// are still there.
TEST(EventListLoads, ChangedTypesKeepEachListUnderItsName) {
  auto state = sample_state();
  const auto before = state.type_events;
  state.selected_type = 1;  // Konferenzen
  EXPECT_FALSE(change_type_names(state, {"Gottesdienste", "Konferenzen", "Chor"}));
  EXPECT_TRUE(change_type_names(state, {"Konferenzen", "Jugend", "Gottesdienste"}));
  EXPECT_EQ(state.type_names, (std::vector<std::string>{"Konferenzen", "Jugend", "Gottesdienste"}));
  ASSERT_EQ(state.type_events.size(), 3u);
  EXPECT_EQ(state.type_events[0], before[1]);
  EXPECT_TRUE(state.type_events[1].empty());
  EXPECT_EQ(state.type_events[2], before[0]);
  EXPECT_EQ(state.selected_type, 0u);
  // The selected type went away: the first type is shown.
  state.selected_type = 1;
  EXPECT_TRUE(change_type_names(state, {"Gottesdienste"}));
  EXPECT_EQ(state.selected_type, 0u);
  EXPECT_EQ(state.type_events, (std::vector<EventFolders>{before[0]}));

  // A load for the old names, realigned: "Chor" is gone, "Gottesdienste" moved; equal names pair
  // in order.
  const auto aligned = align_event_lists({"Gottesdienste", "Neu", "Doppelt", "Doppelt"},
                                         {"Doppelt", "Chor", "Gottesdienste", "Doppelt"},
                                         {{ev(std::nullopt, "d1")},
                                          {ev(std::nullopt, "c")},
                                          {ev(std::nullopt, "g")},
                                          {ev(std::nullopt, "d2")}});
  ASSERT_EQ(aligned.size(), 4u);
  EXPECT_EQ(titles(aligned[0]), (std::vector<std::string>{"g"}));
  EXPECT_TRUE(aligned[1].empty());
  EXPECT_EQ(titles(aligned[2]), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(titles(aligned[3]), (std::vector<std::string>{"d2"}));
}

TEST(EventListLoads, EmptyListsKeepWhatWasShown) {
  auto state = sample_state();
  const auto before = state.type_events;
  EXPECT_FALSE(apply_event_load(state, {{}, {}, {}}));
  EXPECT_EQ(state.type_events, before);
  EXPECT_EQ(load_status_text(false), "Keine Daten – Zugangsdaten/Zuordnung prüfen.");

  // Only the second list changes; the third type keeps its own list (not dropped).
  EXPECT_TRUE(apply_event_load(state, {{}, {ev(Date{2020, 1, 1}, "Neu")}, {}}));
  EXPECT_EQ(state.type_events[0], before[0]);
  EXPECT_EQ(titles(state.type_events[1]), (std::vector<std::string>{"Neu"}));
  EXPECT_EQ(state.type_events[2], before[2]);
  EXPECT_EQ(load_status_text(true), "Aktualisiert.");

  EXPECT_TRUE(apply_event_load(state, {{}, {}, {ev(std::nullopt, "Dritter")}}));
  EXPECT_EQ(titles(state.type_events[2]), (std::vector<std::string>{"Dritter"}));
}

// Shown order by any road: a list already in order, one in exactly the opposite order (as a walk
// finds them), one reversed but with events alike (a reversal would swap those), and a mixed
// one all end as the stable sort puts them.
TEST(EventListLoads, ShownOrderIsTheStableSortsOrder) {
  auto at = [](std::uint32_t day, const char* album, const char* path) {
    auto e = ev(Date{2024, 1, day}, album);
    e.path = path;
    return e;
  };
  const std::vector<std::vector<EventFolder>> cases{
      {},
      {at(1, "a", "1")},
      {at(3, "c", "3"), at(2, "b", "2"), at(1, "a", "1")},
      {at(1, "a", "1"), at(2, "b", "2"), at(3, "c", "3")},
      {at(1, "a", "1"), at(2, "x", "first"), at(2, "x", "second"), at(3, "c", "3")},
      {at(2, "x", "first"), at(2, "x", "second")},
      {at(2, "b", "2"), ev(std::nullopt, "ohne"), at(3, "c", "3"), at(1, "a", "1")},
  };
  for (const auto& c : cases) {
    auto want = c;
    event::sort_event_folders(want);
    auto got = c;
    put_in_shown_order(got);
    std::vector<std::string> got_paths, want_paths;
    for (const auto& e : got) got_paths.push_back(e.path);
    for (const auto& e : want) want_paths.push_back(e.path);
    EXPECT_EQ(got_paths, want_paths) << c.size() << " events";
  }
}

// A loaded list is kept in the order it is shown in, so that a tap only filters: the list held
// is that order, and every view of it shows the same rows as a sort per view would.
TEST(EventListLoads, ALoadIsKeptInShownOrder) {
  auto state = sample_state();
  auto unsorted = sample_state();
  ASSERT_TRUE(
      apply_event_load(state, std::vector<std::vector<EventFolder>>(unsorted.type_events.begin(),
                                                                    unsorted.type_events.end())));
  EXPECT_EQ(titles(state.type_events[0]),
            (std::vector<std::string>{"April", "Ostern", "Predigt", "Mittag", "Abend", "Vorjahr",
                                      "Ohne Datum"}));
  EXPECT_EQ(titles(state.type_events[2]),
            (std::vector<std::string>{"Konzert", "Probe A", "Probe B"}));
  for (const auto& [type, month] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "März"}, {0, "April"}, {1, "Januar"}, {2, "Mai"}}) {
    auto fresh = sample_state();
    for (auto* s : {&state, &fresh}) {
      s->selected_type = type;
      s->month_filter = month;
    }
    EXPECT_EQ(build_event_list_view(state), build_event_list_view(fresh)) << type << month;
  }
}

TEST(EventListLoads, StickNamesChangeOnlyWhenDifferent) {
  EventListState state;
  EXPECT_FALSE(apply_stick_names(state, {}));
  EXPECT_TRUE(apply_stick_names(state, {"a", "b"}));
  EXPECT_FALSE(apply_stick_names(state, {"a", "b"}));
  EXPECT_TRUE(apply_stick_names(state, {"b", "a"}));
  EXPECT_TRUE(apply_stick_names(state, {"b"}));
}

TEST(EventListRowMapping, RowOpensTheShownEventUnderEveryFilter) {
  auto state = sample_state();
  state.month_filter = "März";
  EXPECT_EQ(event_for_row(state, 0),
            (OpenedEvent{"Gottesdienste/Ostern", "2024-03-31 Ostern", "2024-03-31 Ostern"}));
  EXPECT_EQ(event_for_row(state, 3)->album, "2024-03-03 Abend");
  EXPECT_EQ(event_for_row(state, -2)->album, "2024-03-31 Ostern");
  EXPECT_FALSE(event_for_row(state, 4));

  state.selected_type = 1;
  EXPECT_EQ(event_for_row(state, 0)->album, "2024-06-01 Tagung");
  EXPECT_FALSE(event_for_row(state, 1));

  state.selected_type = 2;  // "all": the undated events carry their name alone
  EXPECT_EQ(event_for_row(state, 1), (OpenedEvent{"Gottesdienste/Probe A", "Probe A", "Probe A"}));
}

TEST(EventListItems, NumberedFromOneWithTwoDigitsAtLeast) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("f" + std::to_string(i));
  const auto rows = event_item_rows(names);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[0], (EventItemRow{"01", "f0", true}));
  EXPECT_EQ(rows[9].index_text, "10");
  EXPECT_EQ(rows[99].index_text, "100");
  EXPECT_TRUE(event_item_rows({}).empty());
}

TEST(EventListStart, NamesMonthsAndFallbacks) {
  EXPECT_EQ(type_names_from({}), (std::vector<std::string>{"Gottesdienste", "Konferenzen"}));
  EXPECT_EQ(type_names_from(
                {type("A", ViewMode::All), type("B", ViewMode::All), type("C", ViewMode::All)}),
            (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(month_name(1), "Januar");
  EXPECT_EQ(month_name(3), "März");
  EXPECT_EQ(month_name(12), "Dezember");
  EXPECT_EQ(month_name(0), "Januar");
  EXPECT_EQ(month_name(13), "Januar");
  EXPECT_EQ(month_number("März"), 3u);
  EXPECT_EQ(month_number("Maerz"), std::nullopt);
  EXPECT_EQ(month_number("januar"), std::nullopt);
  const auto state = initial_event_list_state({"A", "B", "C"}, {}, {}, 2026, 1);
  EXPECT_EQ(state.type_events.size(), 3u);
  EXPECT_EQ(state.year_filter, "2026");
  EXPECT_EQ(state.month_filter, "Januar");
}

// The year of a folder comes from the Nextcloud listing code; these are the window's cases.
TEST(EventListYearInName, WindowCases) {
  EXPECT_EQ(nextcloud::year_in_name("20245"), std::nullopt);
  EXPECT_EQ(nextcloud::year_in_name("x2024y"), 2024);
  EXPECT_EQ(nextcloud::year_in_name("Archiv 1850 und 1999"), 1999);
  EXPECT_EQ(nextcloud::year_in_name("/Gottesdienste/2024"), 2024);
  EXPECT_EQ(nextcloud::year_in_name("2024-05-12 Abend"), 2024);
  EXPECT_EQ(nextcloud::year_in_name("12024"), std::nullopt);
  EXPECT_EQ(nextcloud::year_in_name("abc/"), std::nullopt);
}
