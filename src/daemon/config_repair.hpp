#pragma once
// What a repair of config.json keeps: root replaces a file that cannot be read (SetConfig,
// after the file is kept beside it), and the password hashes the file still holds, where they
// can be read, stay. Without a web password read from it the site stays locked
// (config::kHttpsLockedAfterRepair) until root sets one with SetPassword: a repaired site is
// never a new one whose first visitor chooses its password.
#include <filesystem>
#include <string_view>

#include "config/config.hpp"

namespace korvendal::daemon {

// The hashes `text` (the unreadable file's bytes) holds, read from its `passwords` section up
// to the first fault of the text. A hash counts where it was read whole, is an Argon2 string in
// PHC form (or the lock) and the text names it once with that value. Where not (also where the
// text names none): no `gui_hash`, and for `https_hash` the lock.
config::Passwords passwords_kept_by_repair(std::string_view text);

// The same for the file at `path`; a file that cannot be read at all holds nothing readable.
config::Passwords passwords_kept_by_repair(const std::filesystem::path& path);

}  // namespace korvendal::daemon
