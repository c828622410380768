// Who may change which field of the configuration through the socket.
#include "daemon/config_policy.hpp"

#include "support/config_fields.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace korvendal::daemon {
namespace {

constexpr Peer kRoot{0};
constexpr Peer kMember{1000};  // the kiosk user, a member of the socket group

// Each call builds a new record, so a test can change its copy and compare it with a second call
// as what is stored. The event type at index 0 is needed by the view mode case below, and both
// hashes are set so that a dropped one can be told from a kept one. The cache path stays at its
// default.
config::Config stored_config() {
  config::Config c;
  c.nextcloud = {"https://cloud.example", "kiosk", "app-pass"};
  c.event_types = {{"Gottesdienste", "/Audio/Gottesdienste", "", config::ViewMode::Month}};
  c.update.remote_url = "https://updates.example/k";
  c.update.local_dir = "/var/lib/korvendal-update";
  c.passwords = {"$argon2id$gui", "$argon2id$https"};
  c.holidays = {{"Neujahr", "2026-01-01", true}};
  return c;
}

// Stands in for the check of a cache folder: it notes each path it is asked about and gives back
// the answer set beforehand. The returned function holds a pointer to this object, so the object
// has to outlive the call it is passed to.
struct Judged {
  std::vector<std::string> asked;
  cache::CacheFolder answer = cache::CacheFolder::Marked;
  CacheFolderJudge judge() {
    return [this](const std::string& path) -> std::expected<cache::CacheFolder, std::string> {
      asked.push_back(path);
      return answer;
    };
  }
};

// The field name does two jobs. It has to be spelled as the refusal quotes it, and the last but
// one test uses it as a prefix to find out which keys of the record the table covers.
struct FieldCase {
  const char* field;
  std::function<void(config::Config&)> change;
  bool member_may;
};

// Every field the window's settings page shows and saves must stay a member's to change.
const std::vector<FieldCase>& field_cases() {
  // Each change has to give a value that differs from stored_config(), or no rule would apply and
  // a member's refusal would not show. The two update fields marked false are the ones refused to
  // a member; the cache path has a test of its own because its answer depends on the folder.
  static const std::vector<FieldCase> cases = {
      {"nextcloud.server_url", [](auto& c) { c.nextcloud.server_url = "https://b.example"; }, true},
      {"nextcloud.username", [](auto& c) { c.nextcloud.username = "other"; }, true},
      {"nextcloud.app_password", [](auto& c) { c.nextcloud.app_password = "new"; }, true},
      {"event_types",
       [](auto& c) {
         c.event_types.push_back({"Jugend", "/Audio/J", "^J", {}});
       },
       true},
      {"event_types.view_mode", [](auto& c) { c.event_types[0].view_mode = config::ViewMode::All; },
       true},
      {"cache.upper_limit_bytes", [](auto& c) { c.cache.upper_limit_bytes = 40ULL << 30; }, true},
      {"cache.lower_limit_bytes", [](auto& c) { c.cache.lower_limit_bytes = 1ULL << 30; }, true},
      {"cache.weight_age", [](auto& c) { c.cache.weight_age = 10; }, true},
      {"cache.weight_usage", [](auto& c) { c.cache.weight_usage = 90; }, true},
      {"cache.fill_interval_hours", [](auto& c) { c.cache.fill_interval_hours = 0; }, true},
      {"update.channel", [](auto& c) { c.update.channel = config::UpdateChannel::Test; }, true},
      {"update.window_hour", [](auto& c) { c.update.window_hour = 23; }, true},
      {"update.auto_install", [](auto& c) { c.update.auto_install = false; }, true},
      {"update.local_dir", [](auto& c) { c.update.local_dir = "/etc/systemd/system"; }, false},
      {"update.remote_url", [](auto& c) { c.update.remote_url = "https://evil.example/"; }, false},
      {"concurrency_limit", [](auto& c) { c.concurrency_limit = 16; }, true},
      {"https_port", [](auto& c) { c.https_port = 9443; }, true},
      {"autoradio_default", [](auto& c) { c.autoradio_default = true; }, true},
      {"verify_checksum", [](auto& c) { c.verify_checksum = true; }, true},
      {"auto_mount", [](auto& c) { c.auto_mount = false; }, true},
      {"holidays",
       [](auto& c) {
         c.holidays.push_back({"Ostern", "2026-04-05", false});
       },
       true},
      {"homeassistant.url", [](auto& c) { c.homeassistant.url = "https://ha.example"; }, true},
      {"homeassistant.dashboard", [](auto& c) { c.homeassistant.dashboard = "kiosk"; }, true},
      {"homeassistant.username", [](auto& c) { c.homeassistant.username = "u"; }, true},
      {"homeassistant.password", [](auto& c) { c.homeassistant.password = "p"; }, true},
      {"homeassistant.kiosk", [](auto& c) { c.homeassistant.kiosk = false; }, true},
      {"homeassistant.button_label", [](auto& c) { c.homeassistant.button_label = "HA"; }, true},
  };
  return cases;
}

// Changes one field at a time and asks for the record to store, once as root and once as uid 1000.
// With update.local_dir, root gets the sent record back and the member gets an error that names
// the field; with https_port both get the record back.
TEST(ConfigPolicy, EveryFieldAMemberMayOrMayNotChange) {
  for (const auto& [field, change, member_may] : field_cases()) {
    SCOPED_TRACE(field);
    for (const Peer peer : {kRoot, kMember}) {
      config::Config sent = stored_config();
      change(sent);
      Judged judged;
      auto out = config_to_store(stored_config(), sent, peer, judged.judge());
      if (peer.is_root() || member_may) {
        ASSERT_TRUE(out.has_value()) << out.error();
        // Compares the whole record, so a rule that quietly put another field back would fail here
        // too. This works because no case touches the password hashes, which config_to_store takes
        // from the stored record whatever was sent.
        EXPECT_EQ(*out, sent);
      } else {
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), fmt::format("Zugriff verweigert: „{}“ ändert nur root oder die "
                                           "Einstellungsseite im Browser.",
                                           field));
      }
      EXPECT_TRUE(judged.asked.empty()) << "the cache folder is judged only when it changes";
    }
  }
}

