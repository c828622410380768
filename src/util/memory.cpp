#include "util/memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>

namespace korvendal::util {

namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

// jemalloc's control call when jemalloc is the allocator; none otherwise.
Mallctl jemalloc_control() {
  static const Mallctl control = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  return control;
}

}  // namespace

void return_freed_memory() {
  if (Mallctl control = jemalloc_control()) {
    // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused pages.
    control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace korvendal::util
