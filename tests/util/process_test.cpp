#include "util/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvendal::util::command_line;
using korvendal::util::find_program;
using korvendal::util::lossy_trimmed;
using korvendal::util::run_process;
using korvendal::util::RunOptions;

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "bin"); }

  void script(const std::string& name, const std::string& body, bool executable = true) {
    auto p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
  }
  RunOptions opts() const {
    RunOptions o;
    o.search_path = (dir_ / "bin").string();
    return o;
  }
  korvendal::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(ProcessTest, ArgumentsArePassedVerbatimWithoutShell) {
  script("echoargs", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  auto r = run_process("echoargs", {"a b", "$HOME", "; rm -rf /", "", "'q'"}, opts());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "[a b][$HOME][; rm -rf /][]['q']");
}

TEST_F(ProcessTest, ExitStatusAndStderrAreCaptured) {
  script("fail", "echo out; printf '  bad\\377 thing \\n\\n' >&2; exit 3");
  auto r = run_process("fail", {}, opts());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->term_signal, 0);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err_text(), "bad\xEF\xBF\xBD thing");
}

TEST_F(ProcessTest, MissingProgramGivesOsErrorText) {
  auto r = run_process("no-such-program", {}, opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nicht vorhanden");
  // The injected path is the only place looked in: `sh` exists on the system but not there.
  EXPECT_FALSE(run_process("sh", {"-c", "true"}, opts()));
}

TEST_F(ProcessTest, NonExecutableFileIsNotFound) {
  script("plain", "exit 0", /*executable=*/false);
  EXPECT_FALSE(run_process("plain", {}, opts()));
}

TEST_F(ProcessTest, SearchPathOrderAndAbsoluteNames) {
  fs::create_directories(dir_ / "first");
  {
    std::ofstream(dir_ / "first" / "who") << "#!/bin/sh\necho first\n";
    ::chmod((dir_ / "first" / "who").c_str(), 0755);
  }
  script("who", "echo second");
  RunOptions o;
  o.search_path = (dir_ / "first").string() + ":" + (dir_ / "bin").string();
  auto r = run_process("who", {}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "first\n");
  auto abs = run_process((dir_ / "bin" / "who").string(), {}, o);
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->out, "second\n");
  auto found = find_program("who", o.search_path);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (dir_ / "first" / "who").string());
}

TEST_F(ProcessTest, InputIsFedAndLargeOutputDoesNotDeadlock) {
  script("catter", "cat; head -c 300000 /dev/zero >&2");
  auto o = opts();
  o.input = std::string(1 << 20, 'x');
  auto r = run_process("catter", {}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 1u << 20);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST_F(ProcessTest, ChildThatIgnoresInputDoesNotKillUs) {
  script("noread", "exec 0<&-; echo done");
  auto o = opts();
  o.input = std::string(4 << 20, 'y');
  auto r = run_process("noread", {}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "done\n");
}

TEST_F(ProcessTest, StdinIsDevNullByDefault) {
  script("reader", "cat; echo end");
  auto r = run_process("reader", {}, opts());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "end\n");
}

TEST_F(ProcessTest, TimeoutKillsProgramAndItsChildren) {
  script("sleeper", "sleep 30 & sleep 30; echo never");
  auto o = opts();
  o.search_path = (dir_ / "bin").string() + ":/usr/bin:/bin";
  o.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = run_process("sleeper", {}, o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ProcessTest, TimeoutAlsoHoldsAfterOutputsAreClosed) {
  script("closer", "exec >/dev/null 2>&1; sleep 30");
  auto o = opts();
  o.search_path = (dir_ / "bin").string() + ":/usr/bin:/bin";
  o.timeout = std::chrono::milliseconds(200);
  auto r = run_process("closer", {}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
}

TEST_F(ProcessTest, EnvironmentAndWorkingDir) {
  script("envy", "printf '%s|%s' \"$KV_X\" \"$(pwd)\"");
  auto o = opts();
  o.env = {{"KV_X", "wert"}};
  o.working_dir = dir_.string();
  o.search_path = (dir_ / "bin").string() + ":/usr/bin:/bin";
  auto r = run_process("envy", {}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "wert|" + dir_.string());
}

TEST_F(ProcessTest, OutputBeyondLimitIsDropped) {
  script("big", "head -c 100000 /dev/zero");
  auto o = opts();
  o.search_path = (dir_ / "bin").string() + ":/usr/bin:/bin";
  o.max_output = 1000;
  auto r = run_process("big", {}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 1000u);
}

TEST(ProcessText, Helpers) {
  EXPECT_EQ(command_line("parted", {"-s", "/dev/sdb", "mklabel", "msdos"}),
            "parted -s /dev/sdb mklabel msdos");
  EXPECT_EQ(command_line("sync", {}), "sync");
  EXPECT_EQ(lossy_trimmed(" \t\n"), "");
  EXPECT_EQ(lossy_trimmed("\xE2\x80\x83gr\xC3\xBC\xC3\x9F\n"), "gr\xC3\xBC\xC3\x9F");  // em space
  EXPECT_EQ(lossy_trimmed("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(lossy_trimmed("\xF0\x9F\x98"), "\xEF\xBF\xBD");  // one truncated sequence, one U+FFFD
}

}  // namespace
