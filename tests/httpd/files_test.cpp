// The file browser over a fixture cache folder and a fixture stick: order, links,
// the parent link, a symbolic link that points outside, and paths that try to leave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>

#include "daemon/services_real.hpp"
#include "httpd/pages_files.hpp"
#include "mounts/copy_marker.hpp"
#include "pages_support.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace korvendal;
using namespace korvendal::httpd;
using namespace korvendal::httpd::test;

namespace {

// Each test gets a fresh site and fills its cache folder in SetUp. The members are built before
// SetUp runs, so the site is already up when the folder appears, and the tests depend on it
// looking at the disk on each request. `outside` lies beside the cache folder, not in it, so
// anything of it in a page came through a link.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside = site.dir() / "outside";
    fs::create_directories(outside / "geheim");
    write_file(outside / "geheim" / "passwort.txt", "x");
    cache = site.dir() / "cache";
    // The name needs both kinds of escaping: `%20%26%20` in a link, `&amp;` in the text.
    fs::create_directories(cache / "alpha & beta" / "leer");
    fs::create_directories(cache / "Zeta");
    write_file(cache / "b.mp3", "abc");
    write_file(cache / "A.txt", "12345");
    write_file(cache / "c.json", "");
    // The byte 0xFF cannot occur in UTF-8. The listing must still show the file, with U+FFFD
    // (bytes EF BF BD) in its place.
    write_file(cache / std::string("bad-\xff.txt"), "1");
    write_file(cache / "index.json", "[]");
    fs::create_directory_symlink(outside, cache / "raus");
    // A relative target is resolved from the folder that holds the link: from cache/Zeta, `../..`
    // is the site's folder. Zeta/hoch/outside therefore names the real `outside` folder for
    // whoever follows the link.
    fs::create_directory_symlink("../..", cache / "Zeta" / "hoch");
  }

  // The query goes into the URL as it stands, so callers percent-encode it themselves.
  HttpResult files(const std::string& query) { return get_page(*client, "/files?" + query); }

  SiteHarness site{page_options()};
  // Declared after `site`, which its initializer uses; it is also destroyed before it.
  std::unique_ptr<Client> client = site.client();
  fs::path cache;
  fs::path outside;
};

// Escapes nothing: `href_path` has to come percent-encoded and `text` HTML-escaped, so that the
// tests spell out both forms.
std::string folder_item(const std::string& key, const std::string& href_path,
                        const std::string& text) {
  return fmt::format(
      "<li>📁 <a style=\"color:#7fa6ff\" href=\"/files?root={}&amp;path={}\">{}/</a></li>", key,
      href_path, text);
}

std::string file_item(const std::string& text, std::uint64_t size) {
  return fmt::format("<li>📄 {} <span style=\"color:#888\">({} B)</span></li>", text, size);
}

const std::string kSources =
    "<p>Quelle: <a style=\"color:#7fa6ff\" href=\"/files?root=cache\">Cache</a> · <a "
    "style=\"color:#7fa6ff\" href=\"/files?root=usb\">USB</a> · <a style=\"color:#7fa6ff\" "
    "href=\"/\">Start</a></p>";

}  // namespace

TEST_F(FilesTest, TopLevelListsFoldersFirstAndTheLinkAsAFile) {
  // The root is compared exactly: `USB` in capitals and an unknown word fall back to the cache
  // without an error, while the lower-case `usb` of the FilesUsb tests selects the stick.
  for (const std::string q : {"", "root=cache", "root=USB", "root=irgendwas"}) {
    const HttpResult r = files(q);
    ASSERT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // One unbroken string, so an extra, missing or misplaced entry fails the test. Case is ignored
    // in the order: by bytes `Zeta` would come before `alpha`. `b.mp3` precedes `bad-…` because
    // `.` sorts before `a`. `raus` is listed with the link's own size, which is the length of the
    // path it holds, and not with anything read from its target.
    const std::string expected_body =
        "<h1>Dateibrowser – Cache</h1>" + kSources + "<p>/</p><ul>" +
        folder_item("cache", "alpha%20%26%20beta", "alpha &amp; beta") +
        folder_item("cache", "Zeta", "Zeta") + file_item("A.txt", 5) + file_item("b.mp3", 3) +
        file_item("bad-\xEF\xBF\xBD.txt", 1) + file_item("c.json", 0) + file_item("index.json", 2) +
        file_item("raus", outside.string().size()) + "</ul>";
    EXPECT_NE(r.body.find("<title>Korvendal – Dateibrowser</title>"), std::string::npos);
    EXPECT_NE(r.body.find(expected_body), std::string::npos) << q << "\n" << r.body;
  }
}

