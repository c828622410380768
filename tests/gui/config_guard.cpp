#include "config_guard.hpp"

#include <filesystem>

#include "gui/service.hpp"
#include "support/temp_dir.hpp"

namespace korvendal::gui::testing {

namespace {

// The suite's throwaway folder, kept while the program runs and removed at its end.
struct ThrowawayFolder {
  korvendal::testing::TempDir dir;
  std::filesystem::path file = dir / "korvendal" / "config.json";
};

ThrowawayFolder& folder() {
  static ThrowawayFolder f;
  return f;
}

// Before main: no test, and nothing a test starts, ever sees the machine's own path.
[[maybe_unused]] const bool installed = (drop_config_path(), true);

}  // namespace

const std::filesystem::path& throwaway_config_path() {
  return folder().file;
}

void drop_config_path() {
  set_gui_config_path(throwaway_config_path());
}

}  // namespace korvendal::gui::testing
