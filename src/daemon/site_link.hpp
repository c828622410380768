#pragma once
// The settings site's way to the cache folder and the mounts: the service's own modules,
// never a second copy of their rules.
#include <memory>

#include "daemon/services.hpp"
#include "httpd/state.hpp"

namespace korvendal::daemon {

// Fills the cache and mount members of `link` from `services`; null leaves them empty.
void link_site_to_modules(httpd::ServiceLink& link,
                          const std::shared_ptr<const ServiceModules>& services);

}  // namespace korvendal::daemon
