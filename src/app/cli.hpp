#pragma once
#include <span>
#include <string_view>

namespace korvendal::app {

inline constexpr std::string_view kProgramName = "korvendal";

// Runs the mode named by the first argument and returns the process exit code.
int cli_main(std::span<const char* const> args, std::string_view version);

}  // namespace korvendal::app
