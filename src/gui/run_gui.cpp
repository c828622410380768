#include "gui/run_gui.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "config/holidays.hpp"
#include "gui/event_list.hpp"
#include "gui/handlers.hpp"
#include "gui/logic/event_list.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

QTimer* GuiSession::add_timer(int interval_ms, void (*body)(Controller&)) {
  auto* timer = new QTimer(timers_.get());
  timer->setInterval(interval_ms);
  QObject::connect(timer, &QTimer::timeout, timers_.get(),
                   [this, body] { guarded_call("einem Zeitgeber", [&] { body(controller_); }); });
  timer->start();
  return timer;
}

namespace {

// The configuration load of the start: begun before the set-up on a worker, taken before the
// first frame only if it is in by then; otherwise `late` takes it when it comes.
struct StartConfig {
  std::mutex mutex;
  std::optional<LoadedConfig> loaded;
  std::optional<StickListing> sticks;
  std::function<void(LoadedConfig)> late;  // UI thread
};

// This month, the one the list shows first (from 1).
std::uint32_t first_month() {
  const std::uint32_t month = config::current_month();
  return month == 0 ? 1 : month;
}

// Starts the read of this user's configuration and of the sticks on a worker, beside the set-up.
std::shared_ptr<StartConfig> start_config_read() {
  auto start_config = std::make_shared<StartConfig>();
  (void)run_on_worker(
      WindowHandle(), "",
      [start_config, file = gui_config_path()] {
        LoadedConfig loaded = gui_load_config_with_origin(file);
        {
          std::lock_guard lock(start_config->mutex);
          start_config->loaded = loaded;
        }
        StickListing sticks = gui_try_list_usb();
        std::lock_guard lock(start_config->mutex);
        start_config->sticks = std::move(sticks);
        return loaded;
      },
      [start_config](AppWindow*, LoadedConfig loaded) {
        if (start_config->late) start_config->late(std::move(loaded));
      });
  return start_config;
}

// What the first frame shows.
struct FirstConfig {
  std::optional<LoadedConfig> early;   // the read's result, if it is in
  std::optional<StickListing> sticks;  // the sticks, if they are in
  bool have_config = false;            // the service gave its configuration
  // The service answered without it (it cannot read its configuration): the window shows no
  // event types, lists or settings of the defaults, only why.
  bool unreadable = false;
  config::Config config;
};

// The configuration and the sticks as the service gave them while the pages were built (as a
// rule they are in by now: the set-up takes longer); the first frame never waits for them.
// Whatever is not in yet is applied when it comes; until then the window shows the defaults'
// types and button, and the stick panel its first state.
FirstConfig take_first_config(StartConfig& start_config) {
  FirstConfig first;
  {
    std::lock_guard lock(start_config.mutex);
    first.early = std::move(start_config.loaded);
    first.sticks = std::move(start_config.sticks);
  }
  const std::optional<LoadedConfig>& early = first.early;
  first.have_config = early && gui_counts_as_snapshot(*early);
  // Where no service runs at all, this machine's own file shows until the service gives its
  // configuration; it never becomes the snapshot.
  const bool stand_in = early && early->local_stand_in();
  first.config = first.have_config || stand_in ? early->config : config::Config::defaults();
  first.unreadable = early && !first.have_config && early->failed_answer &&
                     early->failure("{}").state == ServiceState::Answered;
  if (first.unreadable) {
    first.config.event_types.clear();
    first.config.holidays.clear();
  }
  return first;
}

// The controller state for the configuration of the first frame (no event types at all while
// the service cannot read its configuration).
std::shared_ptr<GuiState> first_state(const config::Config& cfg, bool unreadable) {
  auto state = std::make_shared<GuiState>();
  if (!unreadable) state->type_names = logic::type_names_from(cfg.event_types);
  state->shared_type_names->set(state->type_names);
  state->type_events.resize(state->type_names.size());
  state->holiday_list = cfg.holidays;
  state->year_filter = std::to_string(config::current_year());
  const std::uint32_t month = first_month();
  state->month_filter = month <= 12 ? month_names()[month - 1] : month_names()[0];
  state->event_type_list = cfg.event_types;
  return state;
}

// The start read was not in before the first frame: it is taken on the UI thread once the event
// loop runs.
void take_late_start_config(StartConfig& start_config, const ControllerRef& ref) {
  start_config.late = [ref](LoadedConfig loaded) {
    AppWindow* w = ref.handle.upgrade();
    const bool alone = loaded.local_stand_in();
    const config::Config local = loaded.config;
    if (!gui_take_loaded_config(ref, w, std::move(loaded)) && alone && w)
      gui_apply_start_config(ref, *w, local);
  };
}

// The handlers of the window's actions, once every channel of the controller is in place.
void install_action_handlers(Controller& c) {
  install_copy_handlers(c);
  install_free_space_handlers(c);
  install_stick_handlers(c);
  install_event_item_handlers(c);
  install_settings_handlers(c);
  install_types_holidays_handlers(c);
  install_nextcloud_handlers(c);
  install_folder_picker_handlers(c);
  install_browser_handlers(c);
}

}  // namespace

