// The stick panel: not built yet. Until it is, its callbacks have no handler (raising them does
// nothing) and its timer bodies and start-up steps do nothing.
#include "gui/handlers.hpp"
#include "gui/logic/sticks.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

void install_stick_handlers(Controller&) {}
void gui_stick_refresh_tick(Controller&) {}
void gui_apply_stick_label(Controller&) {}

// Without the stick choice every action takes the first listed stick.
std::optional<std::string> gui_find_usb_stick(const GuiState&) {
  return logic::find_usb_stick(gui_list_usb(), std::nullopt);
}

}  // namespace korvendal::gui
