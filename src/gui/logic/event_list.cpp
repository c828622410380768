#include "gui/logic/event_list.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "event/event.hpp"
#include "event/text.hpp"

namespace korvendal::gui::logic {

EventFolders::EventFolders(std::vector<event::EventFolder> events)
    : events_(events.empty()
                  ? nullptr
                  : std::make_shared<const std::vector<event::EventFolder>>(std::move(events))) {}

EventFolders::EventFolders(std::initializer_list<event::EventFolder> events)
    : EventFolders(std::vector<event::EventFolder>(events)) {}

const std::vector<event::EventFolder>& EventFolders::get() const {
  static const std::vector<event::EventFolder> none;
  return events_ ? *events_ : none;
}

void EventFolders::push_back(event::EventFolder event) {
  std::vector<event::EventFolder> events = get();
  events.push_back(std::move(event));
  *this = EventFolders(std::move(events));
}

std::vector<std::string> type_names_from(const std::vector<config::EventType>& types) {
  std::vector<std::string> names;
  for (const auto& t : types) names.push_back(t.name);
  if (names.empty()) names.assign(kFallbackTypeNames.begin(), kFallbackTypeNames.end());
  return names;
}

std::string_view month_name(std::uint32_t month) {
  if (month == 0 || month > 12) return kMonthNames[0];
  return kMonthNames[month - 1];
}

std::optional<std::uint32_t> month_number(std::string_view name) {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (kMonthNames[i] == name) return static_cast<std::uint32_t>(i + 1);
  }
  return std::nullopt;
}

EventListState initial_event_list_state(std::vector<std::string> type_names,
                                        std::vector<config::EventType> event_types,
                                        std::vector<config::Holiday> holidays,
                                        std::int32_t current_year, std::uint32_t current_month) {
  EventListState state;
  state.type_events.resize(type_names.size());
  state.type_names = std::move(type_names);
  state.event_type_list = std::move(event_types);
  state.holiday_list = std::move(holidays);
  state.year_filter = fmt::format("{}", current_year);
  state.month_filter = std::string(month_name(current_month));
  return state;
}

config::ViewMode view_mode_at(const std::vector<config::EventType>& types,
                              std::size_t selected_type) {
  if (selected_type < types.size()) return types[selected_type].view_mode;
  return config::ViewMode::Month;
}

std::string event_album_name(const event::EventFolder& event) {
  if (!event.date) return event.album_name;
  std::string name;
  name.reserve(11 + event.album_name.size());
  fmt::format_to(std::back_inserter(name), FMT_COMPILE("{:04}-{:02}-{:02} {}"), event.date->year,
                 event.date->month, event.date->day, event.album_name);
  return name;
}

namespace {

// The kept events of the selected type in shown order, as pointers into the state's list: a
// rebuild at 20,000 events must not copy and move every record.
std::vector<const event::EventFolder*> shown_events(const EventListState& state) {
  std::vector<const event::EventFolder*> shown;
  if (state.selected_type >= state.type_events.size()) return shown;
  const auto& events = state.type_events[state.selected_type].get();
  const std::int32_t year = event::parse_decimal<std::int32_t>(state.year_filter).value_or(0);
  const auto mode = view_mode_at(state.event_type_list, state.selected_type);
  std::optional<std::uint32_t> month;
  if (mode == config::ViewMode::Month) {
    month = month_number(state.month_filter);
    if (!month) return shown;
  }
  for (const auto& e : events) {
    const bool keep = mode == config::ViewMode::All ||
                      (e.date && e.date->year == year && (!month || e.date->month == *month));
    if (keep) shown.push_back(&e);
  }
  // A loaded list is kept in shown order (apply_event_load), so a tap only filters; a list put
  // in the state some other way is still shown in order.
  const auto before = [](const event::EventFolder* a, const event::EventFolder* b) {
    return event::event_folder_before(*a, *b);
  };
  if (!std::ranges::is_sorted(shown, before)) std::ranges::stable_sort(shown, before);
  return shown;
}

}  // namespace

