#pragma once
// What the window actions of the Nextcloud module hand to their caller: a status text (with an
// optional login link) for the window, and the configuration load and save of the window.
// Plain functions, so the window plugs in its own (posting to the UI thread, asking the
// service) and tests plug in theirs.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace korvendal::nextcloud {

// A status text for the account line. A link replaces the shown login link (an empty link
// clears it); no link leaves it as it is. Called from the action's own thread.
using StatusSink = std::function<void(std::string text, std::optional<std::string> link)>;

// The configuration as the window sees it; never fails (defaults at worst).
using ConfigLoader = std::function<config::Config()>;
// Saves the whole configuration; the error text on failure.
using ConfigSaver = std::function<std::expected<void, std::string>(const config::Config&)>;

}  // namespace korvendal::nextcloud
