#pragma once
// Every window test program keeps the window's configuration file in a folder of its own for
// its whole run: the path is never empty, so nothing a test starts can reach the machine's file.
#include <filesystem>

namespace korvendal::gui::testing {

// The program's throwaway config.json (its folder goes when the program ends).
const std::filesystem::path& throwaway_config_path();
// Points the window back at the throwaway file: what a test sets instead of an empty path.
void drop_config_path();

}  // namespace korvendal::gui::testing
