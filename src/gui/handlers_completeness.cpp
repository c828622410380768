// The completeness check: the events whose album folder is on the chosen stick, compared by the
// number and total size of their audio files on Nextcloud and on the stick. The candidates are
// chosen on the UI thread; the listings run on a worker that posts one status line back.
#include "gui/handlers.hpp"
#include "gui/service.hpp"
#include "nextcloud/client.hpp"
#include "nextcloud/walks.hpp"

namespace korvendal::gui {

namespace {

// How deep the source listing of an event folder goes.
constexpr std::uint32_t kSourceDepth = 5;

struct Comparison {
  std::vector<std::string> report;
  std::size_t compared = 0;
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
    logic::AudioTotals stick;
    const ServiceAnswer answer =
        service_request(ipc::req::ListStick{logic::album_root(mount_point, c.album)});
    if (answer) {
      if (const auto* items = std::get_if<ipc::resp::StickItems>(&*answer))
        stick = logic::stick_audio_totals(items->items);
    }
    ++out.compared;
    if (auto entry = logic::completeness_report_entry(c.album, source, stick))
      out.report.push_back(std::move(*entry));
  }
  return out;
}

std::string completeness_result(const std::string& mount_point,
                                const std::vector<logic::CompletenessCandidate>& candidates) {
  const config::Config cfg = gui_load_config();
  if (!cfg.nextcloud.app_password) return std::string(logic::kCompletenessUncheckableText);
  const Comparison result = compare(cfg, mount_point, candidates);
  return logic::completeness_result_text(result.report, result.compared, candidates.size());
}

}  // namespace

void install_completeness_handlers(Controller& c) {
  c.window->set_check_completeness_handler([r = c.ref()] {
    AppWindow* w = r.handle.upgrade();
    if (w == nullptr) return;
    const std::optional<std::string> stick = gui_find_usb_stick(*r.state);
    if (!stick) {
      w->set_status_text(qt_text(logic::kCompletenessNoStickText));
      return;
    }
    // Every type's list counts, in type order (each type keeps its own list).
    auto candidates = logic::completeness_candidates(r.state->type_events, r.state->stick_names);
    if (candidates.empty()) {
      w->set_status_text(qt_text(logic::kCompletenessNoCandidatesText));
      return;
    }
    w->set_status_text(QString::fromStdString(logic::completeness_start_text(candidates.size())));
    const WindowHandle h = r.handle;
    auto show = [h](std::string text) {
      if (AppWindow* win = h.upgrade()) win->set_status_text(QString::fromStdString(text));
    };
    const bool started = start_worker(
        "",
        [show, mount = *stick, candidates = std::move(candidates)] {
          std::string text = completeness_result(mount, candidates);
          post_to_ui([show, text = std::move(text)] { show(text); });
        },
        // Whatever broke the check, it could not compare.
        [show](std::string) { show(std::string(logic::kCompletenessUncheckableText)); });
    if (!started) w->set_status_text(qt_text(logic::kCompletenessUncheckableText));
  });
}

}  // namespace korvendal::gui