TEST(ConfigPolicy, PasswordHashesAreAlwaysTheStoredOnes) {
  for (const Peer peer : {kRoot, kMember}) {
    config::Config sent = stored_config();
    // One hash is replaced and the other left out, so both ways of losing a stored hash are tried.
    // The call succeeds for root and member alike: sent hashes are dropped without a refusal.
    sent.passwords = {"$argon2id$mine", std::nullopt};
    Judged judged;
    auto out = config_to_store(stored_config(), sent, peer, judged.judge());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->passwords, stored_config().passwords);
  }
}

TEST(ConfigPolicy, ANewCacheFolderIsJudgedAndOnlyAMarkedOneIsAMembers) {
  struct Case {
    cache::CacheFolder judged;
    bool member_may;
    const char* reason;
  };
  // The four answers the judge can give here, with what a member gets for each. Marked lets the
  // member switch; Indexed is refused for the missing mark, while Empty and Absent share one
  // reason. Root is let through in all four, since its result does not depend on the answer.
  const Case cases[] = {
      {cache::CacheFolder::Marked, true, ""},
      {cache::CacheFolder::Indexed, false,
       "Er trägt nicht die Markierung „.korvendal-cache“ des Dienstes"},
      {cache::CacheFolder::Empty, false, "Er ist noch kein Cache-Ordner"},
      {cache::CacheFolder::Absent, false, "Er ist noch kein Cache-Ordner"},
  };
  for (const auto& c : cases) {
    for (const Peer peer : {kRoot, kMember}) {
      config::Config sent = stored_config();
      sent.cache.path = "/srv/cache";
      Judged judged;
      judged.answer = c.judged;
      auto out = config_to_store(stored_config(), sent, peer, judged.judge());
      // Root's choice is judged with every other value, before it is stored.
      EXPECT_EQ(judged.asked, peer.is_root() ? std::vector<std::string>{}
                                             : std::vector<std::string>{"/srv/cache"});
      if (peer.is_root() || c.member_may) {
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->cache.path, "/srv/cache");
      } else {
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(),
                  fmt::format("Cache-Ordner /srv/cache wird nicht verwendet: {}; "
                              "einen neuen legt die Einstellungsseite im Browser fest.",
                              c.reason));
      }
    }
  }
}

