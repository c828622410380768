// The event list: the cached list at start, the loads from Nextcloud (first load, "⟳
// Aktualisieren", the 180 s reload, notify_push), the 300 ms apply, the year list and the three
// filter callbacks. The filtering, sorting and rows themselves are the Qt-free list functions.
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <QLoggingCategory>

#include "config/event_cache.hpp"
#include "config/holidays.hpp"
#include "gui/event_list.hpp"
#include "gui/handlers.hpp"
#include "gui/logic/transport.hpp"
#include "gui/service.hpp"
#include "push/discovery.hpp"

namespace korvendal::gui {

namespace {

constexpr std::string_view kUpdatingText = "Aktualisiere …";

// Off unless QT_LOGGING_RULES turns it on: marks each 300 ms apply and each list rebuild for the
// start-up benchmark, which reads them beside the scene graph's frame log.
Q_LOGGING_CATEGORY(lcListTiming, "korvendal.window.list", QtWarningMsg)

void refresh_years(AppWindow& w, GuiState& state) {
  logic::YearList years;
  {
    ListStateLoan list(state);
    years = logic::refresh_year_list(*list, w.year_index(), config::current_year());
  }
  // The names first: the year combo re-reads its index from year_index after a new model.
  w.set_year_names(to_qt(years.names));
  w.set_year_index(years.index);
}

}  // namespace

ListStateLoan::ListStateLoan(GuiState& state) : state_(state) {
  list_.type_names = std::move(state.type_names);
  list_.type_events = std::move(state.type_events);
  list_.stick_names = std::move(state.stick_names);
  list_.unfinished_albums = std::move(state.unfinished_albums);
  list_.holiday_list = std::move(state.holiday_list);
  list_.event_type_list = std::move(state.event_type_list);
  list_.selected_type = state.selected_type;
  list_.year_filter = std::move(state.year_filter);
  list_.month_filter = std::move(state.month_filter);
}

ListStateLoan::~ListStateLoan() {
  state_.type_names = std::move(list_.type_names);
  state_.type_events = std::move(list_.type_events);
  state_.stick_names = std::move(list_.stick_names);
  state_.unfinished_albums = std::move(list_.unfinished_albums);
  state_.holiday_list = std::move(list_.holiday_list);
  state_.event_type_list = std::move(list_.event_type_list);
  state_.selected_type = list_.selected_type;
  state_.year_filter = std::move(list_.year_filter);
  state_.month_filter = std::move(list_.month_filter);
}

namespace {

// The window's record of a row the list functions made: the same fields, by name.
EventRow window_row(logic::EventRow made) {
  EventRow row;
#define KV_TAKE_FIELD(T, F) row.F = std::move(made.F);
  KV_ROW_FIELDS_EventRow(KV_TAKE_FIELD);
#undef KV_TAKE_FIELD
  return row;
}

// The shown events as the list model's rows: a row's texts are made when the view reads it, so a
// rebuild hands over the shown events and their marks, whatever their number.
class ShownEventStore final : public RowStore {
 public:
  explicit ShownEventStore(logic::ShownEventRows rows) : rows_(std::move(rows)) {}
  int size() const override {
    return static_cast<int>(std::min<std::size_t>(rows_.size(), std::numeric_limits<int>::max()));
  }
  QVariant value(int row, int field) const override {
    // A delegate reads every field of its row in turn: the row is made once for all of them.
    if (row != made_index_) {
      logic::EventRow made;
      rows_.row_into(static_cast<std::size_t>(row), made);
      made_ = window_row(std::move(made));
      made_index_ = row;
    }
    return row_field_value(made_, field);
  }
  Write write(int, int, const QVariant&) override { return Write::Refused; }
  bool same_row(int row, const RowStore& other, int other_row) const override {
    if (const auto* shown = dynamic_cast<const ShownEventStore*>(&other))
      return rows_.same_row(static_cast<std::size_t>(row), shown->rows_,
                            static_cast<std::size_t>(other_row));
    return same_values(*this, row, other, other_row, kFields);
  }

