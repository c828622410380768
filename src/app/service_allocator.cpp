#include "app/service_allocator.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace korvendal::app {

namespace {

// Set while the program restarts itself with the preload; holds the preload it had before.
constexpr const char* kRestarted = "KORVENDAL_SERVICE_ALLOCATOR";

}  // namespace

void use_service_allocator(int argc, char** argv) {
#ifdef KV_JEMALLOC_PATH
  if (const char* before = std::getenv(kRestarted)) {
    const std::string old = before;
    ::unsetenv(kRestarted);
    if (old.empty())
      ::unsetenv("LD_PRELOAD");
    else
      ::setenv("LD_PRELOAD", old.c_str(), 1);
    return;
  }
  if (argc < 2 || std::strcmp(argv[1], "--daemon") != 0) return;
  std::error_code ec;
  // Without the library the service runs on the C library's allocator.
  if (!std::filesystem::exists(KV_JEMALLOC_PATH, ec)) return;
  const char* old = std::getenv("LD_PRELOAD");
  std::string preload = KV_JEMALLOC_PATH;
  if (old != nullptr && *old != '\0') preload += std::string(" ") + old;
  ::setenv(kRestarted, old != nullptr ? old : "", 1);
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // Not restarted: go on without it.
  ::unsetenv(kRestarted);
  if (old != nullptr)
    ::setenv("LD_PRELOAD", old, 1);
  else
    ::unsetenv("LD_PRELOAD");
#else
  (void)argc;
  (void)argv;
#endif
}

}  // namespace korvendal::app