std::expected<std::unique_ptr<GuiSession>, std::string> GuiSession::start(
    const std::function<void(AppWindow&)>& created) {
  auto display = check_display();
  if (!display) return std::unexpected(display.error());
  // The cached lists are read beside the set-up, so they are in the list at the first frame.
  auto cached = CachedListsRead::start(nextcloud::event_list_files(gui_config_path()).events);
  auto start_config = start_config_read();
  ensure_application();
  *display = DisplayProbe();  // the application object is connected now
  open_ui_dispatcher();

  std::unique_ptr<GuiSession> s(new GuiSession);
  s->timers_ = std::make_unique<QObject>();
  s->window_ = std::make_unique<AppWindow>();
  if (created) created(*s->window_);
  AppWindow& w = *s->window_;
  auto host = app_window_init(w);
  if (!host) return std::unexpected(host.error());
  s->host_ = std::move(*host);
  FirstConfig first = take_first_config(*start_config);
  const std::optional<LoadedConfig>& early = first.early;
  const bool have_config = first.have_config;
  const config::Config& cfg = first.config;
  // The first main page ticked its car-radio box from the preset property when it was built.
  w.set_settings_autoradio_default(cfg.autoradio_default);
  w.set_autoradio_enabled(cfg.autoradio_default);

  auto state = first_state(cfg, first.unreadable);

  Controller& c = s->controller_;
  c.window = &w;
  c.shared.handle = WindowHandle(&w);
  c.shared.state = state;
  if (have_config) {
    state->config_snapshot = cfg;
  } else {
    state->start_config_pending = true;
    // The load in flight already had its answer (a silent or refusing service): the next answer
    // of the service asks again. Otherwise the load's answer is taken when it comes (below).
    if (early && early->failure("{}").state != ServiceState::Answered) gui_await_service(c.shared);
    if (early) gui_note_config_unreadable(c.shared, &w, *early);
  }

  w.set_browser_button_label(QString::fromStdString(cfg.homeassistant.button_label));
  c.shared.stick_names = std::make_shared<StickNamesSlot>();
  c.shared.event_load = std::make_shared<EventLoadChannel>();
  s->add_timer(300, &gui_apply_loaded);
  install_event_list_handlers(c);
  install_completeness_handlers(c);
  s->add_timer(180'000, &gui_periodic_reload_tick);
  // Live reload: notices from notify_push start loads.
  auto triggers = std::make_shared<ReloadTriggerChannel>();
  start_reload_listener(c, triggers);
  start_push_discovery(c, triggers);
  w.set_status_text(QStringLiteral("Lade aus Nextcloud …"));
  start_first_load(c, cached);
  w.set_event_type_names(to_qt(state->type_names));
  w.set_month_names(to_qt(month_names()));
  w.set_month_index(static_cast<int>(std::min<std::uint32_t>(first_month(), 12)) - 1);
  w.set_year_index(0);
  gui_refresh_year_list(c);
  gui_apply_stick_label(c, first.sticks);
  s->stick_timer_ = s->add_timer(5'000, &gui_stick_refresh_tick);
  c.shared.copy_running = std::make_shared<bool>(false);
  s->add_timer(400, &gui_copy_status_poll);
  c.shared.restore = std::make_shared<RestoreSlot>();
  s->add_timer(400, &gui_restore_result);
  // Every channel of the controller is in place now.
  gui_watch_service_answers(c.shared);
  if (!have_config && !early) take_late_start_config(*start_config, c.shared);
  w.set_stick_summary_text(QStringLiteral("Liste wird beim Öffnen geladen."));
  gui_rebuild_event_list(c);
  install_action_handlers(c);
  // Read by now as a rule (the set-up takes longer): shown before the first frame. Otherwise the
  // first load's worker sends them the moment they are read.
  if (cached->send_if_ready(*c.shared.event_load, state->type_names)) apply_loaded(c.shared);
  return s;
}

std::vector<int> GuiSession::timer_intervals() const {
  std::vector<int> out;
  for (const QTimer* t : timers_->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
    if (t->isActive() && !t->isSingleShot()) out.push_back(t->interval());
  return out;
}

std::expected<void, std::string> GuiSession::run() {
  return app_window_run(host_);
}

GuiSession::~GuiSession() {
  set_service_answer_hook({});
  timers_.reset();
  if (controller_.shared.event_load) controller_.shared.event_load->close();
  if (window_) window_->tear_down();
  close_ui_dispatcher();
  host_.window = nullptr;
  host_.engine.reset();
  controller_.window = nullptr;
  window_.reset();
}

std::expected<void, std::string> run_gui() {
  auto session = GuiSession::start();
  if (!session) return std::unexpected(session.error());
  return (*session)->run();
}

}  // namespace korvendal::gui
