#pragma once
// Running an external program: by name through a search path (PATH or an injected one), with
// an argument list (never a shell), output captured, optional input and time-out.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvendal::util {

struct RunOptions {
  // Colon-separated folders searched for a program name without "/". Absent: the PATH of the
  // environment (or a standard list when PATH is unset). Tests inject their fake programs here.
  std::optional<std::string> search_path;
  // The child is killed (with its process group) when it runs longer; the result then says so.
  std::optional<std::chrono::milliseconds> timeout;
  // Written to the child's standard input; absent: standard input is /dev/null.
  std::optional<std::string> input;
  // Variables set (or replaced) in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // Folder the child starts in; absent: the caller's.
  std::optional<std::string> working_dir;
  // Bytes kept of each output stream; the rest is read and dropped.
  std::size_t max_output = 64u << 20;
};

struct ProcessResult {
  int exit_code = -1;      // exit status when the program ended by itself, else -1
  int term_signal = 0;     // the signal that ended it, else 0
  bool timed_out = false;  // killed because the time-out ran out
  std::string out;         // standard output, raw bytes
  std::string err;         // standard error output, raw bytes

  // Exited by itself with status 0.
  bool success() const { return exit_code == 0 && term_signal == 0 && !timed_out; }
  // Standard error as UTF-8 (invalid bytes replaced by U+FFFD), white space trimmed at both ends.
  std::string err_text() const;
  // The same for standard output.
  std::string out_text() const;
};

// Runs `program` with `args` and waits for it. The error is the text of the operating-system
// error when the program cannot be found or started, in the words of util/failure.hpp.
std::expected<ProcessResult, std::string> run_process(std::string_view program,
                                                      const std::vector<std::string>& args,
                                                      const RunOptions& options = {});

// The file a program name resolves to (a name with "/" is taken as it is), or the error text.
std::expected<std::string, std::string> find_program(
    std::string_view program, const std::optional<std::string>& search_path = std::nullopt);

// Program and arguments joined with single spaces, for messages.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD, then trimmed of Unicode white
// space at both ends.
std::string lossy_trimmed(std::string_view bytes);

}  // namespace korvendal::util
