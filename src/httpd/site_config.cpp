#include "httpd/site_config.hpp"

#include <mutex>

#include "config/validate.hpp"
#include "httpd/pages.hpp"

namespace korvendal::httpd {

config::Config load_or_defaults(const WebState& state) {
  auto loaded = config::load_config(state.config_file);
  config::Config config = loaded ? std::move(*loaded) : config::Config::defaults();
  // The pages show what the service uses (an hour above 23 as 23), so a form sent back
  // unchanged is taken.
  config::use_honoured_values(config);
  return config;
}

actions::ConfigStore config_store(const WebState& state) {
  // The site's pages say a refused file in German, from the reader's fault. The site never
  // replaces a file it cannot read.
  return {[&state]() -> std::expected<config::Config, std::string> {
            auto loaded = config::load_config_with_fault(state.config_file);
            if (!loaded) return std::unexpected(config::load_failure_text(loaded.error()));
            config::use_honoured_values(*loaded);
            return std::move(*loaded);
          },
          [&state](const config::Config& c) { return config::save_config(c, state.config_file); },
          state.link.config_checks,
          {},
          {}};
}

std::expected<std::optional<Response>, std::string> edit_config(WebState& state,
                                                                const ConfigChange& change) {
  // A missing file loads as the defaults; any other failure keeps the file as it is.
  auto edited = actions::edit_config(*state.link.config_lock, config_store(state), change);
  if (!edited) return std::unexpected(std::move(edited.error().text));
  return std::move(*edited);
}

Task<Response> change_config(std::shared_ptr<WebState> state, ConfigChange change) {
  auto work = [&s = *state, change = std::move(change)] {
    return actions::edit_config(*s.link.config_lock, config_store(s), change);
  };
  auto outcome = co_await run_blocking(*state, std::move(work));
  if (!outcome && outcome.error().stage == actions::ConfigStage::Refused) {
    co_return refusal_page(422, outcome.error().text, "/settings");
  }
  if (!outcome) co_return error_page(500, "Speichern: " + outcome.error().text, "/settings");
  if (*outcome) co_return std::move(**outcome);
  co_return Response::see_other("/settings");
}

void log_info(const WebState& state, std::string message) {
  if (state.link.log) state.link.log(LogLevel::Info, std::move(message));
}

}  // namespace korvendal::httpd
