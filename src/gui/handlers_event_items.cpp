// The event items page: not built yet. Until it is, its callbacks have no handler (raising them
// does nothing) and its timer bodies and start-up steps do nothing.
#include "gui/handlers.hpp"

namespace korvendal::gui {

void install_event_item_handlers(Controller&) {}

}  // namespace korvendal::gui
