#include <span>

#include "app/cli.hpp"
#include "app/gui_loader.hpp"

int main(int argc, char** argv) {
  korvendal::app::Modes modes = korvendal::app::default_modes();
  modes.run_gui = [] { return korvendal::app::run_embedded_gui(); };
  return korvendal::app::cli_main(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)), KORVENDAL_VERSION, modes);
}
