#include "daemon/dispatcher.hpp"

#include <fmt/core.h>

#include <exception>
#include <type_traits>

#include "actions/actions.hpp"
#include "daemon/arms.hpp"
#include "daemon/background.hpp"
#include "daemon/config_reading.hpp"

namespace korvendal::daemon {

namespace arms {

namespace {}  // namespace

std::string unavailable_text(std::string_view request) {
  return fmt::format("„{}“ ist in diesem Build nicht verfügbar.", request);
}

Response unavailable(std::string_view request) {
  return error(unavailable_text(request));
}

bool is_busy(const DaemonState& s) {
  auto lock = s.copy_status->lock();
  return lock->active;
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// A name that must be a single path component. A NUL byte would cut the name short
// where the system reads it, so that another entry is meant than the one named.
bool is_bad_component(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of("/\\") != std::string_view::npos || has_nul(name);
}

// An album title becomes a folder name later; it must not leave the target.
bool is_bad_album(std::string_view album) {
  return album == "." || album == ".." || album.find('/') != std::string_view::npos;
}

std::string outside_stick_text(std::string_view path) {
  return fmt::format("{} liegt nicht auf einem erkannten USB-Datenträger.", path);
}

// Requests come from any member of the socket group: a path they name must be a stick
// mount point or lie below one, so that no request reads or deletes elsewhere.
std::expected<records::UsbInfo, std::string> confine_to_stick(const ServiceModules& sv,
                                                              const std::string& path) {
  const std::string table = sv.read_mount_table();
  if (auto stick = sv.stick_holding(path, table)) return *stick;
  return std::unexpected(outside_stick_text(path));
}

// The stick of the running copy, when a copy is running.
std::optional<CopyTarget> running_copy_target(const DaemonState& s) {
  if (!is_busy(s)) return std::nullopt;
  auto lock = s.copy_target->lock();
  return *lock;
}

bool copy_runs_on(const DaemonState& s, const std::string& mountpoint) {
  const auto target = running_copy_target(s);
  return target && target->mountpoint == mountpoint;
}

void set_copy_target(const DaemonState& s, std::optional<CopyTarget> target) {
  auto lock = s.copy_target->lock();
  *lock = std::move(target);
}

// ---------------------------------------------------------------------------
// Arms concerning the service itself

Response on(const req::Ping&, const Dispatch&) {
  return resp::Pong{};
}

Response on(const req::Version&, const Dispatch& d) {
  return resp::Version{d.state->version};
}

Response on(const req::Status&, const Dispatch& d) {
  records::ServiceStatus out;
  {
    auto lock = d.state->copy_status->lock();
    static_cast<records::CopyStatus&>(out) = records::CopyStatus{
        lock->active, lock->done, lock->total, lock->current, std::nullopt, lock->outcome};
    if (lock->last_error) {
      // Every client polls this: it carries the start of a long error, not the whole.
      out.last_error =
          records::cut_text(lock->last_error->substr(0, records::kMaxLastErrorBytes + 1),
                            records::kMaxLastErrorBytes);
    }
  }
  out.config_unreadable = config_unreadable(*d.state);
  return resp::Status{std::move(out)};
}

Response on(const req::ApplyUpdate&, const Dispatch& d) {
  const bool busy = is_busy(*d.state);
  if (!busy && !d.services) return unavailable("ApplyUpdate");
  const actions::UpdateStart started = actions::start_update(
      busy, "Aktualisierung aus lokalem Ordner angefordert",
      [&d](std::string line) { d.state->log.info(std::move(line)); },
      [&d](std::string_view program, const std::vector<std::string>& args) {
        return d.services->run_program(program, args);
      });
  auto refused = actions::update_refusal(started, actions::Door::Socket);
  if (!refused) return resp::Ok{};
  // A running copy is no fault of the service.
  if (started.step != actions::UpdateStep::CopyRunning) d.state->log.error(*refused);
  return error(std::move(*refused));
}

Response on(const req::Shutdown&, const Dispatch& d) {
  d.state->log.info("Dienst wird beendet (Shutdown)");
  return resp::Ok{};
}

}  // namespace arms

namespace {

using ipc::Response;
namespace req = ipc::req;

// The first name or path field of a request that holds a NUL byte. Names in a `Delete`
// list are judged one by one in its arm.
std::optional<std::string_view> nul_field(const ipc::Request& request) {
  using Fields = std::vector<std::pair<std::string_view, const std::string*>>;
  Fields fields;
  std::visit(
      [&fields](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::FreePlan> || std::is_same_v<T, req::ListStick> ||
                      std::is_same_v<T, req::Delete>) {
          fields = {{"root", &r.root}};
        } else if constexpr (std::is_same_v<T, req::FormatUsb>) {
          fields = {{"device", &r.device}, {"label", &r.label}};
        } else if constexpr (std::is_same_v<T, req::Copy>) {
          fields = {
              {"source_dir", &r.source_dir}, {"target_root", &r.target_root}, {"album", &r.album}};
          for (const std::string& f : r.files) fields.emplace_back("files", &f);
        } else if constexpr (std::is_same_v<T, req::CopyEvent>) {
          fields = {
              {"event_path", &r.event_path}, {"target_root", &r.target_root}, {"album", &r.album}};
        } else if constexpr (std::is_same_v<T, req::Eject>) {
          fields = {{"mountpoint", &r.mountpoint}};
        } else if constexpr (std::is_same_v<T, req::SetConfig>) {
          fields = {{"cache.path", &r.config.cache.path},
                    {"update.local_dir", &r.config.update.local_dir}};
          for (const auto& t : r.config.event_types) {
            fields.emplace_back("event_types.name", &t.name);
            fields.emplace_back("event_types.nextcloud_path", &t.nextcloud_path);
          }
        }
      },
      request);
  for (const auto& [name, value] : fields) {
    if (arms::has_nul(*value)) return name;
  }
  return std::nullopt;
}

}  // namespace

void start_cache_fill(const Dispatch& d) {
  if (!d.spawn || !d.services) return;
  if (!claim_cache_fill(*d.state)) return;
  d.spawn([state = d.state, services = d.services] { run_cache_fills(*state, *services); });
}

bool is_quick_request(const ipc::Request& request) {
  return std::holds_alternative<req::Ping>(request) ||
         std::holds_alternative<req::Version>(request) ||
         std::holds_alternative<req::Status>(request) ||
         std::holds_alternative<req::CancelCopy>(request) ||
         std::holds_alternative<req::Shutdown>(request);
}

ipc::Response handle_request(ipc::Request request, const Dispatch& dispatch, Peer peer) {
  try {
    if (auto field = nul_field(request)) {
      std::string text =
          fmt::format("{}„{}“ enthält ein NUL-Zeichen.", ipc::kInvalidRequest, *field);
      dispatch.state->log.warn(text);
      return arms::error(std::move(text));
    }
    return std::visit(
        [&](auto& r) -> Response {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, req::GetConfig> || std::is_same_v<R, req::SetConfig> ||
                        std::is_same_v<R, req::SetPassword>) {
            return arms::on(r, dispatch, peer);
          } else {
            return arms::on(r, dispatch);
          }
        },
        request);
  } catch (const std::exception& e) {
    return arms::error(fmt::format("Interner Fehler: {}", e.what()));
  } catch (...) {
    return arms::error("Interner Fehler");
  }
}

}  // namespace korvendal::daemon