// The row marks' lookups, prepared once per rebuild; they own their names, so the rows made from
// them later do not depend on the state.
struct RowMarks {
  std::uint64_t id = 0;  // one per preparation: equal ids, equal marks
  std::vector<std::string> own_names;
  std::vector<std::string> own_unfinished;
  std::unordered_set<std::string_view> stick_names;
  std::unordered_set<std::string_view> unfinished;
  // Each entry name, and the part after a leading "YYYY-MM-DD ": an event whose album name is
  // not among them is not on the stick, and its album folder name need not be made.
  std::unordered_set<std::string_view> album_names;
  std::vector<event::Date> holiday_dates;  // enabled holidays whose date text reads, sorted
};

namespace {

std::shared_ptr<const RowMarks> prepare_marks(const std::vector<std::string>& stick_names,
                                              const std::vector<config::Holiday>& holidays,
                                              const std::vector<std::string>& unfinished_albums) {
  // Made in place and never moved: the sets look into the names it owns.
  auto made = std::make_shared<RowMarks>();
  RowMarks& marks = *made;
  static std::atomic<std::uint64_t> prepared{0};
  marks.id = ++prepared;
  marks.own_names = stick_names;
  marks.own_unfinished = unfinished_albums;
  marks.stick_names.reserve(stick_names.size());
  for (const auto& n : marks.own_names) {
    marks.stick_names.insert(n);
    marks.album_names.insert(n);
    if (n.size() >= 11 && n[4] == '-' && n[7] == '-' && n[10] == ' ')
      marks.album_names.insert(std::string_view(n).substr(11));
  }
  for (const auto& n : marks.own_unfinished) marks.unfinished.insert(n);
  // The same rule as config::find_row_by_date, with each date text read once.
  for (const auto& h : holidays) {
    if (!h.enabled) continue;
    if (auto d = event::date_prefix(h.date)) marks.holiday_dates.push_back(*d);
  }
  std::ranges::sort(marks.holiday_dates);
  return made;
}

bool same_marks(const RowMarks& a, const RowMarks& b) {
  // Asked once per row of a replacement, for the same two marks: the answer is kept.
  thread_local std::uint64_t last_a = 0, last_b = 0;
  thread_local bool last_same = false;
  if (a.id == b.id) return true;
  if (a.id != last_a || b.id != last_b) {
    last_a = a.id;
    last_b = b.id;
    last_same = a.own_names == b.own_names && a.own_unfinished == b.own_unfinished &&
                a.holiday_dates == b.holiday_dates;
  }
  return last_same;
}

// Whether the event's album folder is on the stick and no copy of it from this window ended
// unfinished; `scratch` keeps its capacity from row to row, so 20,000 rows do not allocate
// 20,000 album names.
bool on_stick(const event::EventFolder& event, const RowMarks& marks, std::string& scratch) {
  if (!marks.album_names.contains(event.album_name)) return false;
  std::string_view album = event.album_name;
  if (event.date) {
    scratch.clear();
    fmt::format_to(std::back_inserter(scratch), FMT_COMPILE("{:04}-{:02}-{:02} {}"),
                   event.date->year, event.date->month, event.date->day, event.album_name);
    album = scratch;
  }
  return marks.stick_names.contains(album) && !marks.unfinished.contains(album);
}

// Writes the row into `row`, whose strings keep their capacity.
void fill_row(const event::EventFolder& event, bool first_type, const RowMarks& marks,
              std::string& scratch, EventRow& row) {
  row.title.assign(event.album_name);
  row.copied = on_stick(event, marks, scratch);
  row.day.clear();
  row.daytime.clear();
  row.holiday = false;
  row.sunday = false;
  if (!first_type) return;
  if (event.date) {
    const std::uint32_t day = event.date->day;
    if (day < 100)
      row.day = {static_cast<char>('0' + day / 10), static_cast<char>('0' + day % 10)};
    else
      row.day = fmt::format(FMT_COMPILE("{:02}"), day);
    row.holiday = std::ranges::binary_search(marks.holiday_dates, *event.date);
  }
  if (event.daytime) row.daytime.assign(*event.daytime);
  row.sunday = event::is_sunday(event);
}

}  // namespace

