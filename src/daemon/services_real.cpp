#include <filesystem>

#include "config/config.hpp"
#include "daemon/services.hpp"

namespace korvendal::daemon {

Services real_services(const Roots& roots) {
  Services s;
  s.load_config = [](const std::string& path) { return config::load_config(path); };
  s.save_config = [](const config::Config& c, const std::string& path) {
    return config::save_config(c, path);
  };
  s.hash_password = [](std::string_view password) { return config::hash_password(password); };

  util::RunOptions run;
  run.search_path = roots.search_path;
  s.run_program = [run](std::string_view program, const std::vector<std::string>& args) {
    return util::run_process(program, args, run);
  };
  return s;
}

}  // namespace korvendal::daemon
