#pragma once
// The lock file that admits one service per socket folder.
#include <expected>
#include <string>

#include "util/fd.hpp"

namespace korvendal::daemon {

// The lock held for the life of the service (both descriptors stay open until it ends).
struct ServiceLock {
  util::Fd fd;
  // A lock file that others could open, replaced by `fd`'s file; kept locked so that a
  // starter that opened it before the swap finds it taken.
  util::Fd replaced;
};

// Takes the lock file at `lock_path` for a service on `socket_path`. The file belongs to
// the service's user with mode 0600: flock works on any descriptor, so a file that another
// user could open would let that user hold the lock and keep every later start out. A file
// of another kind is refused; a link is never followed. A file that another user owns or
// may open (one left by an older version) is replaced by a fresh one, whoever holds it: a
// holder's process may have ended and left the lock to a child. Fails with "Der
// Hintergrunddienst läuft bereits …" when a service holds the lock, else with
// "Sperrdatei {}: {}".
std::expected<ServiceLock, std::string> take_service_lock(const std::string& lock_path,
                                                          const std::string& socket_path);

}  // namespace korvendal::daemon
