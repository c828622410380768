#include "actions/actions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvendal::actions {
namespace {

struct Runs {
  std::vector<std::string> calls;
  // The preset answer is a run that succeeded; a test overwrites it before calling to play another
  // outcome.
  std::expected<util::ProcessResult, std::string> answer = util::ProcessResult{0, 0, false, {}, {}};
  RunProgram run() {
    // The function refers to this object, so the Runs must outlive each use of what run() returns.
    return [this](std::string_view program, const std::vector<std::string>& args) {
      std::string call(program);
      // Arguments are joined with single spaces, so a test can compare the whole command line as
      // one string.
      for (const auto& a : args) call += " " + a;
      calls.push_back(call);
      return answer;
    };
  }
};

TEST(StartUpdate, StartsTheUnitWithoutWaitingAndLogsTheRequestFirst) {
  Runs runs;
  std::vector<std::string> log;
  auto started = start_update(
      false, "angefordert", [&](std::string l) { log.push_back(l); }, runs.run());
  EXPECT_EQ(started.step, UpdateStep::Started);
  EXPECT_EQ(runs.calls,
            std::vector<std::string>{"systemctl start --no-block korvendal-update.service"});
  EXPECT_EQ(log, std::vector<std::string>{"angefordert"});
}

TEST(StartUpdate, OutcomesOfTheRun) {
  struct Case {
    std::expected<util::ProcessResult, std::string> answer;
    UpdateStep step;
  };
  // The first row has no result because the program could not be run at all. The others did run:
  // exit code 5, exit code -1, and exit code 0 with the flag set, which shows that a zero exit
  // code alone is not enough for Started.
  const std::vector<Case> cases = {
      {std::unexpected(std::string("fehlt")), UpdateStep::NotRunnable},
      {util::ProcessResult{5, 0, false, {}, {}}, UpdateStep::Failed},
      {util::ProcessResult{-1, 9, false, {}, {}}, UpdateStep::Failed},
      {util::ProcessResult{0, 0, true, {}, {}}, UpdateStep::Failed},
  };
  for (const auto& c : cases) {
    Runs runs;
    runs.answer = c.answer;
    // An empty log function is passed, so start_update() has to work without one.
    auto started = start_update(false, "x", {}, runs.run());
    EXPECT_EQ(started.step, c.step);
    if (c.step == UpdateStep::NotRunnable) {
      EXPECT_EQ(started.error, "fehlt");
    } else {
      // The answer can be dereferenced here because the NotRunnable row is the only one without a
      // value.
      EXPECT_EQ(started.result.exit_code, c.answer->exit_code);
    }
  }
}

TEST(StartUpdate, ACopyRunningRefusesBeforeAnythingRunsOrIsLogged) {
  Runs runs;
  std::vector<std::string> log;
  // The first argument says that a copy is running. The preset answer would give success, so
  // CopyRunning can only come from that flag.
  auto started = start_update(
      true, "angefordert", [&](std::string l) { log.push_back(l); }, runs.run());
  EXPECT_EQ(started.step, UpdateStep::CopyRunning);
  EXPECT_TRUE(runs.calls.empty());
  EXPECT_TRUE(log.empty());
}

TEST(StartCacheFill, QueuesUnlessACopyRunsAndPassesARefusalOn) {
  int queued = 0;
  // The queue's answer is inverted: nullopt means accepted, a text is the reason for a refusal.
  auto queue = [&]() -> std::optional<std::string> {
    ++queued;
    return std::nullopt;
  };
  EXPECT_EQ(start_cache_fill(true, queue).step, FillStep::CopyRunning);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(start_cache_fill(false, queue).step, FillStep::Started);
  EXPECT_EQ(queued, 1);
  auto refused = start_cache_fill(false, [] { return std::optional<std::string>("nein"); });
  EXPECT_EQ(refused.step, FillStep::Refused);
  EXPECT_EQ(refused.error, "nein");
}

// Plays the config file. A successful save replaces `stored`, so the next edit starts from it; a
// failing `save_answer` leaves `stored` as it was, while `saves` counts the attempt either way.
struct Store {
  std::expected<config::Config, std::string> stored = config::Config{};
  std::expected<void, std::string> save_answer{};
  int saves = 0;
  ConfigStore store() {
    // Both functions refer to this Store, so a copied ConfigStore still reads and writes the same
    // record. The two empty members leave out the optional hooks, which tests fill in where they
    // need them.
    return {[this] { return stored; },
            [this](const config::Config& c) -> std::expected<void, std::string> {
              ++saves;
              if (save_answer) stored = c;
              return save_answer;
            },
            {},
            {}};
  }
};

using Change = std::function<std::optional<int>(config::Config&)>;

TEST(EditConfig, SavesTheChangedRecord) {
  Store s;
  std::mutex lock;
  Change change = [](config::Config& c) {
    c.https_port = 9443;
    return std::nullopt;
  };
  auto edited = edit_config(lock, s.store(), change);
  ASSERT_TRUE(edited);
  // The outer result says that the edit went through, the inner optional that the change itself
  // raised no objection.
  EXPECT_FALSE(*edited);
  EXPECT_EQ(s.stored->https_port, 9443);
}

// Whatever the door's change, what it leaves is judged before it is saved, and what follows a
// save sees the record before and after it; a refused or failed save is followed by nothing.
TEST(EditConfig, EveryChangeIsJudgedAndOnlyASaveIsFollowedUp) {
  std::mutex lock;
  Store s;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> followed;
  auto store = s.store();
  // Records the hour before and after each save, which shows both that the hook ran and that it
  // got the two records in the right order.
  store.checks.stored = [&followed](const config::Config& before, const config::Config& after) {
    followed.emplace_back(before.update.window_hour, after.update.window_hour);
  };
  auto hour = [](std::uint8_t h) -> Change {
    return [h](config::Config& c) {
      c.update.window_hour = h;
      return std::nullopt;
    };
  };
  Change port_zero = [](config::Config& c) {
    c.https_port = 0;
    return std::nullopt;
  };
  auto edited = edit_config(lock, store, port_zero);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().stage, ConfigStage::Refused);
  EXPECT_EQ(edited.error().text,
            "Ungültiger Wert für „HTTPS-Port“ (https_port): 0 – erlaubt sind 1 bis 65535.");
  EXPECT_EQ(s.saves, 0);
  EXPECT_TRUE(followed.empty());