TEST_F(FilesTest, SubfolderHasAParentLinkAndEmptyFoldersAnEmptyList) {
  HttpResult r = files("root=cache&path=alpha%20%26%20beta");
  ASSERT_EQ(r.status, 200);
  // Each path segment is encoded on its own and joined with a plain slash, so the child's link is
  // `alpha%20%26%20beta/leer`.
  EXPECT_NE(r.body.find("<p>/alpha &amp; beta</p><p><a style=\"color:#7fa6ff\" "
                        "href=\"/files?root=cache&amp;path=\">⬆ Übergeordnet</a></p><ul>" +
                        folder_item("cache", "alpha%20%26%20beta/leer", "leer") + "</ul>"),
            std::string::npos)
      << r.body;
  // Here the slash arrives as `%2F` and the root is left out, yet the folder is the same. The
  // parent link drops the last segment, and an empty folder still gets its `<ul></ul>`.
  r = files("path=alpha%20%26%20beta%2Fleer");
  EXPECT_NE(r.body.find("<p>/alpha &amp; beta/leer</p><p><a style=\"color:#7fa6ff\" "
                        "href=\"/files?root=cache&amp;path=alpha%20%26%20beta\">⬆ "
                        "Übergeordnet</a></p><ul></ul>"),
            std::string::npos)
      << r.body;
  // "." is the top level, shown as sent, with a parent link to the top.
  r = files("path=.");
  // The `.` is not normalised away: child links carry it on as `./alpha…`. The comparison stops
  // after the first entry, as the rest of the list is covered by the top-level test.
  EXPECT_NE(r.body.find("<p>/.</p><p><a style=\"color:#7fa6ff\" "
                        "href=\"/files?root=cache&amp;path=\">⬆ Übergeordnet</a></p><ul>" +
                        folder_item("cache", "./alpha%20%26%20beta", "alpha &amp; beta")),
            std::string::npos)
      << r.body;
}

TEST_F(FilesTest, SymbolicLinksAreNeverFollowed) {
  // A link as the last segment and a link in the middle of the path, each once with an absolute
  // and once with a relative target.
  for (const std::string path : {"raus", "raus/geheim", "Zeta/hoch", "Zeta/hoch/outside"}) {
    const HttpResult r = files("path=" + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.body.find("<p>Nicht lesbar: "), std::string::npos) << path << r.body;
    // Searched with the slash that a listed folder name ends in. Without it, a page that merely
    // repeats the requested path `raus/geheim` would fail the check.
    EXPECT_EQ(r.body.find("geheim/"), std::string::npos) << path;
    EXPECT_EQ(r.body.find("passwort"), std::string::npos) << path;
  }
  EXPECT_NE(files("path=raus").body.find("<p>Nicht lesbar: ist ein Verweis</p>"),
            std::string::npos);
}

