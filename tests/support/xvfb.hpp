#pragma once
// A private X server for a test: Xvfb on a display number it picks itself (-displayfd: the first
// whose socket it can bind, so servers started side by side never share one), handed out once it
// listens and has answered a client. It never resets: an X server resets by default when its last
// client leaves, and a client connecting meanwhile (the window starting while xdotool polls the
// screen) is turned away. What it said is kept for the test's failure message.
#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace korvendal::testing {

class XServer {
 public:
  // One screen of `geometry` ("1280x800x24").
  static std::expected<std::unique_ptr<XServer>, std::string> start(std::string_view geometry);
  // Ends it (SIGTERM) and waits for it.
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  // Whether it still runs.
  bool running();
  // Its output so far, for a failure message.
  std::string output() const;

 private:
  XServer() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace korvendal::testing