  // The forms' clamps hold for every change: an hour past 23 is stored as 23.
  ASSERT_TRUE(edit_config(lock, store, hour(5)));
  ASSERT_TRUE(edit_config(lock, store, hour(200)));
  // The default hour is 3, so the first edit gives {3, 5}. The second starts from the saved 5 and
  // asks for 200, which is cut to 23: {5, 23}.
  EXPECT_EQ(followed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{3, 5}, {5, 23}}));
  EXPECT_EQ(s.stored->update.window_hour, 23);
  // A folder is judged by the judge the door hands in.
  std::vector<std::string> asked;
  store.checks.folders.cache = [&asked](const std::string& dir) -> std::optional<std::string> {
    asked.push_back(dir);
    return "Er ist fremd.";
  };
  Change folder = [](config::Config& c) {
    c.cache.path = "/srv/fremd";
    return std::nullopt;
  };
  edited = edit_config(lock, store, folder);
  ASSERT_FALSE(edited);
  // The folder judge's answer is a full sentence and is used as it stands; the address judge below
  // gives only a fragment, to which the quoted address, a dash and the full stop are added.
  EXPECT_EQ(edited.error().text, "Ungültiger Wert für „Cache-Pfad“ (cache.path): Er ist fremd.");
  EXPECT_EQ(asked, std::vector<std::string>{"/srv/fremd"});
  // So is an address, by the judge of the client that sends to it.
  store.checks.addresses.nextcloud = [&asked](std::string_view address) {
    asked.emplace_back(address);
    return std::optional<std::string>("der Client nimmt sie nicht");
  };
  Change address = [](config::Config& c) {
    c.nextcloud.server_url = "https://cloud.example";
    return std::nullopt;
  };
  edited = edit_config(lock, store, address);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text,
            "Ungültiger Wert für „Nextcloud-URL“ (nextcloud.server_url): „https://cloud.example“ "
            "– der Client nimmt sie nicht.");
  // `asked` is shared with the folder judge and still holds its entry, so only the last element is
  // compared.
  EXPECT_EQ(asked.back(), "https://cloud.example");
  // Only the two hour edits were saved; the port, folder and address changes added neither a save
  // nor a follow-up.
  EXPECT_EQ(s.saves, 2);
  EXPECT_EQ(followed.size(), 2u);
}

