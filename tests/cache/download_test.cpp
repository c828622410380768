/*
 * Runs cache::download_file against a real rclone WebDAV server and against a scripted fake that
 * can answer 503 or cut a body short. The tests compare the returned byte count or error with what
 * lies on disk afterwards: the target is either complete or as it was before, with no part file
 * beside it. The fixture starts the server, logs in and passes its client on through get(). Tests
 * on the fake build their own client, since they need failures that a healthy server does not
 * give.
 */
#include "cache/download.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "fakes/fake_nextcloud.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace korvendal;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;
using nextcloud::NextcloudError;

namespace {

// Sorted, because a directory iterator returns names in no fixed order. Hidden names are listed
// too, so a leftover part file shows up in the comparison.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DownloadFromRclone : public ::testing::Test {
 protected:
  // The accented folder name makes the path go through URL encoding on the way to the server. The
  // ASSERTs stop the set-up before a missing server or client is dereferenced.
  void SetUp() override {
    write_file(remote / "Gottesdienste/2024-03-03 Prédigt/01 Predigt.mp3", "predigt-bytes");
    write_file(remote / "Gottesdienste/empty.mp3", "");
    auto server = fakes::RcloneWebdav::start(remote.path().string(), "anna", "geheim");
    ASSERT_TRUE(server) << server.error();
    rclone = std::move(*server);
    auto c = nextcloud::client_new(rclone->base_url(), 2);
    ASSERT_TRUE(c);
    client = std::move(*c);
  }

  std::expected<std::uint64_t, NextcloudError> get(std::string_view remote_path,
                                                   const fs::path& target) {
    return cache::download_file(*client, "anna", "geheim", remote_path, target);
  }

  TempDir remote;
  TempDir local;
  std::unique_ptr<fakes::RcloneWebdav> rclone;
  std::unique_ptr<nextcloud::NcClient> client;
};

// None of the target's folders exist beforehand, so the download has to make them. The count of 13
// is the length of "predigt-bytes".
TEST_F(DownloadFromRclone, WritesIntoNewFoldersAndLeavesNoTemporaryFile) {
  const fs::path target = local / "cache/Gottesdienste/2024-03-03 Prédigt/01 Predigt.mp3";
  auto n = get("Gottesdienste/2024-03-03 Prédigt/01 Predigt.mp3", target);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 13u);
  EXPECT_EQ(read_file(target), "predigt-bytes");
  EXPECT_THAT(names_in(target.parent_path()), ::testing::ElementsAre("01 Predigt.mp3"));
}

// The part file's own additions never make a name the cache could hold too long (rclone
// serves names of up to 240 bytes).
TEST_F(DownloadFromRclone, NamesUpToTheLimitDownloadWholeAndLeaveNoPartFile) {
  // The lengths are 236 + 4 = 240 bytes, 200 + 4 = 204 bytes, and a shorter name with a multibyte
  // letter after 118 ASCII characters. A temporary name that simply added a suffix to the first
  // would come close to or pass the usual 255-byte limit for a file name.
  auto repeat = [](char c, std::size_t n) { return std::string(n, c); };
  const std::string names[] = {repeat('a', 236) + ".mp3", repeat('b', 200) + ".mp3",
                               std::string(118, 'c') + "ä.mp3"};
  for (const std::string& name : names) write_file(remote / "Lang" / name, "lange-bytes");
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const fs::path target = local / "Lang" / name;
    auto n = get("Lang/" + name, target);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(read_file(target), "lange-bytes");
    EXPECT_FALSE(cache::is_partial_download(name));
  }
  EXPECT_EQ(names_in(local / "Lang").size(), std::size(names));
}

TEST_F(DownloadFromRclone, ReplacesAnExistingFileAndTakesAnEmptyBody) {
  const fs::path target = local / "empty.mp3";
  write_file(target, "old content");
  // The leading slash is deliberate: the remote path is accepted with or without it.
  auto n = get("/Gottesdienste/empty.mp3", target);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(read_file(target), "");
  EXPECT_THAT(names_in(local.path()), ::testing::ElementsAre("empty.mp3"));
}

