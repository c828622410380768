#pragma once
// The settings site's way to the cache folder and the mounts: the service's own modules,
// never a second copy of their rules.
#include <functional>
#include <memory>
#include <string>

#include "daemon/services.hpp"
#include "httpd/state.hpp"

namespace korvendal::daemon {

// Whether a copy is writing onto the stick mounted at the mount point now.
using CopyRunsOn = std::function<bool(const std::string& mountpoint)>;

// Fills the cache and mount members of `link` from `services`; null leaves them empty.
// `copy_runs_on` tells a running copy's mark from one left behind (empty: no copy runs).
void link_site_to_modules(httpd::ServiceLink& link,
                          const std::shared_ptr<const ServiceModules>& services,
                          CopyRunsOn copy_runs_on = {});

}  // namespace korvendal::daemon
