/*
 * Turns the configured update hour into a systemd timer drop-in and makes systemd load it.
 * write_update_window builds the text, compares it with the file on disk and, if they differ,
 * replaces the file atomically and runs daemon-reload. The reload comes last because systemd would
 * otherwise read the old text.
 */
#include "update/timer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "config/validate.hpp"
#include "update/folder.hpp"
#include "update/systemctl.hpp"
#include "util/atomic_file.hpp"
#include "util/read_file.hpp"

namespace korvendal::update {

std::string update_window_content(std::uint8_t hour) {
  const unsigned h = config::update_hour_in_use(hour);
  // The empty OnCalendar= clears the times set earlier for the timer; without it systemd would add
  // this hour to them. An h of 3 gives "*-*-* 03:00:00".
  return fmt::format(
      "# Automatisch erzeugt aus update.window_hour – nicht von Hand ändern.\n"
      "[Timer]\n"
      "OnCalendar=\n"
      "OnCalendar=*-*-* {:02}:00:00\n",
      h);
}

namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = util::read_all(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void write_update_window(std::uint8_t window_hour,
                         const std::function<void(std::string_view)>& log_info,
                         const UpdateWindowEnv& env) {
  const unsigned h = config::update_hour_in_use(window_hour);
  const std::string content = update_window_content(window_hour);
  const auto file = env.dropin_dir / kTimerDropInFile;
  // A missing or unreadable file counts as changed and is written anew.
  if (auto old = read_text(file); old && *old == content) return;

  std::error_code ec;
  std::filesystem::create_directories(env.dropin_dir, ec);
  if (ec) return;
  if (!util::write_file_atomic(file, content, 0644)) return;

  const std::vector<std::string> args{"daemon-reload"};
  if (env.systemctl) {
    env.systemctl(args);
  } else {
    (void)run_systemctl(args);
  }
  if (log_info) log_info(fmt::format("Update-Fenster auf {:02}:00 gesetzt", h));
}

}  // namespace korvendal::update
