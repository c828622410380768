#pragma once
// The window's event list without Qt: which events of which type are shown, in what order,
// the rows for them, the year and month choices, applying finished loads, and the event that a
// row opens. The controller keeps one EventListState and copies the results into its models.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "event/event_folder.hpp"

namespace korvendal::gui::logic {

inline constexpr std::array<std::string_view, 12> kMonthNames{
    "Januar", "Februar", "März",      "April",   "Mai",      "Juni",
    "Juli",   "August",  "September", "Oktober", "November", "Dezember"};

// Shown when no event type is configured.
inline constexpr std::array<std::string_view, 2> kFallbackTypeNames{"Gottesdienste", "Konferenzen"};

inline constexpr std::string_view kLoadedText = "Aktualisiert.";
inline constexpr std::string_view kNoDataText = "Keine Daten – Zugangsdaten/Zuordnung prüfen.";

// One type's events, read-only and shared: the rows on screen keep the list they show while the
// state moves on to a newer one, and a copy costs no record. A change copies only a shared list.
class EventFolders {
 public:
  using value_type = event::EventFolder;
  using const_iterator = std::vector<event::EventFolder>::const_iterator;
  using iterator = const_iterator;

  EventFolders() = default;
  EventFolders(std::vector<event::EventFolder> events);  // NOLINT(google-explicit-constructor)
  EventFolders(std::initializer_list<event::EventFolder> events);

  const std::vector<event::EventFolder>& get() const;
  operator const std::vector<event::EventFolder>&() const { return get(); }  // NOLINT
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const event::EventFolder& operator[](std::size_t i) const { return get()[i]; }
  void push_back(event::EventFolder event);
  // The list itself, for whoever must keep it alive; null when empty.
  const std::shared_ptr<const std::vector<event::EventFolder>>& shared() const { return events_; }
  bool operator==(const EventFolders& other) const { return get() == other.get(); }

 private:
  std::shared_ptr<const std::vector<event::EventFolder>> events_;
};

// The event-list part of the controller state.
struct EventListState {
  std::vector<std::string> type_names;  // the shown types; one list per name below
  // The last non-empty listing of each type, by position in `type_names`.
  std::vector<EventFolders> type_events;
  std::vector<std::string> stick_names;  // top-level entries of the chosen stick
  // Album names whose last copy from this window did not finish: not copied, whatever the stick
  // holds under that name, until a copy of it finishes or a completeness check finds it whole.
  std::vector<std::string> unfinished_albums;
  std::vector<config::Holiday> holiday_list;       // shared with the settings page
  std::vector<config::EventType> event_type_list;  // shared with the settings page
  std::size_t selected_type = 0;
  std::string year_filter;   // the chosen year's text
  std::string month_filter;  // the chosen month's German name
};

struct EventRow {
  std::string day;      // "{:02}" of the date's day; first type only
  std::string daytime;  // first type only
  std::string title;    // album_name
  bool copied = false;
  bool holiday = false;  // first type only
  bool sunday = false;   // first type only
  bool operator==(const EventRow&) const = default;
};

struct RowMarks;

// The rows of one rebuild: which events are shown, in order, and what marks them. A row's texts
// are made only when it is read (the view reads the rows on screen), so a tap that shows 20,000
// events makes a screenful of rows, not 20,000. Holds what it shows: the state may change after.
class ShownEventRows {
 public:
  ShownEventRows() = default;
  ShownEventRows(EventFolders events, std::vector<const event::EventFolder*> shown,
                 std::shared_ptr<const RowMarks> marks, bool first_type);
  std::size_t size() const { return shown_.size(); }
  bool empty() const { return shown_.empty(); }
  EventRow operator[](std::size_t i) const;
  // Row `i` written into `out`, whose strings keep their capacity.
  void row_into(std::size_t i, EventRow& out) const;
  bool same_row(std::size_t i, const ShownEventRows& other, std::size_t other_i) const;
  std::vector<EventRow> all() const;
  bool operator==(const ShownEventRows& other) const;

