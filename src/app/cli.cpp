#include "app/cli.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <string>

namespace korvendal::app {

namespace {

constexpr std::string_view kUsage =
    "Verwendung: korvendal [--kiosk | --daemon | --update | --format-usb <Gerät> | --version]\n";

int not_available(std::string_view mode) {
  fmt::print(stderr, "{}: in diesem Build nicht verfügbar\n", mode);
  return 1;
}

}  // namespace

int cli_main(std::span<const char* const> args, std::string_view version) {
  const std::string first = args.size() > 1 && args[1] != nullptr ? args[1] : "";
  if (first.empty() || first == "--kiosk") {
    fmt::print(stderr, "GUI konnte nicht starten: {}\n", "das Fenster ist in diesem Build nicht enthalten");
    return 1;
  }
  if (first == "-V" || first == "--version") {
    fmt::print(stdout, "{} {}\n", kProgramName, version);
    std::fflush(stdout);
    return 0;
  }
  if (first == "--daemon" || first == "--update" || first == "--format-usb") {
    return not_available(first);
  }
  fmt::print(stderr, "Unbekannte Option: {}\n", first);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

}  // namespace korvendal::app