TEST(EditConfig, AnUnreadableFileARefusalAndAFailedSaveLeaveTheFile) {
  std::mutex lock;
  Change change = [](config::Config& c) {
    c.https_port = 9443;
    return std::nullopt;
  };
  {
    Store s;
    s.stored = std::unexpected(std::string("kaputt"));
    auto edited = edit_config(lock, s.store(), change);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().stage, ConfigStage::Read);
    EXPECT_EQ(edited.error().text, "kaputt");
    EXPECT_EQ(s.saves, 0);
  }
  {
    Store s;
    Change refuse = [](config::Config& c) {
      // The record is altered before the refusal, so a save in spite of it would show up. The
      // number comes back inside a successful result: a refusal by the change is not a ConfigStage
      // error.
      c.https_port = 1;
      return std::optional<int>(403);
    };
    auto edited = edit_config(lock, s.store(), refuse);
    ASSERT_TRUE(edited);
    EXPECT_EQ(*edited, std::optional<int>(403));
    EXPECT_EQ(s.saves, 0);
  }
  {
    Store s;
    s.save_answer = std::unexpected(std::string("voll"));
    auto edited = edit_config(lock, s.store(), change);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().stage, ConfigStage::Save);
    EXPECT_EQ(edited.error().text, "voll");
  }
  // The lock is free again after every outcome.
  EXPECT_TRUE(lock.try_lock());
  // The mutex must not be destroyed while it is locked, so the lock taken by the check is given
  // back.
  lock.unlock();
}

// A door that may replace a file that cannot be read (root's) starts from the defaults the
// service runs on, and replaces it only once it is kept; a refused change keeps nothing.
TEST(EditConfig, AnUnreadableFileIsReplacedOnlyOnceItIsKept) {
  std::mutex lock;
  struct Case {
    const char* name;
    std::optional<std::string> not_kept;  // the keeper's answer
    bool refused;                         // the change is refused by the judgement
    std::optional<ConfigStage> stage;     // none: saved
    std::string text;
  };
  const Case cases[] = {
      {"kept, then saved", std::nullopt, false, std::nullopt, ""},
      {"not kept", "kein Platz", false, ConfigStage::Read, "kaputt – kein Platz"},
      {"refused first", std::nullopt, true, ConfigStage::Refused,
       "Ungültiger Wert für „HTTPS-Port“ (https_port): 0 – erlaubt sind 1 bis 65535."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.stored = std::unexpected(std::string("kaputt"));
    std::vector<std::string> kept;
    ConfigStore store = s.store();
    // Gets the read error as its reason. Returning nullopt means the old file was kept; a text
    // stops the edit and is joined to the read error, as in "kaputt – kein Platz".
    store.keep_unreadable = [&](const std::string& why) {
      kept.push_back(why);
      return c.not_kept;
    };
    std::optional<config::Config> seen;
    Change change = [&](config::Config& config) {
      seen = config;
      config.https_port = c.refused ? 0 : 9443;
      return std::nullopt;
    };
    auto edited = edit_config(lock, store, change);
    // The change runs in all three cases, even where the keeper then fails, and it starts from the
    // defaults because there is no readable record.
    EXPECT_EQ(seen, config::Config::defaults());
    if (!c.stage) {
      ASSERT_TRUE(edited);
      EXPECT_EQ(s.saves, 1);
      ASSERT_TRUE(s.stored);
      EXPECT_EQ(s.stored->https_port, 9443);
    } else {
      ASSERT_FALSE(edited);
      EXPECT_EQ(edited.error().stage, *c.stage);
      EXPECT_EQ(edited.error().text, c.text);
      EXPECT_EQ(s.saves, 0);
    }
    // In the refused case the keeper is never called, which proves that judging comes before
    // keeping. In the "not kept" case it was called once and its answer prevented the save.
    EXPECT_EQ(kept, c.refused ? std::vector<std::string>{} : std::vector<std::string>{"kaputt"});
  }
}

}  // namespace
}  // namespace korvendal::actions
