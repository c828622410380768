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
// GnuTLS comes in with libcurl's dependencies (RTMP, LDAP), which the service never uses, and
// initialises itself when it is loaded, touching most of itself and of p11-kit for nothing:
// about 0.7 MiB of the idle service's memory. Told so at load time, it leaves that to a first
// use that never comes. Holds the value the variable had before.
constexpr const char* kGnutlsBefore = "KORVENDAL_SERVICE_GNUTLS";
constexpr const char* kGnutlsNoInit = "GNUTLS_NO_IMPLICIT_INIT";

#ifdef KV_JEMALLOC_PATH
// `name` back to `before` (empty: unset).
void restore(const char* name, const std::string& before) {
  if (before.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, before.c_str(), 1);
  }
}

std::string value_of(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
#endif

}  // namespace

void use_service_allocator(int argc, char** argv) {
#ifdef KV_JEMALLOC_PATH
  // Restarted: the environment is the one the programs the service runs get.
  if (const char* before = std::getenv(kRestarted)) {
    const std::string old = before;
    const std::string gnutls = value_of(kGnutlsBefore);
    ::unsetenv(kRestarted);
    ::unsetenv(kGnutlsBefore);
    restore("LD_PRELOAD", old);
    restore(kGnutlsNoInit, gnutls);
    return;
  }
  if (argc < 2 || std::strcmp(argv[1], "--daemon") != 0) return;
  std::error_code ec;
  // Without the library the service runs on the C library's allocator.
  if (!std::filesystem::exists(KV_JEMALLOC_PATH, ec)) return;
  const std::string old = value_of("LD_PRELOAD");
  const std::string gnutls = value_of(kGnutlsNoInit);
  std::string preload = KV_JEMALLOC_PATH;
  if (!old.empty()) preload += " " + old;
  ::setenv(kRestarted, old.c_str(), 1);
  ::setenv(kGnutlsBefore, gnutls.c_str(), 1);
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv(kGnutlsNoInit, "1", 1);
  ::execv("/proc/self/exe", argv);
  // Not restarted: go on without it.
  ::unsetenv(kRestarted);
  ::unsetenv(kGnutlsBefore);
  restore("LD_PRELOAD", old);
  restore(kGnutlsNoInit, gnutls);
#else
  (void)argc;
  (void)argv;
#endif
}

}  // namespace korvendal::app
