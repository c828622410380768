#include "update/remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <functional>
#include <future>

#include "fakes/fake_update_server.hpp"
#include "fsops/fsops.hpp"
#include "temp_dir.hpp"
#include "update/fetch_folder.hpp"

namespace korvendal::update {
namespace {

using fakes::FakeUpdateServer;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(UpdateBaseUrl, Table) {
  struct Case {
    std::string_view channel, address, want;
  };
  const Case cases[] = {
      {"stable", "https://u.example/k", "https://u.example/k"},
      {"stable", "https://u.example/k///", "https://u.example/k"},
      {"test", "https://u.example/k/", "https://u.example/k/test"},
      {"test", "https://u.example/k", "https://u.example/k/test"},
      {"stable", "///", ""},
      {"test", "///", "/test"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_base_url(c.channel, c.address), c.want);
}

class RemoteUpdate : public ::testing::Test {
 protected:
  std::string manifest(std::string_view version, std::string_view sum) {
    return fmt::format("{{\n  \"version\": \"{}\",\n  \"sha256\": \"{}\"\n}}\n", version, sum);
  }
  void offer(const std::string& prefix, std::string_view version, const std::string& program,
             std::string sum = {}) {
    if (sum.empty()) sum = sha256_hex(program);
    server_.set_file(prefix + "/manifest.json", manifest(version, sum));
    server_.set_file(prefix + "/korvendal", program);
  }
  void SetUp() override { ASSERT_TRUE(prepare_fetch_folder(local_, policy_).has_value()); }
  std::expected<bool, std::string> fetch(const std::string& base) {
    return fetch_remote_update(base, local_, "0.0.40", policy_, {server_.ca_file().string()})
        .fetched;
  }
  RemoteOptions options() {
    RemoteOptions o;
    o.ca_file = server_.ca_file().string();
    return o;
  }
  FakeUpdateServer server_;
  TempDir dir_;
  std::filesystem::path local_ = dir_ / "a" / "b" / "upd";
  FolderPolicy policy_{::geteuid()};
};

TEST_F(RemoteUpdate, NewerBuildIsStoredWithManifestAsReceived) {
  offer("/k/test", "0.0.41", "new build bytes");
  const std::string base = update_base_url("test", server_.base_url() + "/k//");
  auto r = fetch(base);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_THAT(server_.requests(), ElementsAre("/k/test/manifest.json", "/k/test/korvendal"));
  EXPECT_EQ(read_file(local_ / "korvendal"), "new build bytes");
  EXPECT_EQ(read_file(local_ / "manifest.json"), manifest("0.0.41", sha256_hex("new build bytes")));
  EXPECT_EQ(test::mode_of(local_), 0700u);
  // What was stored passes the local check.
  auto pending = check_local_update(local_, "0.0.40", policy_);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ((*pending)->content, "new build bytes");
}

TEST_F(RemoteUpdate, DigestInOtherLetterCaseIsAccepted) {
  std::string sum = sha256_hex("bytes");
  for (auto& ch : sum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  offer("", "0.1", "bytes", " " + sum + "\\n");
  auto r = fetch(server_.base_url());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
}

TEST_F(RemoteUpdate, SameVersionIsNotFetched) {
  offer("", "0.0.40", "bytes");
  auto r = fetch(server_.base_url());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_THAT(server_.requests(), ElementsAre("/manifest.json"));
  EXPECT_TRUE(std::filesystem::is_empty(local_));
}

TEST_F(RemoteUpdate, MissingManifestFailsAndWritesNothing) {
  auto r = fetch(server_.base_url() + "/nothing");
  ASSERT_FALSE(r.has_value());
  // The status in German words, never the HTTP library's English.
  EXPECT_EQ(r.error(), "Anfrage abgelehnt (Status 404: nicht gefunden) bei " + server_.base_url() +
                           "/nothing/manifest.json");
  EXPECT_TRUE(std::filesystem::is_empty(local_));

  server_.set_file("/err/manifest.json", "oops", 503);
  r = fetch(server_.base_url() + "/err");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Fehler des Servers (Status 503: Dienst nicht verfügbar) bei " +
                           server_.base_url() + "/err/manifest.json");
}

TEST_F(RemoteUpdate, BadManifest) {
  server_.set_file("/manifest.json", R"({"version":"0.0.41"})");
  auto r = fetch(server_.base_url());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Manifest ungültig: missing field `sha256`"));
}

// A download that does not make the manifest's SHA-256 is refused and not kept; what the folder
// held before stays.
TEST_F(RemoteUpdate, ChecksumMismatchKeepsTheLocalFolder) {
  std::filesystem::create_directories(local_);
  write_file(local_ / "manifest.json", "old manifest");
  write_file(local_ / "korvendal", "old build");
  const std::string wrong = sha256_hex("something else");
  offer("", "0.0.41", "new build", wrong);
  auto r = fetch(server_.base_url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Prüfsumme stimmt nicht (erwartet {}, war {})", wrong,
                                   sha256_hex("new build")));
  EXPECT_EQ(read_file(local_ / "manifest.json"), "old manifest");
  EXPECT_EQ(read_file(local_ / "korvendal"), "old build");
  EXPECT_FALSE(std::filesystem::exists(local_ / kept_download_name(wrong)));
}

TEST_F(RemoteUpdate, ProgramFileMissing) {
  server_.set_file("/manifest.json", manifest("0.0.41", sha256_hex("x")));
  auto r = fetch(server_.base_url());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("404"));
  EXPECT_FALSE(std::filesystem::exists(local_ / "manifest.json"));
}

TEST_F(RemoteUpdate, RedirectIsFollowed) {
  offer("/real", "0.0.41", "bytes");
  server_.set_redirect("/moved/manifest.json", "/real/manifest.json");
  server_.set_redirect("/moved/korvendal", "/real/korvendal");
  auto r = fetch(server_.base_url() + "/moved");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
}

TEST_F(RemoteUpdate, UnsafeLocalFolderIsNotWritten) {
  std::filesystem::create_directories(local_);
  ::chmod(local_.c_str(), 0777);
  offer("", "0.0.41", "bytes");
  auto r = fetch(server_.base_url());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("ist für Gruppe oder andere beschreibbar"));
  EXPECT_FALSE(std::filesystem::exists(local_ / "korvendal"));
}

