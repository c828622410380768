#pragma once
// The service's side of an install's probation: counts the time this build serves from its
// reports to systemd and keeps it in the record of its install, with this start of the
// service as serving, and clears the record once the probation is served. Private to the
// daemon module.
#include <chrono>
#include <memory>

namespace korvendal::daemon::sock {

struct Server;

class ProbationKeeper {
 public:
  virtual ~ProbationKeeper() = default;
  // The service just told systemd that it serves (READY=1, then each WATCHDOG=1). Called on
  // one thread; what it reads, hashes and writes runs on the blocking pool.
  virtual void reported() = 0;
  // The service stops as it was asked to (a `Shutdown` request, a stop of its unit): what it
  // served, up to now when `serving_now` (its runtimes still turn), is written into the record
  // before this returns, and nothing after it. Waits a few seconds at most.
  virtual void stopping(bool serving_now) = 0;
};

// The keeper for the service `s`, whose watchdog has `watchdog` as its period (0: none, and
// then nothing is counted: only a kept watchdog proves that the service served).
std::shared_ptr<ProbationKeeper> keep_probation(Server& s, std::chrono::microseconds watchdog);

}  // namespace korvendal::daemon::sock