TEST_F(DownloadFromRclone, MissingRemoteFileTouchesNothingLocally) {
  const fs::path target = local / "new/folder/x.mp3";
  auto n = get("Gottesdienste/gibt es nicht.mp3", target);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, NextcloudError::Kind::Http);
  EXPECT_EQ(n.error().http.status, 404);
  EXPECT_THAT(n.error().to_string(),
              ::testing::StartsWith("HTTP-Fehler: Anfrage abgelehnt (Status 404: nicht gefunden)"));
  // Not even the parent folders may appear, so the refusal has to be known before anything is
  // created locally.
  EXPECT_FALSE(fs::exists(local / "new"));

  write_file(local / "keep.mp3", "keep");
  ASSERT_FALSE(get("nope.mp3", local / "keep.mp3"));
  EXPECT_EQ(read_file(local / "keep.mp3"), "keep");
}

// The existing folder keeps its content, and the second listing shows that no part file was left
// next to it.
TEST_F(DownloadFromRclone, TargetThatIsAFolderIsAnIoError) {
  fs::create_directories(local / "dir/inside");
  auto n = get("Gottesdienste/empty.mp3", local / "dir");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, NextcloudError::Kind::Io);
  EXPECT_EQ(n.error().to_string(), "E/A-Fehler: ist ein Ordner");
  EXPECT_THAT(names_in(local / "dir"), ::testing::ElementsAre("inside"));
  EXPECT_THAT(names_in(local.path()), ::testing::ElementsAre("dir"));
}

TEST_F(DownloadFromRclone, ParentThatIsAFileIsAnIoError) {
  write_file(local / "file", "x");
  auto n = get("Gottesdienste/empty.mp3", local / "file/sub/x.mp3");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, NextcloudError::Kind::Io);
  EXPECT_EQ(read_file(local / "file"), "x");
}

// Five requests and four pauses are one first try and four retries, with a pause between two
// tries. The injected sleep records the pauses instead of waiting, which keeps the test fast.
TEST(DownloadFromFake, FinalServerErrorAfterRetriesTouchesNothing) {
  fakes::FakeNextcloud fake;
  fake.on("GET", "/remote.php/dav/files/anna/busy.mp3",
          [](const fakes::FakeRequest&) { return fakes::FakeResponse::with_status(503); });
  TempDir local;
  std::vector<std::chrono::milliseconds> pauses;
  nextcloud::ClientOptions options;
  options.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  auto client = nextcloud::client_new(fake.base_url(), 1, options);
  ASSERT_TRUE(client);
  auto n = cache::download_file(**client, "anna", "geheim", "busy.mp3", local / "E/busy.mp3");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().http.status, 503);
  EXPECT_EQ(fake.request_count(), 5u);
  EXPECT_EQ(pauses.size(), 4u);
  EXPECT_FALSE(fs::exists(local / "E"));
}

// The server announces success and stops after 50000 of 100000 bytes, so status 200 alone must not
// count as a finished download. The folder may have been made by then, but it has to be empty. The
// second half repeats this over an existing file, which must keep its old content.
TEST(DownloadFromFake, BodyCutMidwayLeavesNothingAtTheTarget) {
  fakes::FakeNextcloud fake;
  const std::string body(100000, 'x');
  fake.on("GET", "/remote.php/dav/files/anna/cut.mp3",
          [&](const fakes::FakeRequest&) { return fakes::FakeResponse::cut(200, body, 50000); });
  TempDir local;
  auto client = nextcloud::client_new(fake.base_url(), 1);
  ASSERT_TRUE(client);

  auto n = cache::download_file(**client, "anna", "geheim", "cut.mp3", local / "E/cut.mp3");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, NextcloudError::Kind::Http);
  EXPECT_FALSE(fs::exists(local / "E/cut.mp3"));
  if (fs::exists(local / "E")) {
    EXPECT_THAT(names_in(local / "E"), ::testing::IsEmpty());
  }

  write_file(local / "E/cut.mp3", "previous");
  ASSERT_FALSE(cache::download_file(**client, "anna", "geheim", "cut.mp3", local / "E/cut.mp3"));
  EXPECT_EQ(read_file(local / "E/cut.mp3"), "previous");
  EXPECT_THAT(names_in(local / "E"), ::testing::ElementsAre("cut.mp3"));
}

}  // namespace
