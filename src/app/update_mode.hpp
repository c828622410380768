#pragma once
// `--update`: one self-update run with the real configuration, socket, systemctl and files.
#include <string_view>

#include "app/cli.hpp"

namespace korvendal::app {

void run_update_mode(std::string_view version, bool unattended, Io io);

}  // namespace korvendal::app