 private:
#define KV_COUNT_FIELD(T, F) +1
  static constexpr int kFields = 0 KV_ROW_FIELDS_EventRow(KV_COUNT_FIELD);
#undef KV_COUNT_FIELD
  logic::ShownEventRows rows_;
  mutable int made_index_ = -1;
  mutable EventRow made_;
};

}  // namespace

void write_event_list_view(AppWindow& w, logic::EventListView view) {
  w.set_event_rows_store(std::make_unique<ShownEventStore>(std::move(view.rows)));
  w.set_selected_type_index(view.selected_type_index);
  w.set_period_filter_visible(view.period_filter_visible);
  w.set_month_filter_visible(view.month_filter_visible);
}

namespace {

// One rebuild: `step` changes the lent state and gives the view, which goes into the window
// while it is there. The state changes even when the window is gone.
template <typename Step>
void rebuild_with(AppWindow* w, GuiState& state, Step step) {
  qCDebug(lcListTiming, "rebuild start");
  logic::EventListView view;
  {
    ListStateLoan list(state);
    view = step(*list);
  }
  if (!w) return;
  write_event_list_view(*w, std::move(view));
  qCDebug(lcListTiming, "rebuild done rows=%d", w->event_rows()->count());
}

}  // namespace

void rebuild_event_rows(AppWindow& w, GuiState& state) {
  rebuild_with(&w, state,
               [](logic::EventListState& list) { return logic::build_event_list_view(list); });
}

std::expected<EventLists, ServiceFailure> gui_load_events(
    const std::vector<std::string>& type_names, const std::filesystem::path& config_file) {
  LoadedConfig loaded = gui_load_config_with_origin(config_file);
  // The defaults hold no account: loading with them would say the credentials are missing.
  if (loaded.origin == ConfigOrigin::Defaults && loaded.failed_answer) {
    const ServiceFailure failure = loaded.failure(kServiceReports);
    return std::unexpected(
        ServiceFailure{failure.state, logic::service_not_loaded_text(failure.state, failure.text)});
  }
  const config::Config& cfg = loaded.config;
  auto lists =
      nextcloud::load_event_lists(cfg, type_names, nextcloud::event_list_files(config_file));
  if (!lists) return EventLists(type_names.size());
  lists->resize(type_names.size());
  return std::move(*lists);
}

EventLoader default_event_loader(std::filesystem::path config_file) {
  return [config_file = std::move(config_file)](const std::vector<std::string>& names) {
    return gui_load_events(names, config_file);
  };
}

EventLists cached_event_lists(const std::vector<std::string>& type_names,
                              config::EventCache cache) {
  EventLists lists(type_names.size());
  for (std::size_t i = 0; i < type_names.size(); ++i) {
    // A name shown twice gets the same list twice; only the first takes it from the cache.
    const auto same =
        std::find(type_names.begin(), type_names.begin() + static_cast<long>(i), type_names[i]);
    if (same != type_names.begin() + static_cast<long>(i)) {
      lists[i] = lists[static_cast<std::size_t>(same - type_names.begin())];
      continue;
    }
    if (auto it = cache.entries.find(type_names[i]); it != cache.entries.end())
      lists[i] = std::move(it->second.events);
  }
  return lists;
}

std::shared_ptr<CachedListsRead> CachedListsRead::start(std::filesystem::path file) {
  auto read = std::make_shared<CachedListsRead>();
  auto body = [read, file = std::move(file)] {
    config::EventCache cache = config::EventCache::load(file);
    // Sorted here, beside the set-up, not on the UI thread that shows them.
    for (auto& [name, entry] : cache.entries) logic::put_in_shown_order(entry.events);
    std::lock_guard lock(read->mutex_);
    read->cache_ = std::move(cache);
    read->done_ = true;
    read->done_changed_.notify_all();
  };
  // No thread to be had: read it here.
  if (!run_on_worker(WindowHandle(), "", body, [](AppWindow*) {})) body();
  return read;
}

void CachedListsRead::wait() {
  std::unique_lock lock(mutex_);
  done_changed_.wait(lock, [this] { return done_; });
}

bool CachedListsRead::send_if_ready(EventLoadChannel& out, const std::vector<std::string>& names) {
  // Sent under the lock: a taker that finds them taken sends its own load only afterwards.
  std::lock_guard lock(mutex_);
  if (!done_ || taken_) return false;
  taken_ = true;
  EventLists cached = cached_event_lists(names, std::move(cache_));
  cache_ = {};
  if (std::ranges::none_of(cached, [](const auto& l) { return !l.empty(); })) return false;
  return out.send(EventLoad{names, std::move(cached)});
}

namespace {

// A load that throws counts as one that found nothing: the shown list stays.
void load_and_send(EventLoadChannel& out, const std::vector<std::string>& names,
                   const EventLoader& load) {
  std::expected<EventLists, ServiceFailure> lists;
  try {
    lists = load(names);
  } catch (...) {
    lists = EventLists(names.size());
  }
  if (!lists) {
    (void)out.send(EventLoad{
        names, {}, std::move(lists.error().text), lists.error().state != ServiceState::Answered});
    return;
  }
  // Sorted on this worker: the UI thread that applies them only checks the order.
  for (auto& list : *lists) logic::put_in_shown_order(list);
  (void)out.send(EventLoad{names, std::move(*lists), {}});
}

// The cached lists of `names` first, shown as soon as they are there, then a load from
// Nextcloud, on one worker: the cache can never overwrite what Nextcloud sent.
void start_cached_then_load(const ControllerRef& ref, std::shared_ptr<CachedListsRead> cached,
                            std::vector<std::string> names, std::filesystem::path config_file) {
  (void)run_on_worker(
      ref.handle, "",
      [ref, cached = std::move(cached), names = std::move(names),
       config_file = std::move(config_file)] {
        cached->wait();
        if (cached->send_if_ready(*ref.event_load, names)) post_to_ui([ref] { apply_loaded(ref); });
        load_and_send(*ref.event_load, names, default_event_loader(config_file));
      },
      [](AppWindow*) {});
}

}  // namespace

void start_load_thread(std::shared_ptr<EventLoadChannel> out, std::vector<std::string> type_names,
                       EventLoader load) {
  (void)run_on_worker(
      WindowHandle(), "",
      [out = std::move(out), names = std::move(type_names), load = std::move(load)] {
        load_and_send(*out, names, load);
      },
      [](AppWindow*) {});
}

void gui_reload_listener(push::ReloadReceiver notices, std::shared_ptr<EventLoadChannel> out,
                         std::shared_ptr<const SharedTypeNames> type_names,
                         const EventLoader& load) {
  push::reload_listener(std::move(notices), [&] {
    RequestInFlight counted;
    load_and_send(*out, type_names->get(), load);
  });
}

void install_event_list_handlers(Controller& c) {
  const ControllerRef ref = c.ref();
  const EventLoader load = default_event_loader(gui_config_path());
  c.window->set_refresh_events_handler([ref, load] {
    if (AppWindow* w = ref.handle.upgrade()) w->set_status_text(qt_text(kUpdatingText));
    // Started even when the window is gone; its send then fails quietly.
    start_load_thread(ref.event_load, ref.state->type_names, load);
  });
  // The state changes even when the window is gone; only the rebuild needs it.
  c.window->set_select_event_type_handler([ref](int index) {
    rebuild_with(ref.handle.upgrade(), *ref.state, [index](logic::EventListState& list) {
      return logic::select_event_type(list, index);
    });
  });
  c.window->set_select_year_filter_handler([ref](const QString& year) {
    rebuild_with(ref.handle.upgrade(), *ref.state,
                 [year = year.toStdString()](logic::EventListState& list) {
                   return logic::select_year_filter(list, year);
                 });
  });
  c.window->set_rebuild_event_list_handler([ref](const QString& month) {
    rebuild_with(ref.handle.upgrade(), *ref.state,
                 [month = month.toStdString()](logic::EventListState& list) {
                   return logic::rebuild_event_list(list, month);
                 });
  });
}

void gui_apply_loaded(Controller& c) {
  qCDebug(lcListTiming, "apply tick");
  apply_loaded(c.shared);
}

void apply_loaded(const ControllerRef& ref) {
  GuiState& state = *ref.state;
  AppWindow* w = ref.handle.upgrade();
  bool rebuild = false;
  if (auto names = ref.stick_names->take()) {
    ListStateLoan list(state);
    rebuild = logic::apply_stick_names(*list, std::move(*names));
  }
  // Everything that arrived since the last tick is applied before one rebuild: the cached lists
  // and a quick answer from Nextcloud often come together at the first tick.
  std::optional<bool> last_replaced;
  bool any_replaced = false;
  // The status of the last load that arrived: its own text when it could not run, and whether
  // it is made again once the service answers.
  std::optional<std::string> status;
  bool load_again = false;
  while (auto load = ref.event_load->try_receive()) {
    load_again = load->load_again;
    if (!load->not_loaded.empty()) {
      status = std::move(load->not_loaded);
      continue;
    }
    ListStateLoan list(state);
    // A load made for other types (they changed meanwhile) gives only the lists of types still
    // shown, each to its own type.
    EventLists lists =
        load->names == list->type_names
            ? std::move(load->lists)
            : logic::align_event_lists(list->type_names, load->names, std::move(load->lists));
    last_replaced = logic::apply_event_load(*list, std::move(lists));
    any_replaced = any_replaced || *last_replaced;
    status = std::string(logic::load_status_text(*last_replaced));
  }
  if (!w) return;
  if (any_replaced) refresh_years(*w, state);
  if (rebuild || last_replaced) rebuild_event_rows(*w, state);
  if (!status) return;
  if (!load_again) return w->set_status_text(qt_text(*status));
  // The list waits for the service: it is loaded again as soon as the service answers.
  gui_show_service_failure(ref, *w, ServiceLine::Status, *status, std::string(kUpdatingText),
                           [](const ControllerRef& again, Asking) {
                             start_load_thread(again.event_load, again.state->type_names,
                                               default_event_loader(gui_config_path()));
                           });
}

void gui_periodic_reload_tick(Controller& c) {
  start_load_thread(c.shared.event_load, c.shared.state->type_names,
                    default_event_loader(gui_config_path()));
}

void start_reload_listener(Controller& c, std::shared_ptr<ReloadTriggerChannel> triggers) {
  if (!triggers || !triggers->receiver) return;
  auto notices = std::make_shared<push::ReloadReceiver>(std::move(*triggers->receiver));
  triggers->receiver.reset();
  (void)start_background_worker(
      "", [notices, out = c.shared.event_load, names = c.shared.state->shared_type_names,
           load = default_event_loader(gui_config_path())] {
        gui_reload_listener(std::move(*notices), out, names, load);
      });
}

void start_push_discovery(Controller&, std::shared_ptr<ReloadTriggerChannel> triggers) {
  if (!triggers || !triggers->sender) return;
  auto sender = std::make_shared<push::ReloadSender>(std::move(*triggers->sender));
  triggers->sender.reset();
  push::DiscoveryOptions options;
  // The service's configuration, as everywhere in the window: the kiosk user's own file is
  // usually missing, and live reload would never start.
  options.load_config = [file = gui_config_path()]() -> std::expected<config::Config, std::string> {
    RequestInFlight counted;
    return gui_load_config(file);
  };
  (void)start_background_worker("", [sender, options = std::move(options)]() mutable {
    push::push_discovery_thread(*sender, std::move(options));
  });
}

void start_first_load(Controller& c, std::shared_ptr<CachedListsRead> cached) {
  start_cached_then_load(c.shared, std::move(cached), c.shared.state->type_names,
                         gui_config_path());
}

void gui_show_configured_types(const ControllerRef& c) {
  GuiState& state = *c.state;
  bool changed = false;
  {
    ListStateLoan list(state);
    changed = logic::change_type_names(*list, logic::type_names_from(list->event_type_list));
  }
  AppWindow* w = c.handle.upgrade();
  if (changed) {
    state.shared_type_names->set(state.type_names);
    if (w) {
      w->set_event_type_names(to_qt(state.type_names));
      w->set_status_text(qt_text(kUpdatingText));
    }
    const auto config_file = gui_config_path();
    start_cached_then_load(c,
                           CachedListsRead::start(nextcloud::event_list_files(config_file).events),
                           state.type_names, config_file);
  }
  if (!w) return;
  // Also without a new type: the holidays, the view modes and the stick may have changed.
  refresh_years(*w, state);
  rebuild_event_rows(*w, state);
}

void gui_refresh_year_list(Controller& c) {
  if (AppWindow* w = c.shared.handle.upgrade()) refresh_years(*w, *c.shared.state);
}

void gui_rebuild_event_list(Controller& c) {
  if (AppWindow* w = c.shared.handle.upgrade()) rebuild_event_rows(*w, *c.shared.state);
}

}  // namespace korvendal::gui
