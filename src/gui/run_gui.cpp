#include "gui/run_gui.hpp"

#include <algorithm>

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

std::expected<std::unique_ptr<GuiSession>, std::string> GuiSession::start(
    const std::function<void(AppWindow&)>& created) {
  auto display = check_display();
  if (!display) return std::unexpected(display.error());
  // The cached lists are read beside the set-up, so they are in the list at the first frame.
  auto cached = CachedListsRead::start(nextcloud::event_list_files(gui_config_path()).events);
  ensure_application();
  *display = DisplayProbe();  // the application object is connected now
  open_ui_dispatcher();

  std::unique_ptr<GuiSession> s(new GuiSession);
  s->timers_ = std::make_unique<QObject>();
  s->window_ = std::make_unique<AppWindow>();
  if (created) created(*s->window_);
  AppWindow& w = *s->window_;
  // The configuration comes before the pages: the main page takes the car-radio box's first
  // state from the stored preset when it is built.
  const config::Config cfg = gui_load_config();
  w.set_settings_autoradio_default(cfg.autoradio_default);
  auto host = app_window_init(w);
  if (!host) return std::unexpected(host.error());
  s->host_ = std::move(*host);

  // The controller state.
  auto state = std::make_shared<GuiState>();
  state->type_names = logic::type_names_from(cfg.event_types);
  state->shared_type_names->set(state->type_names);
  state->type_events.resize(state->type_names.size());
  state->holiday_list = cfg.holidays;
  std::uint32_t month = config::current_month();
  if (month == 0) month = 1;
  const std::string month_name = month <= 12 ? month_names()[month - 1] : month_names()[0];
  state->year_filter = std::to_string(config::current_year());
  state->month_filter = month_name;
  state->event_type_list = cfg.event_types;

  Controller& c = s->controller_;
  c.window = &w;
  c.shared.handle = WindowHandle(&w);
  c.shared.state = state;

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
  w.set_month_index(static_cast<int>(std::min<std::uint32_t>(month, 12)) - 1);
  w.set_year_index(0);
  gui_refresh_year_list(c);
  gui_apply_stick_label(c);
  s->add_timer(5'000, &gui_stick_refresh_tick);
  c.shared.copy_running = std::make_shared<bool>(false);
  s->add_timer(400, &gui_copy_status_poll);
  c.shared.restore = std::make_shared<RestoreSlot>();
  s->add_timer(400, &gui_restore_result);
  w.set_stick_summary_text(QStringLiteral("Liste wird beim Öffnen geladen."));
  gui_rebuild_event_list(c);
  install_copy_handlers(c);
  install_free_space_handlers(c);
  install_stick_handlers(c);
  install_event_item_handlers(c);
  install_settings_handlers(c);
  install_types_holidays_handlers(c);
  install_nextcloud_handlers(c);
  install_folder_picker_handlers(c);
  install_browser_handlers(c);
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