// A C call stops at the NUL byte and would open `Zeta`, while a check of the text sees all of
// `Zeta\0/../..`. The two could disagree about the path, so the value is refused as a bad field,
// with 400, before any folder is listed.
TEST_F(FilesTest, APathWithANulByteIsRefused) {
  // The part before the NUL byte names a folder that exists.
  for (const std::string path : {"Zeta%00", "Zeta%00%2F..%2F..", "%00"}) {
    const HttpResult r = files("path=" + path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_NE(r.body.find("<p>Ungültiger Wert im Feld „path“: enthält ein NUL-Zeichen.</p>"),
              std::string::npos)
        << r.body;
  }
}

TEST_F(FilesTest, PathsThatLeaveTheRootAreRefused) {
  // The text of the path decides, not where it ends up: `a/../b` would stay below the root, and
  // neither name exists, yet the answer is 400 and not "nicht vorhanden".
  for (const std::string path : {"..", "..%2F..", "Zeta%2F..%2F..", "%2Fetc", "a/../b"}) {
    const HttpResult r = files("path=" + path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_NE(r.body.find("<p>Ungültiger Pfad</p>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("href=\"/files?root=cache\">Zurück zum Formular</a>"), std::string::npos)
        << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(FilesTest, UnreadableFoldersGiveTheErrorPage) {
  HttpResult r = files("path=A.txt");
  EXPECT_EQ(r.status, 200);
  // The closing `</body>` is part of the comparison, so no list may follow the message.
  EXPECT_NE(r.body.find("<h1>Dateibrowser – Cache</h1>" + kSources +
                        "<p>Nicht lesbar: kein Ordner</p></body>"),
            std::string::npos)
      << r.body;
  r = files("path=weg");
  EXPECT_NE(r.body.find("<p>Nicht lesbar: nicht vorhanden</p>"), std::string::npos);
  // remove_all deletes the links themselves and does not descend into their targets. The site
  // keeps running, and a missing root reads like a missing subfolder.
  fs::remove_all(cache);
  r = files("");
  EXPECT_NE(r.body.find("<p>Nicht lesbar: nicht vorhanden</p>"), std::string::npos);
}

TEST(FilesOverALink, NeitherTheBrowserNorTheStatusPageReachTheTarget) {
  // The cache folder, or a folder on its way, replaced by a link to another folder: nothing
  // of the target is listed, and nothing in it is written or removed.
  struct Case {
    std::string name;
    std::string link;    // made below the site's folder, pointing at `target`
    std::string target;  // below the site's folder
    std::string cache;   // the configured cache path, below the site's folder
  };
  const std::vector<Case> cases = {
      {"the folder itself", "cache", "ziel", "cache"},
      {"a folder on the way", "oben", "echt", "oben/cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SiteHarness site(page_options());
    auto client = site.client();
    const fs::path target = site.dir() / c.target;
    // The real folder behind the configured path. First case: `cache` links to `ziel`, so it is
    // `ziel` itself. Second case: `oben` links to `echt` and the cache is `oben/cache`, so it is
    // `echt/cache`.
    const fs::path held = c.cache == c.link ? target : target / "cache";
    fs::create_directories(held);
    // By its own path the target would pass for a cache: only the link keeps it out.
    write_file(held / "index.json", "[]");
    write_file(held / "key.pem", "geheimer Schlüssel");
    write_file(held / ".kvdl-write-test", "bleibt");
    // Throws if the name is taken, so nothing may have created the link's path before this point.
    fs::create_directory_symlink(target, site.dir() / c.link);
    config::Config cfg = stored(site);
    cfg.cache.path = (site.dir() / c.cache).string();
    store(site, cfg);
    // Taken after the last write of the set-up, since each new entry changes the folder's
    // modification time.
    struct stat before {};
    ASSERT_EQ(::stat(held.c_str(), &before), 0);

    const HttpResult files = get_page(*client, "/files?root=cache");
    EXPECT_EQ(files.status, 200);
    EXPECT_EQ(files.body.find("key.pem"), std::string::npos) << files.body;
    EXPECT_EQ(files.body.find("index.json"), std::string::npos) << files.body;
    // Only the start of the message is compared; the reason after the colon is left open.
    EXPECT_NE(files.body.find("<p>Nicht lesbar: Cache-Ordner " + cfg.cache.path +
                              " wird nicht verwendet: "),
              std::string::npos)
        << files.body;

    const HttpResult status = get_page(*client, "/");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find("Verzeichnis: nicht verwendbar · beschreibbar: nein"),
              std::string::npos)
        << status.body;
    // Overwriting a file leaves its folder's modification time alone, so the content is checked
    // separately. The times below catch the other case, an entry created or removed, even if it
    // was gone again by the end.
    EXPECT_EQ(read_file(held / ".kvdl-write-test"), "bleibt");
    struct stat after {};
    ASSERT_EQ(::stat(held.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // The same folder named by its own path is the cache, and is shown.
    cfg.cache.path = held.string();
    store(site, cfg);
    EXPECT_NE(get_page(*client, "/files?root=cache").body.find("key.pem"), std::string::npos);
  }
}

TEST(FilesUsb, NoStickMounted) {
  const korvendal::testing::TempDir tmp;
  const fs::path root = tmp.path();
  // The vfat mount lies under /media/, outside the one allowed prefix, so it does not count as a
  // stick.
  write_file(root / "mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /media/x vfat rw 0 0\n");
  {
    SiteHarnessOptions o = page_options();
    o.proc_mounts = root / "mounts";
    o.stick_prefixes = {"/run/media/"};
    SiteHarness site(o);
    auto client = site.client();
    // The same `..` gives 400 in the cache. Without a stick there is no root to leave, and the
    // page says so with 200.
    const HttpResult r = get_page(*client, "/files?root=usb&path=..");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<h1>Dateibrowser – USB</h1>" + kSources +
                          "<p>Kein Wechseldatenträger eingehängt.</p>"),
              std::string::npos)
        << r.body;
  }
}

TEST(FilesUsb, TheFirstStickMountIsBrowsed) {
  const korvendal::testing::TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path media = root / "run" / "media" / "korvendal";
  fs::create_directories(media / "ZWEI");
  fs::create_directories(media / "EINS" / "Album 1");
  // Only a text file in the format of /proc/mounts; nothing is mounted. The ALT line comes first
  // below the prefix but is ext4 and has no folder, so EINS is the first match. ZWEI stays empty,
  // so seeing `Album 1` proves which one was taken.
  write_file(root / "mounts", fmt::format("/dev/sda1 / ext4 rw 0 0\n"
                                          "/dev/sdc1 {0}/ALT ext4 rw 0 0\n"
                                          "/dev/sdb1 {0}/EINS vfat rw 0 0\n"
                                          "/dev/sdd1 {0}/ZWEI exfat rw 0 0\n",
                                          media.string()));
  {
    SiteHarnessOptions o = page_options();
    o.proc_mounts = root / "mounts";
    o.stick_prefixes = {(root / "run" / "media").string() + "/"};
    SiteHarness site(o);
    auto client = site.client();
    const HttpResult r = get_page(*client, "/files?root=usb");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<h1>Dateibrowser – USB</h1>" + kSources + "<p>/</p><ul>" +
                          folder_item("usb", "Album%201", "Album 1") + "</ul>"),
              std::string::npos)
        << r.body;
  }
}

// The stick is listed as the service lists it (`ListStick`), during a copy and after one cut
// off: what the copy is writing (its album, its unverified files, its mark) is no entry while
// it runs; a mark no copy holds lists its album and itself, so that they can be deleted, but
// never the files it names.
TEST(FilesUsb, TheStickIsListedAsTheServiceListsItDuringAndAfterACopy) {
  const korvendal::testing::TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path stick = root / "run" / "media" / "korvendal" / "EINS";
  fs::create_directories(stick / "Alt");
  fs::create_directories(stick / "Neu");
  write_file(stick / "Alt" / "a.mp3", "a");
  write_file(stick / "Neu" / "01 Lied.mp3", "1");
  write_file(stick / "Neu" / "02 Predigt.mp3", "2");
  write_file(stick / "Neu" / "cover.jpg", "c");  // there before the copy
  {
    auto folder = fsops::ConfinedDir::open(stick);
    ASSERT_TRUE(folder);
    // The mark's paths are relative to the stick. It names the album and the two songs but not
    // cover.jpg, and that difference is what the cases below rest on.
    ASSERT_TRUE(mounts::write_copy_marker(
        *folder, {"", "Neu", false, {"Neu/01 Lied.mp3", "Neu/02 Predigt.mp3"}}));
  }
  write_file(root / "mounts", fmt::format("/dev/sda1 / ext4 rw 0 0\n"
                                          "/dev/sdb1 {} vfat rw 0 0\n",
                                          stick.string()));
  mounts::Host host;
  // The service gets the same mount table and prefixes as the site, so both judge the same folder
  // to be the stick.
  host.proc_mounts = (root / "mounts").string();
  host.stick_prefixes = {(root / "run" / "media").string() + "/"};
  const daemon::RealModules service(host);
  auto running = std::make_shared<std::atomic<bool>>(true);
  {
    SiteHarnessOptions o = page_options();
    o.proc_mounts = root / "mounts";
    o.stick_prefixes = host.stick_prefixes;
    // The site asks this for a mount point, possibly on another thread, hence the atomic flag; the
    // captured shared pointer keeps it alive as long as the callback.
    o.copy_runs_on = [running, mp = stick.string()](const std::string& at) {
      return *running && at == mp;
    };
    SiteHarness site(o);
    auto client = site.client();
    // Group 1 is a folder's name, up to the slash before `</a>`; group 2 is a file's name, up to
    // its size. The parent link stands in a `<p>` and does not match.
    const std::regex item(R"(<li>\S+ (?:<a [^>]*>([^<]*)/</a>|([^<]*) <span))");
    // Names are taken as they stand in the HTML and collected in a set, so this works for names
    // without escaped characters and says nothing about order.
    const auto shown = [&](const std::string& path) {
      const HttpResult r = get_page(*client, "/files?root=usb&path=" + path);
      EXPECT_EQ(r.status, 200);
      std::set<std::string> names;
      for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), item);
           it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
      }
      return names;
    };
    const auto listed = [&](const std::string& path) {
      std::set<std::string> names;
      // For the top level the mount point is passed unchanged, because joining an empty path would
      // add a trailing slash.
      auto items = service.list_stick(
          {stick.string(), path.empty() ? stick.string() : (stick / path).string(), *running});
      EXPECT_TRUE(items) << items.error();
      if (items) {
        for (const auto& i : *items) names.insert(i.name);
      }
      return names;
    };
    using Names = std::set<std::string>;
    struct Case {
      bool running;
      std::string path;
      Names want;
    };
    // While the copy runs, `Neu` is missing from the top level, but opened directly it still shows
    // cover.jpg, which was there before. Afterwards the mark and `Neu` appear, while the two songs
    // stay hidden inside it. `Alt` is not named in the mark and keeps its file.
    const Case cases[] = {
        {true, "", Names{"Alt"}},
        {true, "Neu", Names{"cover.jpg"}},
        {false, "", Names{".korvendal-kopie", "Alt", "Neu"}},
        {false, "Neu", Names{"cover.jpg"}},
        {false, "Alt", Names{"a.mp3"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE((c.running ? "during the copy, /" : "after it, /") + c.path);
      *running = c.running;
      // Both views follow the one flag: the page through `copy_runs_on`, the service through the
      // last argument of its request.
      EXPECT_EQ(shown(c.path), c.want);
      EXPECT_EQ(listed(c.path), c.want);
    }
  }
}
