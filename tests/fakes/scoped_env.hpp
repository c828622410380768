#pragma once
// An environment variable changed for one scope and put back as it was when the scope ends,
// also when an assertion leaves it early.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace korvendal::fakes {

class ScopedEnv {
 public:
  // Sets `name` to `value`; a null `value` unsets it.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    put(value);
  }
  ~ScopedEnv() { put(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // PATH with `dir` searched first.
  static ScopedEnv path_first(const std::filesystem::path& dir) {
    const char* path = std::getenv("PATH");
    return ScopedEnv("PATH", (dir.string() + ":" + (path ? path : "")).c_str());
  }

 private:
  void put(const char* value) const {
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace korvendal::fakes