ShownEventRows::ShownEventRows(EventFolders events, std::vector<const event::EventFolder*> shown,
                               std::shared_ptr<const RowMarks> marks, bool first_type)
    : events_(std::move(events)),
      shown_(std::move(shown)),
      marks_(std::move(marks)),
      first_type_(first_type) {}

void ShownEventRows::row_into(std::size_t i, EventRow& out) const {
  thread_local std::string scratch;
  fill_row(*shown_[i], first_type_, *marks_, scratch, out);
}

EventRow ShownEventRows::operator[](std::size_t i) const {
  EventRow row;
  row_into(i, row);
  return row;
}

bool ShownEventRows::same_row(std::size_t i, const ShownEventRows& other,
                              std::size_t other_i) const {
  // The same record with the same marks is the same row (both lists are alive, so equal
  // addresses are the same record).
  if (shown_[i] == other.shown_[other_i] && first_type_ == other.first_type_ &&
      same_marks(*marks_, *other.marks_))
    return true;
  // Two rows kept from call to call: comparing 20,000 rows allocates nothing once warm.
  thread_local EventRow a, b;
  row_into(i, a);
  other.row_into(other_i, b);
  return a == b;
}

std::vector<EventRow> ShownEventRows::all() const {
  std::vector<EventRow> rows;
  rows.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) rows.push_back((*this)[i]);
  return rows;
}

bool ShownEventRows::operator==(const ShownEventRows& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i)
    if (!same_row(i, other, i)) return false;
  return true;
}

std::vector<event::EventFolder> filter_event_rows(const EventListState& state) {
  std::vector<event::EventFolder> shown;
  for (const auto* e : shown_events(state)) shown.push_back(*e);
  return shown;
}

EventRow make_event_row(const event::EventFolder& event, bool first_type,
                        const std::vector<std::string>& stick_names,
                        const std::vector<config::Holiday>& holidays,
                        const std::vector<std::string>& unfinished_albums) {
  std::string scratch;
  EventRow row;
  fill_row(event, first_type, *prepare_marks(stick_names, holidays, unfinished_albums), scratch,
           row);
  return row;
}

EventListView build_event_list_view(const EventListState& state) {
  EventListView view;
  auto shown = shown_events(state);
  // The list the pointers look into, kept by the rows (none when nothing is shown).
  EventFolders events;
  if (!shown.empty()) events = state.type_events[state.selected_type];
  view.rows =
      ShownEventRows(std::move(events), std::move(shown),
                     prepare_marks(state.stick_names, state.holiday_list, state.unfinished_albums),
                     state.selected_type == 0);
  view.selected_type_index = static_cast<int>(std::min<std::size_t>(
      state.selected_type, static_cast<std::size_t>(std::numeric_limits<int>::max())));
  const auto mode = view_mode_at(state.event_type_list, state.selected_type);
  view.period_filter_visible = mode != config::ViewMode::All;
  view.month_filter_visible = mode == config::ViewMode::Month;
  return view;
}

EventListView select_event_type(EventListState& state, int index) {
  state.selected_type = index < 0 ? 0 : static_cast<std::size_t>(index);
  return build_event_list_view(state);
}

EventListView select_year_filter(EventListState& state, std::string_view year) {
  state.year_filter = std::string(year);
  return build_event_list_view(state);
}

EventListView rebuild_event_list(EventListState& state, std::string_view month) {
  state.month_filter = std::string(month);
  return build_event_list_view(state);
}

YearList refresh_year_list(EventListState& state, int year_index, std::int32_t current_year) {
  std::vector<std::int32_t> years;
  if (!state.type_events.empty()) {
    for (const auto& e : state.type_events.front()) {
      if (e.date) years.push_back(e.date->year);
    }
  }
  std::ranges::sort(years, std::greater<>{});
  const auto dup = std::ranges::unique(years);
  years.erase(dup.begin(), dup.end());
  if (years.empty()) years.push_back(current_year);

  YearList list;
  for (const auto y : years) list.names.push_back(fmt::format("{}", y));
  list.index = std::max(year_index, 0);
  if (static_cast<std::size_t>(list.index) >= list.names.size()) list.index = 0;
  state.year_filter = list.names[static_cast<std::size_t>(list.index)];
  return list;
}

