// The remote fetch into a fetch folder on a small file system of the test's own (a tmpfs in
// the test program's private mount namespace): a build the file system cannot hold leaves no
// part behind, so that the disk is free again and the next run starts the build anew.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/core.h>

#include <filesystem>
#include <string>

#include "fakes/fake_update_server.hpp"
#include "fsops/private_mounts.hpp"
#include "temp_dir.hpp"
#include "update/fetch_folder.hpp"
#include "update/remote.hpp"

namespace korvendal::update {
namespace {

namespace fs = std::filesystem;
using kvtest::Mount;
using test::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs v {};
  ::statvfs(p.c_str(), &v);
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

TEST(RemoteUpdateMounts, ABuildThatFillsTheFileSystemLeavesNoPart) {
  KV_NEED_PRIVATE_MOUNTS();
  TempDir dir;  // goes after the mount
  fakes::FakeUpdateServer server;
  const fs::path small = dir / "small";
  fs::create_directories(small);
  auto tmpfs = Mount::tmpfs(small);  // 4 MiB
  ASSERT_TRUE(tmpfs) << tmpfs.error();
  const fs::path local = small / "update";
  const FolderPolicy policy{::geteuid()};
  ASSERT_TRUE(prepare_fetch_folder(local, policy).has_value());
  const std::uint64_t free_before = free_bytes(small);

  // Larger than the file system, announced (its length) or not (chunked).
  std::string build(6 << 20, '\0');
  for (std::size_t i = 0; i < build.size(); ++i) build[i] = static_cast<char>(i % 251);
  const std::string sum = sha256_hex(build);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "no length" : "length announced");
    server.clear();
    server.set_file("/manifest.json",
                    fmt::format("{{\"version\":\"0.0.41\",\"sha256\":\"{}\"}}", sum));
    if (chunked) {
      server.set_chunked_file("/korvendal", build);
    } else {
      server.set_file("/korvendal", build);
    }
    RemoteOptions o;
    o.ca_file = server.ca_file().string();
    const RemoteOffer offer = fetch_remote_update(server.base_url(), local, "0.0.40", policy, o);
    ASSERT_FALSE(offer.fetched.has_value());
    EXPECT_THAT(offer.fetched.error(), StartsWith((local / kept_download_name(sum)).string()));
    EXPECT_THAT(offer.fetched.error(),
                EndsWith("kein Platz mehr – der Teil ist entfernt; der nächste Lauf beginnt von "
                         "vorn"));
    EXPECT_TRUE(fs::is_empty(local));
    EXPECT_EQ(free_bytes(small), free_before);
  }
}

}  // namespace
}  // namespace korvendal::update

KV_PRIVATE_MOUNTS_MAIN()
