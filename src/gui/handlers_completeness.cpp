// The completeness check: the events whose album folder is on the chosen stick, compared by the
// number and total size of their audio files on Nextcloud and on the stick. Everything that
// waits for the service or the stick runs on a worker: it reads the stick as it is now (a
// listing from before a copy would miss the event just copied), picks the candidates and posts
// the status lines back.
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gui/event_list.hpp"
#include "gui/handlers.hpp"
#include "gui/logic/sticks.hpp"
#include "gui/service.hpp"
#include "nextcloud/client.hpp"
#include "nextcloud/walks.hpp"

namespace korvendal::gui {

namespace {

constexpr std::string_view kCheckingText = "Prüfe Vollständigkeit …";

// How deep the source listing of an event folder goes.
constexpr std::uint32_t kSourceDepth = 5;

// The check's line for a failure of the service.
ServiceFailure check_failure(ServiceFailure failure) {
  failure.text = logic::completeness_service_text(failure.state, failure.text);
  return failure;
}

struct Comparison {
  std::vector<std::string> report;
  std::size_t compared = 0;
  std::vector<std::string> whole;       // the albums found whole
  std::vector<std::string> incomplete;  // the albums found with files missing
  // The service gave no listing of an album folder: nothing can be said of the stick.
  std::optional<ServiceFailure> unlisted;
};

Comparison compare(const config::Config& cfg, const std::string& mount_point,
                   const std::vector<logic::CompletenessCandidate>& candidates) {
  Comparison out;
  auto client = nextcloud::client_new(cfg.nextcloud.server_url, cfg.concurrency_limit);
  if (!client) return out;
  for (const logic::CompletenessCandidate& c : candidates) {
    const auto files = nextcloud::list_files(**client, cfg.nextcloud.username,
                                             *cfg.nextcloud.app_password, c.path, kSourceDepth);
    if (!files) {
      out.report.push_back(logic::unreadable_source_entry(c.album));
      continue;
    }
    const logic::AudioTotals source = logic::source_audio_totals(*files);
    const ServiceAnswer answer =
        service_request(ipc::req::ListStick{logic::album_root(mount_point, c.album)});
    const auto items = expect_answer<ipc::resp::StickItems>(answer, kServiceReports);
    // A folder the service did not list is not an empty one.
    if (!items) {
      out.unlisted = check_failure(service_failure(answer, kServiceReports));
      return out;
    }
    const logic::AudioTotals stick = logic::stick_audio_totals(items->items);
    ++out.compared;
    if (auto entry = logic::completeness_report_entry(c.album, source, stick)) {
      out.report.push_back(std::move(*entry));
      out.incomplete.push_back(c.album);
    } else
      out.whole.push_back(c.album);
  }
  return out;
}

struct Result {
  ServiceFailure line;  // Answered unless it tells of the service's silence or absence
  std::vector<std::string> whole;
  std::vector<std::string> incomplete;
  // The line is the failure of a request to the service (its words, silence or absence), not
  // the check's result.
  bool failed = false;
};

Result completeness_result(const std::string& mount_point,
                           const std::vector<logic::CompletenessCandidate>& candidates,
                           const std::filesystem::path& config_file) {
  const LoadedConfig loaded = gui_load_config_with_origin(config_file);
  // Without the service's account only this machine's own file may stand in, and only where no
  // service runs at all: a service that did not give it never means missing credentials.
  if (!loaded.usable()) return {check_failure(loaded.failure(kServiceReports)), {}, {}, true};
  const config::Config& cfg = loaded.config;
  if (!cfg.nextcloud.app_password)
    return {{ServiceState::Answered, std::string(logic::kCompletenessUncheckableText)}, {}, {}};
  Comparison result = compare(cfg, mount_point, candidates);
  if (result.unlisted) return {std::move(*result.unlisted), {}, {}, true};
  return {{ServiceState::Answered,
           logic::completeness_result_text(result.report, result.compared, candidates.size())},
          std::move(result.whole),
          std::move(result.incomplete)};
}

// UI thread: albums found whole count as copied again, also after a copy of them did not
// finish; albums found with files missing are not shown as copied until they are whole. Neither
// while a copy of one of them runs.
void take_checked_albums(const ControllerRef& r, const std::vector<std::string>& whole,
                         const std::vector<std::string>& incomplete) {
  AppWindow* w = r.handle.upgrade();
  if (w == nullptr) return;
  bool changed = false;
  {
    ListStateLoan list(*r.state);
    for (const std::string& album : whole) {
      if (w->copy_active() && r.state->copy_album == album) continue;
      changed = logic::mark_unfinished(*list, album, false) || changed;
    }
    for (const std::string& album : incomplete) {
      if (w->copy_active() && r.state->copy_album == album) continue;
      changed = logic::mark_unfinished(*list, album, true) || changed;
    }
  }
  if (changed) rebuild_event_rows(*w, *r.state);
}

// The top-level names on the stick at `mount`, read now; or the status line saying why not.
std::expected<std::vector<std::string>, ServiceFailure> stick_names_now(const std::string& mount) {
  const ServiceAnswer answer = service_request(ipc::req::ListStick{mount});
  const auto items = expect_answer<ipc::resp::StickItems>(answer, kServiceReports);
  if (!items) return std::unexpected(check_failure(service_failure(answer, kServiceReports)));
  return logic::stick_entry_names(items->items);
}

}  // namespace

void install_completeness_handlers(Controller& c) {
  c.window->set_check_completeness_handler([r = c.ref()] {
    AppWindow* w = r.handle.upgrade();
    if (w == nullptr) return;
    // Only the latest check writes the status line: an older one read an older stick.
    const std::uint64_t check = ++r.state->completeness_checks;
    w->set_status_text(qt_text(kCheckingText));
    r.state->completeness_text = kCheckingText;
    const auto show = [r, check](std::string text) {
      if (r.state->completeness_checks != check) return;
      AppWindow* win = r.handle.upgrade();
      if (win == nullptr) return;
      gui_line_written(r, ServiceLine::Status);
      win->set_status_text(QString::fromStdString(text));
      r.state->completeness_text = std::move(text);
    };
    const auto post = [show](std::string text) {
      post_to_ui([show, text = std::move(text)] { show(text); });
    };
    // The service did not give what the check needs: its silence or absence goes when it
    // answers again; its words once the panel shows the service works again or the stick is
    // gone (`scope`).
    const auto post_failure = [r, check](ServiceFailure failure, FailureScope scope) {
      post_to_ui([r, check, failure = std::move(failure), scope = std::move(scope)] {
        AppWindow* win = r.handle.upgrade();
        if (win && r.state->completeness_checks == check)
          gui_show_failure(r, *win, ServiceLine::Status, failure, {}, {}, scope);
      });
    };
    // Every type's list counts, in type order (each type keeps its own list).
    const bool started = run_on_worker(
        r.handle, "",
        [r, check, post, post_failure, selection = r.state->stick_selection,
         events = r.state->type_events, file = gui_config_path()] {
          // No stick list says nothing about the stick: only a list without one is "no stick".
          const auto stick = gui_look_up_stick(selection->get());
          if (!stick)
            return post_failure(check_failure(stick.error()), FailureScope{std::nullopt, true});
          const std::optional<std::string>& mount = *stick;
          if (!mount) return post(std::string(logic::kCompletenessNoStickText));
          const FailureScope about{*mount, false};
          const auto names = stick_names_now(*mount);
          if (!names) return post_failure(names.error(), about);
          auto candidates =
              logic::completeness_candidates(EventLists(events.begin(), events.end()), *names);
          if (candidates.empty()) return post(std::string(logic::kCompletenessNoCandidatesText));
          post(logic::completeness_start_text(candidates.size()));
          Result result = completeness_result(*mount, candidates, file);
          post_to_ui([r, check, whole = std::move(result.whole),
                      incomplete = std::move(result.incomplete)] {
            if (r.state->completeness_checks == check) take_checked_albums(r, whole, incomplete);
          });
          if (result.failed) return post_failure(std::move(result.line), about);
          post(std::move(result.line.text));
        },
        [](AppWindow*) {},
        // Whatever broke the check, it could not compare.
        [show](std::string) { show(std::string(logic::kCompletenessUncheckableText)); });
    if (!started) w->set_status_text(qt_text(logic::kCompletenessUncheckableText));
  });
}

}  // namespace korvendal::gui