 private:
  EventFolders events_;  // keeps `shown_` valid
  std::vector<const event::EventFolder*> shown_;
  std::shared_ptr<const RowMarks> marks_;
  bool first_type_ = false;
};

// What one rebuild writes into the window.
struct EventListView {
  ShownEventRows rows;
  int selected_type_index = 0;
  bool period_filter_visible = true;  // view mode is not "all"
  bool month_filter_visible = true;   // view mode is "month"
  bool operator==(const EventListView&) const = default;
};

struct YearList {
  std::vector<std::string> names;  // newest first
  int index = 0;                   // the year combo's index after the refresh
  bool operator==(const YearList&) const = default;
};

// The event chosen through a row: the copy's source and album, and the detail page title.
struct OpenedEvent {
  std::string path;
  std::string album;  // "{:04}-{:02}-{:02} {album_name}", or album_name when undated
  std::string title;  // the same text
  bool operator==(const OpenedEvent&) const = default;
};

struct EventItemRow {
  std::string index_text;  // "{:02}" of the position counted from 1
  std::string name;
  bool selected = true;
  bool operator==(const EventItemRow&) const = default;
};

// The type names of the configured event types, or the two fallback names when there is none.
std::vector<std::string> type_names_from(const std::vector<config::EventType>& types);

// The German name of month 1–12; 0 and values past 12 give "Januar".
std::string_view month_name(std::uint32_t month);
// 1–12 for an exact month name, nothing otherwise.
std::optional<std::uint32_t> month_number(std::string_view name);

// Fresh state: one empty list per type name, year filter = current year, month filter = the
// current month's name.
EventListState initial_event_list_state(std::vector<std::string> type_names,
                                        std::vector<config::EventType> event_types,
                                        std::vector<config::Holiday> holidays,
                                        std::int32_t current_year, std::uint32_t current_month);

// The view mode of the type at `selected_type` in the edited type list (by position); "month"
// when there is no such entry.
config::ViewMode view_mode_at(const std::vector<config::EventType>& types,
                              std::size_t selected_type);

// "{:04}-{:02}-{:02} {album_name}" for a dated event, else album_name: the album folder name
// on the stick.
std::string event_album_name(const event::EventFolder& event);

// The events shown now, in shown order: the selected type's own list, filtered by the view
// mode (all / year / year and month) and sorted newest first.
std::vector<event::EventFolder> filter_event_rows(const EventListState& state);

// One row; the day, daytime, holiday and Sunday marks only when `first_type`.
EventRow make_event_row(const event::EventFolder& event, bool first_type,
                        const std::vector<std::string>& stick_names,
                        const std::vector<config::Holiday>& holidays,
                        const std::vector<std::string>& unfinished_albums = {});

// A whole rebuild: shown events, their rows and the two filter-bar flags.
EventListView build_event_list_view(const EventListState& state);

// The three filter callbacks: change the state, then give the rebuilt view (the controller
// writes it only while the window is there). A negative type index counts as 0.
EventListView select_event_type(EventListState& state, int index);
EventListView select_year_filter(EventListState& state, std::string_view year);
EventListView rebuild_event_list(EventListState& state, std::string_view month);

// Years of the first type's dated events, newest first (the current year alone when there is
// none); the index stays where it was unless it is no longer below the count (then 0), so the
// chosen year follows the position. Sets `year_filter` to the year at that index.
YearList refresh_year_list(EventListState& state, int year_index, std::int32_t current_year);

// Puts a type's events in shown order (newest first, as event::sort_event_folders does): a list
// already in that order costs one pass, a list in exactly the opposite order (as a walk by folder
// name finds them) a reversal. For the load workers, so that applying a load only checks it.
void put_in_shown_order(std::vector<event::EventFolder>& events);

// Applies one finished load (a list per type name): each non-empty list replaces that type's
// list, kept in shown order (newest first), empty ones keep what was shown. True when at least one
// list was replaced; the caller then refreshes the years, rebuilds, and shows load_status_text.
bool apply_event_load(EventListState& state, std::vector<std::vector<event::EventFolder>> load);
std::string_view load_status_text(bool replaced);

// Lists made for `from_names` put in the order of `to_names`: each name takes the list of the
// same name (the n-th of equal names the n-th), a name the source lacks an empty list.
std::vector<std::vector<event::EventFolder>> align_event_lists(
    const std::vector<std::string>& to_names, const std::vector<std::string>& from_names,
    std::vector<std::vector<event::EventFolder>> lists);

// The shown types become `names` (the configured types changed): each type keeps its list under
// its name, a new one starts empty, and the selection stays on the selected type's name (the
// first type when that is gone). True when anything changed.
bool change_type_names(EventListState& state, std::vector<std::string> names);

// Takes new stick entry names; true when they differ from the kept ones (then rebuild).
bool apply_stick_names(EventListState& state, std::vector<std::string> names);

// Marks `album` as unfinished (`unfinished` true) or finished; true when that changed anything.
bool mark_unfinished(EventListState& state, const std::string& album, bool unfinished);

// The event behind row `row` of the shown list (negative counts as 0), or nothing past the end.
std::optional<OpenedEvent> event_for_row(const EventListState& state, int row);

// Detail page rows: numbered from "01", all selected.
std::vector<EventItemRow> event_item_rows(const std::vector<std::string>& names);

}  // namespace korvendal::gui::logic
