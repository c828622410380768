// The stick panel: not built yet. Until it is, its callbacks have no handler (raising them does
// nothing) and its timer bodies and start-up steps do nothing.
#include "gui/handlers.hpp"

namespace korvendal::gui {

void install_stick_handlers(Controller&) {}
void gui_stick_refresh_tick(Controller&) {}
void gui_apply_stick_label(Controller&) {}

}  // namespace korvendal::gui
