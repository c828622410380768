#include "config_guard.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "gui/service.hpp"

namespace korvendal::gui::testing {

namespace {

struct ThrowawayFolder {
  ThrowawayFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "kv-gui-config-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = templ;
    file = dir / "korvendal" / "config.json";
  }
  ~ThrowawayFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::filesystem::path file;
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
