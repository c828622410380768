// The event list: not built yet. Until it is, its callbacks have no handler (raising them does
// nothing) and its timer bodies and start-up steps do nothing.
#include "gui/handlers.hpp"

namespace korvendal::gui {

void install_event_list_handlers(Controller&) {}
void gui_apply_loaded(Controller&) {}
void gui_periodic_reload_tick(Controller&) {}
void start_reload_listener(Controller&, std::shared_ptr<ReloadTriggerChannel>) {}
void start_push_discovery(Controller&, std::shared_ptr<ReloadTriggerChannel>) {}
void start_first_load(Controller&) {}
void gui_refresh_year_list(Controller&) {}
void gui_rebuild_event_list(Controller&) {}

}  // namespace korvendal::gui