TEST_F(RemoteUpdate, UnreachableServer) {
  auto r = fetch("https://127.0.0.1:1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "keine Verbindung zum Server bei https://127.0.0.1:1/manifest.json");
}

// Root installs what it fetches: only HTTPS with a certificate it can verify.
TEST_F(RemoteUpdate, PlainHttpSourceIsRefusedUnasked) {
  FakeUpdateServer plain(FakeUpdateServer::Transport::PlainHttp);
  plain.set_file("/manifest.json", manifest("0.0.41", sha256_hex("bytes")));
  plain.set_file("/korvendal", "bytes");
  for (const std::string& base :
       {plain.base_url(), "HTTP://127.0.0.1:" + std::to_string(plain.port()),
        std::string("ftp://127.0.0.1"), std::string("127.0.0.1")}) {
    auto r = fetch(base);
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error(), "Update-Quelle " + base +
                             " abgelehnt: nur https:// mit geprüftem Zertifikat ist erlaubt.");
  }
  EXPECT_THAT(plain.requests(), ::testing::IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(local_));
}

TEST_F(RemoteUpdate, CertificateOfAnUnknownCaIsRefused) {
  offer("", "0.0.41", "bytes");
  // The system's store does not know the test CA.
  auto r = fetch_remote_update(server_.base_url(), local_, "0.0.40", policy_).fetched;
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(
      r.error(),
      HasSubstr("Zertifikat des Servers nicht vertrauenswürdig (Aussteller unbekannt) bei " +
                server_.base_url()));
  EXPECT_THAT(server_.requests(), ::testing::IsEmpty());
  // The server notes the failed handshake on its own thread, after the client has given up.
  for (int i = 0; i < 500 && server_.tls_failures() == 0; ++i) ::usleep(10'000);
  EXPECT_GE(server_.tls_failures(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(local_));

  // Another server's CA is no better.
  FakeUpdateServer other;
  r = fetch_remote_update(server_.base_url(), local_, "0.0.40", policy_, {other.ca_file().string()})
          .fetched;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(local_));
}

TEST_F(RemoteUpdate, RedirectToPlainHttpIsNotFollowed) {
  FakeUpdateServer plain(FakeUpdateServer::Transport::PlainHttp);
  plain.set_file("/manifest.json", manifest("0.0.41", sha256_hex("bytes")));
  plain.set_file("/korvendal", "bytes");
  server_.set_redirect("/manifest.json", plain.base_url() + "/manifest.json");
  auto r = fetch(server_.base_url());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(plain.requests(), ::testing::IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(local_));
}

TEST_F(RemoteUpdate, PasswordInTheAddressStaysOutOfTheErrors) {
  for (const std::string& base :
       {std::string("http://admin:Geheim123@127.0.0.1:1"),
        "https://admin:Geheim123@127.0.0.1:" + std::to_string(server_.port()) + "/nothing",
        std::string("https://admin:Geheim123@127.0.0.1:1")}) {
    auto r = fetch(base);
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_THAT(r.error(), Not(HasSubstr("Geheim123"))) << r.error();
    EXPECT_THAT(r.error(), HasSubstr("admin:***@127.0.0.1")) << r.error();
  }
}

// How the first transfer of a build ends, each leaving what arrived under the build's SHA-256;
// the next fetch asks for the rest and completes the build from it.
TEST_F(RemoteUpdate, AnUnfinishedDownloadIsKeptAndResumed) {
  using namespace std::chrono_literals;
  std::string build(256 * 1024, '\0');
  for (std::size_t i = 0; i < build.size(); ++i) build[i] = static_cast<char>(i * 7 % 251);
  const std::string sum = sha256_hex(build);
  const auto kept = local_ / kept_download_name(sum);
  struct Case {
    std::string name;
    std::function<void(RemoteOptions&)> set_up;
    std::string ended;  // how the error begins
  };
  const std::vector<Case> cases = {
      // Far below the floor: ends after one window (test scale: 1 s instead of 60 s).
      {"a trickle below the floor",
       [&](RemoteOptions&) { server_.set_trickled_file("/korvendal", build, 4); },
       "Antwort unvollständig – Zeitüberschreitung bei "},
      {"cut off by the server",
       [&](RemoteOptions&) { server_.set_cut_file("/korvendal", build, 100'000); },
       "Antwort unvollständig – Verbindung abgebrochen bei "},
      // An honest trickle, but the run's time is up: said as the run's bound, not a stall.
      {"the run's deadline",
       [&](RemoteOptions& o) {
         server_.set_trickled_file("/korvendal", build, 4);
         o.floor = 0;
         // No stall ends it first, however slowly a busy machine hands the steps over.
         o.window = 60s;
         o.deadline = std::chrono::steady_clock::now() + 3s;
         o.run_limit = std::chrono::minutes(45);
       },
       "Zeitlimit des Update-Laufs (45 min) erreicht beim Laden von "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear();
    server_.set_file("/manifest.json", manifest("0.0.41", sum));
    RemoteOptions o = options();
    o.window = 1s;
    c.set_up(o);
    auto running = std::async(std::launch::async, [&] {
      return fetch_remote_update(server_.base_url(), local_, "0.0.40", policy_, o);
    });
    // Far beyond the window and the deadline, also on a slow machine.
    if (running.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the fetch went on past its pace and its deadline";
      server_.end_trickles();
    }
    const RemoteOffer first = running.get();
    ASSERT_FALSE(first.fetched.has_value());
    EXPECT_THAT(first.fetched.error(), StartsWith(c.ended + server_.base_url() + "/korvendal – "));
    // What arrived, the rate and what is left.
    EXPECT_THAT(first.fetched.error(), HasSubstr(" von 256.0 KB geladen ("));
    EXPECT_THAT(first.fetched.error(), HasSubstr(" fehlen noch; der nächste Lauf setzt dort fort"));
    const std::string arrived = read_file(kept);
    ASSERT_FALSE(arrived.empty());
    ASSERT_LT(arrived.size(), build.size());
    EXPECT_EQ(arrived, build.substr(0, arrived.size()));
    EXPECT_FALSE(std::filesystem::exists(local_ / "korvendal"));
    EXPECT_FALSE(std::filesystem::exists(local_ / "manifest.json"));

    server_.clear();
    offer("", "0.0.41", build);
    const RemoteOffer second =
        fetch_remote_update(server_.base_url(), local_, "0.0.40", policy_, options());
    ASSERT_TRUE(second.fetched.has_value()) << second.fetched.error();
    EXPECT_TRUE(*second.fetched);
    EXPECT_THAT(server_.ranges(), ElementsAre("", fmt::format("bytes={}-", arrived.size())));
    EXPECT_EQ(read_file(local_ / "korvendal"), build);
    EXPECT_FALSE(std::filesystem::exists(kept));
    ASSERT_TRUE(second.transfer);
    EXPECT_THAT(*second.transfer, HasSubstr(fmt::format("fortgesetzt bei {} von 256.0 KB",
                                                        fsops::human_size(arrived.size()))));
    std::filesystem::remove(local_ / "korvendal");
    std::filesystem::remove(local_ / "manifest.json");
  }
}

// What a kept part meets at the next fetch: a server that ignores Range (answers 200 with the
// whole build) starts the file again; a part longer than the build (416) and bytes that are
// not this build's beginning (refused by the SHA-256) are fetched again whole. Either way the
// build is whole and checked before it is stored.
TEST_F(RemoteUpdate, AKeptPartIsResumedOnlyWhereItFits) {
  std::string build(64 * 1024, 'b');
  for (std::size_t i = 0; i < build.size(); ++i) build[i] = static_cast<char>(i % 199);
  const std::string sum = sha256_hex(build);
  const std::string half = fmt::format("bytes={}-", build.size() / 2);
  struct Case {
    std::string name;
    std::string kept;
    bool ranges;
    std::vector<std::string> asked;  // the Range headers of the manifest and build requests
  };
  const std::vector<Case> cases = {
      {"the server ignores Range", build.substr(0, build.size() / 2), false, {"", half}},
      {"bytes that differ", std::string(build.size() / 2, 'x'), true, {"", half, ""}},
      {"longer than the build",
       build + "tail",
       true,
       {"", fmt::format("bytes={}-", build.size() + 4), ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear();
    server_.set_ranges(c.ranges);
    offer("", "0.0.41", build);
    write_file(local_ / kept_download_name(sum), c.kept, 0600);
    const RemoteOffer offer =
        fetch_remote_update(server_.base_url(), local_, "0.0.40", policy_, options());
    ASSERT_TRUE(offer.fetched.has_value()) << offer.fetched.error();
    EXPECT_TRUE(*offer.fetched);
    EXPECT_EQ(server_.ranges(), c.asked);
    EXPECT_EQ(read_file(local_ / "korvendal"), build);
    EXPECT_FALSE(std::filesystem::exists(local_ / kept_download_name(sum)));
    std::filesystem::remove(local_ / "korvendal");
    std::filesystem::remove(local_ / "manifest.json");
  }
}

// Kept downloads of builds the source no longer offers go; the one it offers stays.
TEST_F(RemoteUpdate, KeptDownloadsOfBuildsNoLongerOfferedAreRemoved) {
  const std::string gone = kept_download_name(sha256_hex("withdrawn build"));
  write_file(local_ / gone, "withdrawn", 0600);
  server_.set_file("/manifest.json", manifest("0.0.41", sha256_hex("offered build")));
  server_.set_cut_file("/korvendal", "offered build", 4);
  auto r = fetch(server_.base_url());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(std::filesystem::exists(local_ / gone));
  EXPECT_EQ(read_file(local_ / kept_download_name(sha256_hex("offered build"))), "offe");

  // Nothing newer on offer: no kept download is of use any more.
  server_.clear();
  server_.set_file("/manifest.json", manifest("0.0.40", sha256_hex("same build")));
  r = fetch(server_.base_url());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(std::filesystem::is_empty(local_));
}

// A run whose time is up asks for nothing more.
TEST_F(RemoteUpdate, NothingIsAskedForPastTheRunsDeadline) {
  offer("", "0.0.41", "bytes");
  RemoteOptions o = options();
  o.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  const RemoteOffer offer = fetch_remote_update(server_.base_url(), local_, "0.0.40", policy_, o);
  ASSERT_FALSE(offer.fetched.has_value());
  EXPECT_FALSE(offer.manifest.has_value());
  EXPECT_EQ(offer.fetched.error(),
            fmt::format("Zeitlimit des Update-Laufs erreicht – {}/manifest.json wird nicht mehr "
                        "abgerufen",
                        server_.base_url()));
  EXPECT_THAT(server_.requests(), ::testing::IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(local_));
}

// A manifest larger than the cap is refused while it streams in, whether its length is
// announced or not, and nothing of it is kept; one exactly at the cap is read.
TEST_F(RemoteUpdate, ManifestLargerThanTheCapIsRefused) {
  const std::string fitting = manifest("0.0.41", sha256_hex("bytes"));
  const std::string at_cap = fitting + std::string(kManifestMaxBytes - fitting.size(), ' ');
  const std::string huge = fitting + std::string(1 << 20, ' ');
  server_.set_file("/korvendal", "bytes");
  struct Case {
    std::string name;
    std::string body;
    bool chunked;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"length announced", huge, false, true},
      {"length not announced", huge, true, true},
      {"one byte over", at_cap + " ", true, true},
      {"at the cap", at_cap, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chunked) {
      server_.set_chunked_file("/manifest.json", c.body);
    } else {
      server_.set_file("/manifest.json", c.body);
    }
    const RemoteOffer offer =
        fetch_remote_update(server_.base_url(), local_, "0.0.40", policy_, options());
    if (c.refused) {
      ASSERT_FALSE(offer.fetched.has_value());
      EXPECT_EQ(offer.fetched.error(),
                manifest_too_large_text(server_.base_url() + "/manifest.json"));
      EXPECT_FALSE(offer.manifest.has_value());
      EXPECT_TRUE(std::filesystem::is_empty(local_));
    } else {
      ASSERT_TRUE(offer.fetched.has_value()) << offer.fetched.error();
      EXPECT_TRUE(*offer.fetched);
      EXPECT_EQ(read_file(local_ / "manifest.json"), at_cap);
    }
  }
}

// A build beyond the bound is refused before its body comes where its size is named (its
// length, or the whole size of a range that resumes a part), and as it arrives where not; no
// part of it is kept. One at the bound is fetched.
TEST_F(RemoteUpdate, ABuildBeyondTheBoundIsRefusedBeforeAndWhileItArrives) {
  constexpr std::uint64_t kBound = 64 * 1024;
  const std::string at_bound(kBound, 'a');
  const std::string beyond(kBound + 1, 'b');
  struct Case {
    std::string name;
    std::string build;
    bool chunked;
    std::string kept;  // a part an earlier run left
    bool refused;
  };
  const std::vector<Case> cases = {
      {"its length beyond the bound", beyond, false, "", true},
      {"no length, more arriving than the bound", beyond, true, "", true},
      {"a part resumed, the whole size beyond the bound", beyond, false, beyond.substr(0, 100),
       true},
      {"a part beyond the bound (kept under a larger one)", at_bound, false, beyond, false},
      {"at the bound", at_bound, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear();
    const std::string sum = sha256_hex(c.build);
    server_.set_file("/manifest.json", manifest("0.0.41", sum));
    if (c.chunked) {
      server_.set_chunked_file("/korvendal", c.build);
    } else {
      server_.set_file("/korvendal", c.build);
    }
    if (!c.kept.empty()) write_file(local_ / kept_download_name(sum), c.kept, 0600);
    RemoteOptions o = options();
    o.max_build = kBound;
    const RemoteOffer offer = fetch_remote_update(server_.base_url(), local_, "0.0.40", policy_, o);
    if (c.refused) {
      ASSERT_FALSE(offer.fetched.has_value());
      EXPECT_THAT(offer.fetched.error(),
                  StartsWith("Update-Datei " + server_.base_url() + "/korvendal abgelehnt: "));
      EXPECT_THAT(offer.fetched.error(), HasSubstr("als die Grenze von 64.0 KB"));
      EXPECT_TRUE(std::filesystem::is_empty(local_));
    } else {
      ASSERT_TRUE(offer.fetched.has_value()) << offer.fetched.error();
      EXPECT_EQ(read_file(local_ / "korvendal"), c.build);
      std::filesystem::remove(local_ / "korvendal");
      std::filesystem::remove(local_ / "manifest.json");
    }
  }
  // The bound of the run as shipped: well above the program.
  EXPECT_EQ(RemoteOptions{}.max_build, kBuildMaxBytes);
  EXPECT_EQ(kBuildMaxBytes, std::uint64_t{256} << 20);
}

// What stands at the part's name and is no regular file of its own (a FIFO, a link, a
// folder; a file with another hard link, whose bytes another name shows too) is never followed
// nor written through: its name goes, the run says what it was, and the build is fetched into
// a part of its own.
TEST_F(RemoteUpdate, APartThatIsNoRegularFileOfItsOwnIsRemovedNeverFollowed) {
  const std::string build = "the new build";
  const std::string sum = sha256_hex(build);
  const auto part = local_ / kept_download_name(sum);
  const auto victim = dir_ / "victim";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); },
       part.string() + " ist keine reguläre Datei (FIFO) – entfernt."},
      {"a link", [&] { std::filesystem::create_symlink(victim, part); },
       part.string() + " ist keine reguläre Datei (symbolischer Link) – entfernt."},
      {"a folder", [&] { std::filesystem::create_directory(part); },
       part.string() + " ist keine reguläre Datei (Ordner) – entfernt."},
      {"a hard link", [&] { std::filesystem::create_hard_link(victim, part); },
       part.string() + " hat weitere harte Links – entfernt, ohne dass hineingeschrieben wurde."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear();
    offer("", "0.0.41", build);
    write_file(victim, "the victim", 0600);
    c.plant();
    const RemoteOffer offer =
        fetch_remote_update(server_.base_url(), local_, "0.0.40", policy_, options());
    ASSERT_TRUE(offer.fetched.has_value()) << offer.fetched.error();
    EXPECT_THAT(offer.notes, ElementsAre(c.said));
    EXPECT_EQ(read_file(local_ / "korvendal"), build);
    EXPECT_EQ(read_file(victim), "the victim");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part)));
    std::filesystem::remove(local_ / "korvendal");
    std::filesystem::remove(local_ / "manifest.json");
  }
}

// A kept part that is whole already (a run ended between its last byte and the rename) is
// checked by its hash and stored without fetching it again.
TEST_F(RemoteUpdate, AWholeKeptPartIsCheckedBeforeAnythingIsFetched) {
  const std::string build(32 * 1024, 'w');
  offer("", "0.0.41", build);
  write_file(local_ / kept_download_name(sha256_hex(build)), build, 0600);
  const RemoteOffer offer =
      fetch_remote_update(server_.base_url(), local_, "0.0.40", policy_, options());
  ASSERT_TRUE(offer.fetched.has_value()) << offer.fetched.error();
  EXPECT_TRUE(*offer.fetched);
  EXPECT_THAT(server_.requests(), ElementsAre("/manifest.json"));
  EXPECT_EQ(read_file(local_ / "korvendal"), build);
  ASSERT_TRUE(offer.transfer.has_value());
  EXPECT_EQ(*offer.transfer, "Update-Datei war bereits ganz geladen (32.0 KB).");
}

}  // namespace
}  // namespace korvendal::update
