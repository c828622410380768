#pragma once
// One pass of each of the service's two background tasks. The tasks themselves (waits
// between passes) run on the service's runtime; the passes are plain blocking functions.
#include <cstdint>

#include "daemon/services.hpp"
#include "daemon/state.hpp"

namespace korvendal::daemon {

inline constexpr std::uint64_t kFirstFillWaitSecs = 60;
inline constexpr std::uint64_t kFillOffWaitSecs = 3600;
inline constexpr std::uint64_t kFillBusyWaitSecs = 300;
// Stands for "the longest wait the timer allows".
inline constexpr std::uint64_t kLongestWait = UINT64_MAX;

// Cache fills from the scheduler, the socket and the site go one after the other:
// `claim_cache_fill` is true when the caller is to run `run_cache_fills` itself; while a
// fill runs it marks one more fill to follow and is false. `run_cache_fills` runs fills
// until none is pending, so at most one thread ever works on (or waits for) the cache.
bool claim_cache_fill(const DaemonState& state);
void run_cache_fills(const DaemonState& state, const ServiceModules& services);

// One pass of the cache-refill scheduler after its wait: loads the configuration, runs a
// fill when one is due and returns the seconds to wait before the next pass (saturated
// to kLongestWait when the interval does not fit 64 bits).
std::uint64_t cache_fill_pass(const DaemonState& state, const ServiceModules& services);

// After a stick was mounted: clears what an interrupted copy left on it, unless a copy is
// writing to that mount point right now (its mark is live).
void clear_after_mount(const DaemonState& state, const ServiceModules& services,
                       const std::string& mountpoint);

// At start, run once the socket and the site serve: clears every stick mounted now as after
// a mount, one at a time under the mount lock; a stick on a disk being formatted is left to
// the format.
void clear_sticks_at_start(const DaemonState& state, const ServiceModules& services);

// Before a copy writes to the stick it has just been named the copy target of: waits for a
// clear under way (of any stick: clears are short, and one lock keeps it simple).
void pass_stick_clears(const DaemonState& state);

// One pass of the USB watcher: forgets ejected devices that are gone, unmounts (lazily) the
// sticks whose device is gone while they are still mounted and, when `auto_mount` is on,
// mounts every present device that is neither mounted, ejected nor on a disk being
// formatted, clearing what an interrupted copy left on it.
void mounts_watcher_pass(const DaemonState& state, const ServiceModules& services);

}  // namespace korvendal::daemon