void put_in_shown_order(std::vector<event::EventFolder>& events) {
  if (std::ranges::is_sorted(events, event::event_folder_before)) return;
  // Each event strictly after the next one: no two alike, so the reversal is the stable order.
  const bool reversed = std::ranges::adjacent_find(events, [](const auto& a, const auto& b) {
                          return !event::event_folder_before(b, a);
                        }) == events.end();
  if (reversed)
    std::ranges::reverse(events);
  else
    event::sort_event_folders(events);
}

bool apply_event_load(EventListState& state, std::vector<std::vector<event::EventFolder>> load) {
  if (state.type_events.size() < load.size()) state.type_events.resize(load.size());
  bool replaced = false;
  for (std::size_t i = 0; i < load.size(); ++i) {
    if (load[i].empty()) continue;
    // Kept in shown order rather than sorted at every tap; the loads' workers sort them already.
    put_in_shown_order(load[i]);
    state.type_events[i] = std::move(load[i]);
    replaced = true;
  }
  return replaced;
}

namespace {

template <typename List>
std::vector<List> align_lists(const std::vector<std::string>& to_names,
                              const std::vector<std::string>& from_names, std::vector<List> lists) {
  std::vector<List> out(to_names.size());
  std::vector<bool> taken(from_names.size(), false);
  for (std::size_t i = 0; i < to_names.size(); ++i) {
    for (std::size_t j = 0; j < from_names.size() && j < lists.size(); ++j) {
      if (taken[j] || from_names[j] != to_names[i]) continue;
      taken[j] = true;
      out[i] = std::move(lists[j]);
      break;
    }
  }
  return out;
}

}  // namespace

std::vector<std::vector<event::EventFolder>> align_event_lists(
    const std::vector<std::string>& to_names, const std::vector<std::string>& from_names,
    std::vector<std::vector<event::EventFolder>> lists) {
  return align_lists(to_names, from_names, std::move(lists));
}

bool change_type_names(EventListState& state, std::vector<std::string> names) {
  if (names == state.type_names) return false;
  std::size_t selected = 0;
  if (state.selected_type < state.type_names.size()) {
    const auto same = std::ranges::find(names, state.type_names[state.selected_type]);
    if (same != names.end()) selected = static_cast<std::size_t>(same - names.begin());
  }
  state.type_events = align_lists(names, state.type_names, std::move(state.type_events));
  state.type_names = std::move(names);
  state.selected_type = selected;
  return true;
}

std::string_view load_status_text(bool replaced) {
  return replaced ? kLoadedText : kNoDataText;
}

bool apply_stick_names(EventListState& state, std::vector<std::string> names) {
  if (names == state.stick_names) return false;
  state.stick_names = std::move(names);
  return true;
}

bool mark_unfinished(EventListState& state, const std::string& album, bool unfinished) {
  auto& marked = state.unfinished_albums;
  const auto at = std::ranges::find(marked, album);
  if (unfinished == (at != marked.end())) return false;
  if (unfinished)
    marked.push_back(album);
  else
    marked.erase(at);
  return true;
}

std::optional<OpenedEvent> event_for_row(const EventListState& state, int row) {
  const auto shown = shown_events(state);
  const std::size_t i = row < 0 ? 0 : static_cast<std::size_t>(row);
  if (i >= shown.size()) return std::nullopt;
  const auto& e = *shown[i];
  std::string album = event_album_name(e);
  return OpenedEvent{e.path, album, album};
}

std::vector<EventItemRow> event_item_rows(const std::vector<std::string>& names) {
  std::vector<EventItemRow> rows;
  rows.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    rows.push_back(EventItemRow{fmt::format("{:02}", i + 1), names[i], true});
  }
  return rows;
}

}  // namespace korvendal::gui::logic
