#include <span>

#include "app/cli.hpp"
#include "gui/run_gui.hpp"

int main(int argc, char** argv) {
  korvendal::app::Modes modes = korvendal::app::default_modes();
  modes.run_gui = [] { return korvendal::gui::run_gui(); };
  return korvendal::app::cli_main(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)), KORVENDAL_VERSION, modes);
}
