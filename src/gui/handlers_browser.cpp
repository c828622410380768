// The browser page and the dashboard list: not built yet. Until it is, its callbacks have no
// handler (raising them does nothing) and its timer bodies and start-up steps do nothing.
#include "gui/handlers.hpp"

namespace korvendal::gui {

void install_browser_handlers(Controller& c) {
  install_dashboard_handlers(c);
}

}  // namespace korvendal::gui
