#include "actions/actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvendal::actions {
namespace {

struct Runs {
  std::vector<std::string> calls;
  std::expected<util::ProcessResult, std::string> answer = util::ProcessResult{0, 0, false, {}, {}};
  RunProgram run() {
    return [this](std::string_view program, const std::vector<std::string>& args) {
      std::string call(program);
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
  const std::vector<Case> cases = {
      {std::unexpected(std::string("fehlt")), UpdateStep::NotRunnable},
      {util::ProcessResult{5, 0, false, {}, {}}, UpdateStep::Failed},
      {util::ProcessResult{-1, 9, false, {}, {}}, UpdateStep::Failed},
      {util::ProcessResult{0, 0, true, {}, {}}, UpdateStep::Failed},
  };
  for (const auto& c : cases) {
    Runs runs;
    runs.answer = c.answer;
    auto started = start_update(false, "x", {}, runs.run());
    EXPECT_EQ(started.step, c.step);
    if (c.step == UpdateStep::NotRunnable) {
      EXPECT_EQ(started.error, "fehlt");
    } else {
      EXPECT_EQ(started.result.exit_code, c.answer->exit_code);
    }
  }
}

TEST(StartUpdate, ACopyRunningRefusesBeforeAnythingRunsOrIsLogged) {
  Runs runs;
  std::vector<std::string> log;
  auto started = start_update(
      true, "angefordert", [&](std::string l) { log.push_back(l); }, runs.run());
  EXPECT_EQ(started.step, UpdateStep::CopyRunning);
  EXPECT_TRUE(runs.calls.empty());
  EXPECT_TRUE(log.empty());
}

TEST(StartCacheFill, QueuesUnlessACopyRunsAndPassesARefusalOn) {
  int queued = 0;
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

struct Store {
  std::expected<config::Config, std::string> stored = config::Config{};
  std::expected<void, std::string> save_answer{};
  int saves = 0;
  ConfigStore store() {
    return {[this] { return stored; },
            [this](const config::Config& c) -> std::expected<void, std::string> {
              ++saves;
              if (save_answer) stored = c;
              return save_answer;
            }};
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
  EXPECT_FALSE(*edited);
  EXPECT_EQ(s.stored->https_port, 9443);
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
  lock.unlock();
}

}  // namespace
}  // namespace korvendal::actions