// A folder the judge refuses is refused by the judgement of every stored value, in its words
// (the validation's table); the member rule adds no words of its own.
TEST(ConfigPolicy, AFolderTheJudgeRefusesIsLeftToTheJudgementOfValues) {
  for (const Peer peer : {kRoot, kMember}) {
    config::Config sent = stored_config();
    sent.cache.path = "/run/media/stick/cache";
    auto out =
        config_to_store(stored_config(), sent, peer,
                        [](const std::string&) -> std::expected<cache::CacheFolder, std::string> {
                          // An error from the judge is not turned into a refusal: the call still
                          // returns the record with the new path in it. A value from
                          // config_to_store therefore says that the peer may make the change, not
                          // that the folder is fit for use, and the caller has to judge the values
                          // afterwards.
                          return std::unexpected("liegt unter /run/media");
                        });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->cache.path, "/run/media/stick/cache");
  }
}

// The rows come from the record: a field added to `Config` without a row fails here, and
// until it has one only root may change it and members never read it.
TEST(ConfigPolicy, EveryFieldOfTheRecordHasItsRowAndEveryRowAField) {
  const std::vector<std::string> keys = testing::config_field_keys();
  std::vector<std::string> rows;
  for (const FieldRule& rule : config_field_rules()) rows.emplace_back(rule.key);
  // Compares two lists in order, so a row that is missing, doubled or out of the record's order
  // fails as well as one without a field.
  EXPECT_EQ(rows, keys);
  // A key without a row gets the strictest rule instead of an error, so a forgotten row locks a
  // field and does not open it.
  const FieldRule unknown = config_field_rule("later.added");
  EXPECT_EQ(unknown.change, SocketChange::RootOnly);
  EXPECT_TRUE(unknown.members_read_marker_only);
  // The table of member cases above names every field a member may change.
  for (const std::string& key : keys) {
    const FieldRule rule = config_field_rule(key);
    // The configuration's number may be sent by anyone under its rule but has no case in the
    // table, so it is passed over. Rules other than Anyone need no case either.
    if (rule.change != SocketChange::Anyone || key == "config_version") continue;
    // A case covers each key that begins with its name, so "holidays" stands for the fields of a
    // holiday. A short name could also cover an unrelated key with the same beginning; new cases
    // should give the full key.
    const bool listed =
        std::any_of(field_cases().begin(), field_cases().end(),
                    [&key](const FieldCase& c) { return key.starts_with(c.field); });
    EXPECT_TRUE(listed) << key;
  }
}

// GetConfig, SetPassword and SetConfig read the password rows of the one table.
TEST(ConfigPolicy, PasswordRowsDecideReadingAndSetting) {
  config::Config stored = stored_config();
  const config::Config as_member = config_as_read_by(stored, kMember);
  EXPECT_EQ(as_member.passwords.https_hash, std::string(kHashSetMarker));
  EXPECT_EQ(as_member.passwords.gui_hash, stored.passwords.gui_hash);
  // Blanks the one hash on both sides and compares the rest, which shows that the marker is the
  // single difference between what a member reads and what is stored.
  config::Config without = as_member;
  without.passwords.https_hash = std::nullopt;
  EXPECT_EQ(without, [&] {
    config::Config c = stored;
    c.passwords.https_hash = std::nullopt;
    return c;
  }());
  // A hash that is not set reads as not set, so a member can tell from the marker whether the site
  // has a password.
  stored.passwords.https_hash = std::nullopt;
  EXPECT_EQ(config_as_read_by(stored, kMember).passwords.https_hash, std::nullopt);
  EXPECT_EQ(config_as_read_by(stored_config(), kRoot), stored_config());

  // No value means that the peer may set the password; otherwise the result is the text of the
  // refusal. A member may set the window's password, root the site's.
  EXPECT_EQ(password_refusal("passwords.gui_hash", kMember), std::nullopt);
  EXPECT_EQ(password_refusal("passwords.https_hash", kRoot), std::nullopt);
  EXPECT_EQ(password_refusal("passwords.https_hash", kMember),
            "Zugriff verweigert: Das HTTPS-Passwort setzt nur root.");
}

}  // namespace
}  // namespace korvendal::daemon
