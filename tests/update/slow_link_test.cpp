// A build of 60 MB on an honest link of 100 KiB/s: the run fetches it whole within its limit,
// checks it and installs it. A real transfer of about ten minutes at the program's own pace
// (1 KiB/s over 60 s), so it is a test of its own that ctest starts first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include <iostream>

#include "fakes/fake_update_server.hpp"
#include "temp_dir.hpp"
#include "update/package.hpp"
#include "update/remote.hpp"
#include "update/run.hpp"

namespace korvendal::update {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

TEST(SlowLink, A60MBuildAt100KiBPerSecondInstallsInOneRun) {
  test::TempDir dir;
  const auto bin = dir / "bin";
  std::filesystem::create_directory(bin);
  const auto program = bin / "korvendal";
  test::write_file(program, "running build", 0755);

  std::string build(60'000'000, '\0');
  for (std::size_t i = 0; i < build.size(); ++i) build[i] = static_cast<char>((i * 131) >> 7);
  const std::string sum = sha256_hex(build);
  fakes::FakeUpdateServer server;
  server.set_file("/manifest.json", fmt::format(R"({{"version":"0.0.41","sha256":"{}"}})", sum));
  server.set_file("/korvendal", build);
  server.set_rate(100 * 1024);

  bool restarted = false;
  std::vector<std::string> out, err;
  UpdateDeps d;
  d.version = "0.0.40";
  d.settings.remote_url = server.base_url();
  d.settings.local_dir = (dir / "local").string();
  d.copy_active = [] { return std::optional<bool>(false); };
  d.service_version = [&]() -> std::optional<std::string> {
    if (restarted) return "0.0.41";
    return std::nullopt;
  };
  d.restart_service = [&]() -> std::expected<void, std::string> {
    restarted = true;
    return {};
  };
  d.program_path = [&]() -> std::expected<std::filesystem::path, std::string> { return program; };
  d.program_replaced = [](const std::filesystem::path&) { return false; };
  d.fetch_dir = dir / "fetch";
  d.policy = FolderPolicy{::geteuid()};
  d.fetch_remote = [&](std::string_view base, const std::filesystem::path& fetch_dir,
                       std::string_view current, std::chrono::steady_clock::time_point deadline) {
    RemoteOptions o;
    o.ca_file = server.ca_file().string();
    o.deadline = deadline;
    return fetch_remote_update(base, fetch_dir, current, d.policy, o);
  };
  d.sleep = [](std::chrono::milliseconds) {};
  d.out = [&](std::string_view line) { out.emplace_back(line); };
  d.err = [&](std::string_view line) { err.emplace_back(line); };

  run_update(d);

  EXPECT_THAT(err, ::testing::IsEmpty());
  auto installed = file_sha256_hex(program);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, sum);
  EXPECT_THAT(out, Contains(HasSubstr("Update-Datei geladen: 57.2 MB in ")));
  EXPECT_THAT(out, Contains("Update bestätigt: Dienst läuft mit 0.0.41."));
  for (const auto& line : out) std::cout << line << "\n";
}

}  // namespace
}  // namespace korvendal::update
