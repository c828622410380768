#pragma once
// The systemd drop-in that sets the hour of the update timer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvendal::update {

inline constexpr std::string_view kTimerDropInDir = "/etc/systemd/system/korvendal-update.timer.d";
inline constexpr std::string_view kTimerDropInFile = "window.conf";

struct UpdateWindowEnv {
  std::filesystem::path dropin_dir{kTimerDropInDir};
  // Runs systemctl with the arguments; the outcome is not examined. Empty: the real one.
  std::function<void(const std::vector<std::string>&)> systemctl;
};

// The drop-in's text for the hour in use (config::update_hour_in_use: at most 23).
std::string update_window_content(std::uint8_t hour);

// Writes the drop-in when its bytes change, then reloads systemd and reports
// "Update-Fenster auf HH:00 gesetzt" through `log_info`. Failures end it silently.
void write_update_window(std::uint8_t window_hour,
                         const std::function<void(std::string_view)>& log_info,
                         const UpdateWindowEnv& env = {});

}  // namespace korvendal::update
