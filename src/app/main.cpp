#include <span>

#include "app/cli.hpp"

int main(int argc, char** argv) {
  return korvendal::app::cli_main(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)), KORVENDAL_VERSION);
}
