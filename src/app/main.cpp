#include <span>

#include "app/cli.hpp"
#include "app/gui_loader.hpp"
#include "app/service_allocator.hpp"

// jemalloc (preloaded for the service only) reads this at start-up. A background thread hands
// memory that a burst of requests freed back to the system within seconds, also when the service
// then sits idle (by default jemalloc returns it only on later allocations); few arenas and no
// per-thread caches keep the many socket and pool threads from each holding pages of their own
// (with the caches, an idle service grew by the cache of every pool thread that ran a periodic
// pass). Without jemalloc (the window, sanitizer builds) the symbol is unused.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's.
extern const char* const malloc_conf;
const char* const malloc_conf =
    "background_thread:true,narenas:2,tcache:false,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

int main(int argc, char** argv) {
  korvendal::app::use_service_allocator(argc, argv);
  korvendal::app::Modes modes = korvendal::app::default_modes();
  modes.run_gui = [] { return korvendal::app::run_embedded_gui(); };
  return korvendal::app::cli_main(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)), KORVENDAL_VERSION, modes);
}
