#pragma once
// The one place where the service acts on a client's request.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "actions/actions.hpp"
#include "daemon/services.hpp"
#include "daemon/state.hpp"
#include "ipc/messages.hpp"

namespace korvendal::daemon {

struct Dispatch {
  std::shared_ptr<DaemonState> state;
  // Null in a build without modules: the arms that need one say they are not available.
  std::shared_ptr<const ServiceModules> services;
  // Starts a blocking job on the service's pool and returns at once; empty when no
  // runtime is there to take it.
  std::function<void(std::function<void()>)> spawn;
  // Rewrites the update timer's drop-in for the hour; empty in a build without it.
  std::function<void(std::uint8_t hour)> write_update_window;
};

// Who sent a request: the user id from the connection's peer credentials (SO_PEERCRED).
struct Peer {
  uid_t uid;
  bool is_root() const { return uid == 0; }
};

using ipc::kHashSetMarker;

// Answers one request of `peer`. Blocking: returns when the arm's work is done, except for
// `CopyEvent` and `FillCache`, which return once their job is started. Never throws.
ipc::Response handle_request(ipc::Request request, const Dispatch& dispatch, Peer peer);

// What every change of config.json by the service's doors (the socket, the settings site)
// passes: the folder judges of this machine, the clients' address judges, and the update
// timer's drop-in rewritten when a save changed the hour.
actions::ConfigChecks config_checks(const Dispatch& dispatch);

// Each configured address judged by the client that sends to it, with the parse its requests
// go through: Nextcloud, Home Assistant, the update source.
config::AddressJudges client_address_judges();

// Starts a cache fill on the pool and returns at once. While a fill runs, requests join
// one fill that follows it, so no further pool thread waits for the cache.
void start_cache_fill(const Dispatch& dispatch);

// Whether a request never waits and has a short reply: no program, network, lock held by a
// long job, or file work. Those are answered on the connection's own thread; the others
// (also `GetConfig`, whose reply is as large as the configuration) go to the blocking pool.
bool is_quick_request(const ipc::Request& request);

}  // namespace korvendal::daemon
