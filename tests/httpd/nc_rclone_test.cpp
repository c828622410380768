// The Nextcloud pages against rclone's WebDAV server as Nextcloud: the folder browser,
// the trigger tools (files and counters on disk), and settings backup and restore.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/backup.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "httpd/pages_nextcloud.hpp"
#include "httpd/text.hpp"
#include "pages_support.hpp"

namespace fs = std::filesystem;
using namespace korvendal;
using namespace korvendal::httpd;
using namespace korvendal::httpd::test;

namespace {

// The server is started with this name and password and SetUp stores the same pair in the
// settings, so both sides agree. BrowseTest also names a folder after this user.
constexpr char kUser[] = "anna";
constexpr char kAppPassword[] = "App-Pw 1";

// Gives a test its own site, a folder on disk and an rclone server over that folder, with the
// site's settings pointing at the server. Tests drive the pages through `client` and then check
// the files under `root` directly, without going through the server.
class RcloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = site.dir() / "nextcloud";
    fs::create_directories(root);
    // Runs before the server starts, so the tree is complete from the first listing. The call
    // reaches a derived fixture's override because SetUp runs after construction; from a
    // constructor it would not.
    tree();
    // With rclone's directory cache time at 0s, files that a test writes straight to disk while
    // the server runs show up in the next listing. With a longer time a listing could be stale.
    auto started = fakes::RcloneWebdav::start(root.string(), kUser, kAppPassword, std::nullopt,
                                              {"--dir-cache-time", "0s"});
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so a test never
    // runs with a null `rclone`.
    ASSERT_TRUE(started.has_value()) << started.error();
    rclone = std::move(*started);
    config::Config c = stored(site);
    // The slash is appended, so requests must also work from a stored URL that ends in one.
    c.nextcloud.server_url = rclone->base_url() + "/";
    c.nextcloud.username = kUser;
    c.nextcloud.app_password = kAppPassword;
    store(site, c);
  }

  // Hook for derived fixtures to fill `root`; the base leaves the folder empty, which the backup
  // tests rely on.
  virtual void tree() {}

  // Creates missing parent folders first. The default content is one byte, which files_below()
  // shows as "(1)", so a rewritten file stands out by its size.
  void file(const fs::path& rel, const std::string& content = "x") {
    fs::create_directories((root / rel).parent_path());
    write_file(root / rel, content);
  }
  void folder(const fs::path& rel) { fs::create_directories(root / rel); }

  HttpResult post(const std::string& target, const std::string& body) {
    return post_form(*client, target, body);
  }

  // Reduces the entries to their message text, in log order, so that a test can compare the whole
  // list and notice a surplus entry too.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& l : site.service().log()) out.push_back(l.message);
    return out;
  }

  // Every file below `rel`, as "path (size)", sorted.
  std::vector<std::string> files_below(const fs::path& rel) {
    std::vector<std::string> out;
    // Throws if the folder is missing, which fails the test. Folders themselves are left out, so
    // an empty one does not show in the result.
    for (const auto& e : fs::recursive_directory_iterator(root / rel)) {
      if (e.is_regular_file()) {
        out.push_back(
            fmt::format("{} ({})", fs::relative(e.path(), root / rel).string(), e.file_size()));
      }
    }
    // Directory iteration has no fixed order. The sort goes by bytes, so capitals precede small
    // letters: "Unter/d.json" comes before "c.mp3".
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first because `client` is made from it. Members are destroyed in reverse order, so
  // the server goes before the site.
  SiteHarness site{page_options()};
  std::unique_ptr<Client> client = site.client();
  fs::path root;
  std::unique_ptr<fakes::RcloneWebdav> rclone;
};

// Takes a finished HTML fragment, for the tools' result pages; plain messages are compared with
// nextcloud_page_html() instead.
std::string result_page(const std::string& fragment) {
  return nextcloud_fragment_page_html(fragment);
}

// `encoded` goes into the link as it is, so callers pass the path already percent-encoded with its
// slashes kept, as in "GD/2024-01-07%20So%20M%20Gottesdienst".
std::string back(const std::string& encoded) {
  return fmt::format(
      "<p><a style=\"color:#7fa6ff\" href=\"/nc-browse?path={}\">Zurück zum Ordner</a></p>",
      encoded);
}

// ---------------------------------------------------------------------------
// Folder browser

class BrowseTest : public RcloneTest {
  void tree() override {
    // The mixed case shows that sorting ignores it: by bytes, "Gottesdienste" would come before
    // "b".
    folder("b");
    folder("A");
    folder("c");
    folder("anna");  // named like the user: dropped at the root
    file("Notiz.txt");
    folder("Gottesdienste/Gottesdienste");  // named like its folder: dropped
    // The ß, the spaces and the ampersand need percent-encoding in links, and the ampersand needs
    // escaping in HTML text as well.
    folder("Gottesdienste/Straße & Platz 1");
    // A capital .TXT still counts as a trigger file. The two names in `ohne` do not: one has no
    // ending, the other ends in .bak.
    file("Gottesdienste/Straße & Platz 1/NOTIZ.TXT");
    file("Gottesdienste/ohne/LIESMICH");
    file("Gottesdienste/ohne/a.json.bak");
  }
};

// Both arguments are inserted unchanged: the caller passes a percent-encoded path and an
// HTML-escaped name.
std::string item(const std::string& href, const std::string& name) {
  return fmt::format("<li>📁 <a style=\"color:#7fa6ff\" href=\"/nc-browse?path={}\">{}</a></li>",
                     href, name);
}

}  // namespace

TEST_F(BrowseTest, RootListsSortedSubfoldersAndNoTools) {
  // A missing parameter, an empty one and "//" (decoded from %2F%2F) must all mean the root.
  for (const std::string target : {"/nc-browse", "/nc-browse?path=", "/nc-browse?path=%2F%2F"}) {
    const HttpResult r = get_page(*client, target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>Korvendal – Nextcloud-Ordner</title>"), std::string::npos);
    // One unbroken string from the heading to the end of the body, so a surplus entry such as
    // Notiz.txt or `anna`, or a trigger form, would break the match.
    const std::string expected =
        "<h1>Nextcloud-Ordner</h1><p>Aktueller Pfad: <code>/</code></p><ul>" + item("A", "A") +
        item("b", "b") + item("c", "c") + item("Gottesdienste", "Gottesdienste") +
        "</ul><p>In einen Unterordner navigieren, um ihn als Veranstaltungstyp zu "
        "übernehmen.</p><p><a style=\"color:#7fa6ff\" href=\"/settings\">Zurück zu den "
        "Einstellungen</a></p></body>";
    EXPECT_NE(r.body.find(expected), std::string::npos) << target << "\n" << r.body;
  }
}

TEST_F(BrowseTest, SubfolderPageWithTakeOverAndTriggerTools) {
  // Decodes to "/Gottesdienste/"; the slashes at both ends are dropped before the path is shown or
  // extended.
  const HttpResult r = get_page(*client, "/nc-browse?path=%2FGottesdienste%2F");
  ASSERT_EQ(r.status, 200);
  const std::string& p = r.body;
  // The list is matched from start to end, which proves the nested Gottesdienste is missing. Links
  // keep the slash and encode the rest (ß is the bytes C3 9F in UTF-8), while the visible name has
  // `&amp;`.
  EXPECT_NE(
      p.find("<p>Aktueller Pfad: <code>/Gottesdienste</code></p><p><a "
             "style=\"color:#7fa6ff\" href=\"/nc-browse?path=\">⬆ Übergeordnet</a></p><ul>" +
             item("Gottesdienste/ohne", "ohne") +
             item("Gottesdienste/Stra%C3%9Fe%20%26%20Platz%201", "Straße &amp; Platz 1") + "</ul>"),
      std::string::npos)
      << p;
  // This form sends the path with a leading slash, whereas the bulk trigger form checked below
  // sends it without one.
  EXPECT_NE(p.find("<input name=\"name\" value=\"Gottesdienste\" placeholder=\"Name\" "
                   "required><input type=\"hidden\" name=\"path\" value=\"/Gottesdienste\">"),
            std::string::npos);
  EXPECT_NE(p.find("<p>Legt hier <code>Gottesdienste.json</code> bzw. "
                   "<code>Gottesdienste.txt</code> an – der Ordner wird damit zur Veranstaltung "
                   "„Gottesdienste“.</p>"),
            std::string::npos);
  // NOTIZ.TXT lies one level deeper, so it does not make this folder an event, and no removal form
  // is offered.
  EXPECT_EQ(p.find("Dieser Ordner enthält bereits"), std::string::npos);
  EXPECT_EQ(p.find("/nc-rmtrigger"), std::string::npos);
  EXPECT_NE(p.find("action=\"/nc-bulktrigger\"><input type=\"hidden\" name=\"path\" "
                   "value=\"Gottesdienste\"><input type=\"hidden\" name=\"ext\" value=\"json\">"),
            std::string::npos);
}

TEST_F(BrowseTest, TriggerFilesAreRecognisedByTheirEnding) {
  HttpResult r = get_page(*client, "/nc-browse?path=Gottesdienste%2FStra%C3%9Fe%20%26%20Platz%201");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<p style=\"color:#7fd37f\">Dieser Ordner enthält bereits eine JSON/TXT-"
                        "Datei (gilt als Veranstaltung).</p>"),
            std::string::npos);
  EXPECT_NE(r.body.find("<form method=\"post\" action=\"/nc-rmtrigger\" "
                        "style=\"margin-top:.4rem\"><input type=\"hidden\" name=\"path\" "
                        "value=\"Gottesdienste/Straße &amp; Platz 1\">"),
            std::string::npos);
  // The parent link is the path without its last segment.
  EXPECT_NE(r.body.find("href=\"/nc-browse?path=Gottesdienste\">⬆ Übergeordnet"),
            std::string::npos);
  EXPECT_NE(r.body.find("<ul></ul>"), std::string::npos);  // files only
  // Here the slash arrives unencoded, which works as well.
  r = get_page(*client, "/nc-browse?path=Gottesdienste/ohne");
  EXPECT_EQ(r.body.find("Dieser Ordner enthält bereits"), std::string::npos);
  EXPECT_EQ(r.body.find("/nc-rmtrigger"), std::string::npos);
}

TEST_F(BrowseTest, MissingFolderAndMissingConnection) {
  // An unreadable folder is reported inside a page with status 200, unlike the 400 for a refused
  // path.
  HttpResult r = get_page(*client, "/nc-browse?path=weg");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<p>Ordner nicht lesbar: HTTP-Fehler: "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<title>Korvendal – Nextcloud</title>"), std::string::npos);

  config::Config c = stored(site);
  // First the password alone is missing, then the URL is blank too. The second message shows that
  // the URL is checked first and that one made of spaces and tabs counts as missing.
  c.nextcloud.app_password.reset();
  store(site, c);
  r = get_page(*client, "/nc-browse");
  EXPECT_EQ(r.body, nextcloud_page_html("Bitte zuerst Nextcloud verbinden (Login Flow)."));
  c.nextcloud.server_url = " \t ";
  store(site, c);
  r = get_page(*client, "/nc-browse");
  EXPECT_EQ(r.body, nextcloud_page_html("Bitte zuerst die Nextcloud-URL speichern."));
}

TEST_F(BrowseTest, PathsWithDotSegmentsAreRefused) {
  // Slashes at the ends of a path are accepted, but an empty segment in the middle ("a//b") is
  // refused like `.` and `..`, and encoding the slashes makes no difference.
  for (const std::string path : {"..", "..%2FGeheim", "a%2F..%2F..", "a%2F%2Fb", ".", "a/./b"}) {
    const HttpResult r = get_page(*client, "/nc-browse?path=" + path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_NE(r.body.find("<p>Ungültiger Pfad</p>"), std::string::npos)
        << r.body;  // in the site's frame
  }
}

// ---------------------------------------------------------------------------
// Trigger tools

namespace {
// Folder names for deriving a trigger name: a date with more text, a date alone, leading dots, and
// quotes. `..privat` begins with two dots but is an ordinary name, so the check for `..` segments
// must let it pass.
class TriggerTest : public RcloneTest {
  void tree() override {
    file("GD/2024-01-07 So M Gottesdienst/01.mp3");
    folder("GD/2024-01-07");
    folder("GD/..privat");
    folder("GD/Chor \"Sommer\"");
  }
};
}  // namespace

TEST_F(TriggerTest, MakeWritesTheExactTriggerBytes) {
  // In a form body `+` stands for a space. The trigger name is what remains after the date and the
  // short marks: "2024-01-07 So M Gottesdienst" gives "Gottesdienst".
  HttpResult r = post("/nc-mktrigger", "path=%2FGD%2F2024-01-07+So+M+Gottesdienst%2F&ext=json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, result_page("<p>Angelegt: <code>Gottesdienst.json</code> in "
                                "<code>/GD/2024-01-07 So M Gottesdienst</code>.</p>" +
                                back("GD/2024-01-07%20So%20M%20Gottesdienst")));
  // From here on this local hides the fixture's folder() method.
  const fs::path folder = root / "GD" / "2024-01-07 So M Gottesdienst";
  // The JSON form has 14 bytes around the title, line break included, so 14 + 12 = 26. The text
  // form is the title and a line break, 12 + 1 = 13.
  EXPECT_EQ(read_file(folder / "Gottesdienst.json"), "{\"title\": \"Gottesdienst\"}\n");
  EXPECT_EQ(fs::file_size(folder / "Gottesdienst.json"), 26u);
  EXPECT_EQ(log(), std::vector<std::string>{
                       "Trigger angelegt: /GD/2024-01-07 So M Gottesdienst/Gottesdienst.json"});

  r = post("/nc-mktrigger", "path=GD%2F2024-01-07+So+M+Gottesdienst&ext=txt");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(read_file(folder / "Gottesdienst.txt"), "Gottesdienst\n");
  EXPECT_EQ(fs::file_size(folder / "Gottesdienst.txt"), 13u);

  struct Case {
    std::string path, ext, file, content;
  };
  // Both "TXT" in capitals and an empty `ext` give JSON. A bare date stays as the name, leading
  // dots are dropped, and quotes are escaped in the JSON but not in the text form or the file
  // name.
  for (const Case& c : std::vector<Case>{
           {"GD/2024-01-07", "TXT", "GD/2024-01-07/2024-01-07.json",
            "{\"title\": \"2024-01-07\"}\n"},
           {"GD/..privat", "", "GD/..privat/privat.json", "{\"title\": \"privat\"}\n"},
           {"GD/Chor \"Sommer\"", "json", "GD/Chor \"Sommer\"/Chor \"Sommer\".json",
            "{\"title\": \"Chor \\\"Sommer\\\"\"}\n"},
           {"GD/Chor \"Sommer\"", "txt", "GD/Chor \"Sommer\"/Chor \"Sommer\".txt",
            "Chor \"Sommer\"\n"}}) {
    r = post("/nc-mktrigger", fmt::format("path={}&ext={}", url_encode(c.path), c.ext));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(read_file(root / c.file), c.content) << c.path;
  }
}

TEST_F(TriggerTest, EmptyAndEscapingPathsSendNothing) {
  for (const std::string path : {"%2F", "%2F%2F"}) {
    const HttpResult r = post("/nc-mktrigger", "path=" + path + "&ext=json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, nextcloud_page_html("Kein Ordner gewählt."));
  }
  for (const std::string target : {"/nc-mktrigger", "/nc-bulktrigger"}) {
    // Decoded these are "../", "GD/../..", "GD/./x" and "../../etc". The single dot is refused
    // too, although it would not leave the folder.
    for (const std::string path : {"..%2F", "GD%2F..%2F..", "GD%2F.%2Fx", "..%2F..%2Fetc"}) {
      const HttpResult r = post(target, "path=" + path + "&ext=json");
      EXPECT_EQ(r.status, 400) << target << " " << path;
      EXPECT_NE(r.body.find("<p>Ungültiger Pfad</p>"), std::string::npos)
          << r.body;  // in the site's frame
    }
  }
  for (const std::string target : {"/nc-bulkrename", "/nc-rmtrigger"}) {
    const HttpResult r = post(target, "path=..%2F");
    EXPECT_EQ(r.status, 400);
  }
  EXPECT_TRUE(log().empty());
  // site.dir() is the parent of the served folder, so a file written through `..` would land
  // there.
  EXPECT_FALSE(fs::exists(site.dir() / "Veranstaltung.json"));
}

namespace {
class BulkTest : public RcloneTest {
  void tree() override {
    // Taken: audio without a trigger, at several depths.
    file("Start/01 Morgen/a.MP3");
    file("Start/02/2024-02-04 So A Konzert/b.flac");
    file("Start/02/2024-02-04 So A Konzert/Unter/c.mp3");  // below a taken folder: not entered
    // Skipped with everything below: a trigger file.
    file("Start/03/Alt.json");
    file("Start/03/d.mp3");
    file("Start/03/Tief/e.mp3");
    // Too deep: seven levels below the start folder.
    file("Start/1/2/3/4/5/6/7/f.mp3");
    file("Start/1/2/3/4/5/6/g.ogg");  // six levels: still taken
    // Not audio.
    file("Start/04/h.pdf");
  }
};
}  // namespace

TEST_F(BulkTest, TriggersGoIntoAudioFoldersWithoutOne) {
  // The three folders are `01 Morgen`, `2024-02-04 So A Konzert` and the one six levels down.
  HttpResult r = post("/nc-bulktrigger", "path=Start&ext=json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, result_page("<p>Bulk: 3 Trigger angelegt, in <code>/Start</code>.</p>" +
                                back("Start")));
  // A JSON trigger has 14 bytes plus its title: "01 Morgen" gives 23, "Konzert" 21 and "6" 15. "01
  // Morgen" keeps its number, which is not a date. The full listing also proves that nothing was
  // added under `03` or `04`.
  EXPECT_EQ(
      files_below("Start"),
      (std::vector<std::string>{
          "01 Morgen/01 Morgen.json (23)", "01 Morgen/a.MP3 (1)",
          "02/2024-02-04 So A Konzert/Konzert.json (21)",
          "02/2024-02-04 So A Konzert/Unter/c.mp3 (1)", "02/2024-02-04 So A Konzert/b.flac (1)",
          "03/Alt.json (1)", "03/Tief/e.mp3 (1)", "03/d.mp3 (1)", "04/h.pdf (1)",
          "1/2/3/4/5/6/6.json (15)", "1/2/3/4/5/6/7/f.mp3 (1)", "1/2/3/4/5/6/g.ogg (1)"}));
  EXPECT_EQ(log(), std::vector<std::string>{"Bulk-Trigger unter /Start: 3 angelegt, 0 Fehler"});

  // Nothing left to do.
  r = post("/nc-bulktrigger", "path=Start&ext=json");
  // The folders taken before now hold a trigger and are skipped with everything below them, so
  // `Unter/c.mp3` gets none this time either.
  EXPECT_EQ(r.body, result_page("<p>Bulk: 0 Trigger angelegt, in <code>/Start</code>.</p>" +
                                back("Start")));
  EXPECT_EQ(log().back(), "Bulk-Trigger unter /Start: 0 angelegt, 0 Fehler");
}

TEST_F(BulkTest, RenameGivesTriggersTheCurrentName) {
  // The ending is compared without regard to case but the name with it, so `Gottesdienst.JSON` is
  // right and `gottesdienst.json` is not.
  file("R/2024-03-03 So M Gottesdienst/Gottesdienst.JSON", "alt");  // right name: unchanged
  file("R/2024-03-10 So M Gottesdienst/gottesdienst.json", "alt");  // renamed
  file("R/2024-03-17 So Probe/Alt.Txt", "alt");                     // renamed, stays txt
  // Both triggers of this folder become `Probe`; their different endings keep them from colliding.
  file("R/2024-03-17 So Probe/Weiterer.json", "alt");               // second trigger too
  // Audio without a trigger: renaming must not create one.
  file("R/Ohne/x.mp3");
  HttpResult r = post("/nc-bulkrename", "path=R");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      result_page("<p>Bulk-Umbenennen: 3 umbenannt, 1 schon korrekt, in <code>/R</code>.</p>" +
                  back("R")));
  // Sizes tell renamed files from kept ones. The untouched file still has the 3 bytes of "alt";
  // the others hold fresh content for the new name: 14 + 12 = 26, 14 + 5 = 19 and, as text, 5 + 1
  // = 6.
  EXPECT_EQ(files_below("R"),
            (std::vector<std::string>{"2024-03-03 So M Gottesdienst/Gottesdienst.JSON (3)",
                                      "2024-03-10 So M Gottesdienst/Gottesdienst.json (26)",
                                      "2024-03-17 So Probe/Probe.json (19)",
                                      "2024-03-17 So Probe/Probe.txt (6)", "Ohne/x.mp3 (1)"}));
  EXPECT_EQ(log(),
            std::vector<std::string>{"Bulk-Rename unter /R: 3 umbenannt, 1 unverändert, 0 Fehler"});
}

TEST_F(BulkTest, RemoveDeletesTheFolderTriggersOnly) {
  file("X/a.json");
  file("X/b.TXT");
  file("X/c.mp3");
  file("X/Unter/d.json");
  // Endings match in any case and subfolders are left alone: a.json and b.TXT make the 2, while
  // Unter/d.json stays.
  HttpResult r = post("/nc-rmtrigger", "path=X");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            result_page("<p>2 Trigger-Datei(en) entfernt in <code>/X</code>.</p>" + back("X")));
  EXPECT_EQ(files_below("X"), (std::vector<std::string>{"Unter/d.json (1)", "c.mp3 (1)"}));
  EXPECT_EQ(log(), std::vector<std::string>{"Trigger entfernt unter /X: 2"});
  // A missing folder is reported as an error, not as 0 files removed.
  r = post("/nc-rmtrigger", "path=weg");
  EXPECT_NE(r.body.find("<p>Ordner nicht lesbar: HTTP-Fehler: "), std::string::npos);
}

// ---------------------------------------------------------------------------
// Backup and restore

TEST_F(RcloneTest, BackupThenRestoreRoundTrips) {
  config::Config c = stored(site);
  // The backslash in the pattern has to be escaped in the JSON file and must come back unchanged.
  c.event_types = {{"Gottesdienste", "/GD", "^\\d", config::ViewMode::Year}};
  c.holidays = {{"Neujahr", "2024-01-01", true}, {"Eigener", "1.5.2024", false}};
  store(site, c);
  HttpResult r = post("/nc-backup", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, nextcloud_page_html("Einstellungen wurden in Nextcloud gesichert."));
  // Read from disk rather than through the site, so the backup is checked independently of the
  // restore. The date "1.5.2024" is still saved as written.
  const auto saved =
      config::settings_backup_from_json(read_file(root / "Korvendal" / "settings-backup.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->event_types, c.event_types);
  EXPECT_EQ(saved->holidays, c.holidays);
  // A second backup finds the folder and overwrites the file.
  ASSERT_EQ(post("/nc-backup", "").status, 200);

  // Change everything; the restore brings back only the two lists.
  config::Config changed = c;
  changed.event_types.clear();
  changed.holidays = {{"Anders", "2030-01-01", true}};
  changed.https_port = 9999;
  changed.cache.path = "/anders";
  store(site, changed);
  r = post("/nc-restore", "");
  EXPECT_EQ(r.body,
            nextcloud_page_html("Wiederhergestellt: 1 Veranstaltungstyp(en), 2 Feiertag(e)."));
  config::Config expected = changed;
  expected.event_types = c.event_types;
  // A restored date is stored as the day it names, like any date a change brings.
  expected.holidays = {{"Neujahr", "2024-01-01", true}, {"Eigener", "2024-05-01", false}};
  // Compares the whole configuration, so the changed port and cache path must survive the restore.
  EXPECT_EQ(stored(site), expected);
  EXPECT_EQ(log(), (std::vector<std::string>{"Einstellungen in Nextcloud gesichert",
                                             "Einstellungen in Nextcloud gesichert",
                                             "Einstellungen aus Nextcloud wiederhergestellt"}));
}

TEST_F(RcloneTest, RestoreRefusesMissingAndBrokenBackups) {
  // Compared again after three failed restores (no file, a missing field, a duplicate field), to
  // prove that none of them touched the stored settings.
  const std::string before = read_file(site.config_file());
  HttpResult r = post("/nc-restore", "");
  EXPECT_NE(r.body.find("<p>Wiederherstellung fehlgeschlagen: HTTP-Fehler: "), std::string::npos)
      << r.body;
  file("Korvendal/settings-backup.json", R"({"version":1,"saved_at":5,"event_types":[]})");
  r = post("/nc-restore", "");
  EXPECT_NE(r.body.find("<p>Wiederherstellung fehlgeschlagen: Parse-Fehler: missing field "
                        "`holidays`"),
            std::string::npos)
      << r.body;
  file("Korvendal/settings-backup.json",
       R"({"version":1,"version":1,"saved_at":5,"event_types":[],"holidays":[]})");
  r = post("/nc-restore", "");
  EXPECT_NE(r.body.find("Parse-Fehler: duplicate field `version`"), std::string::npos) << r.body;
  EXPECT_EQ(read_file(site.config_file()), before);
  // Failed restores leave no log entry.
  EXPECT_TRUE(log().empty());

  // Another version and empty lists: restored as they are.
  config::Config c = stored(site);
  // Without a stored holiday the last check would also pass if the restore did nothing.
  c.holidays = {{"A", "2024-01-01", true}};
  store(site, c);
  file("Korvendal/settings-backup.json",
       R"({"version":7,"saved_at":0,"event_types":[],"holidays":[]})");
  r = post("/nc-restore", "");
  EXPECT_EQ(r.body,
            nextcloud_page_html("Wiederhergestellt: 0 Veranstaltungstyp(en), 0 Feiertag(e)."));
  EXPECT_TRUE(stored(site).holidays.empty());
}

TEST_F(RcloneTest, WithoutAnAppPasswordNothingIsSent) {
  config::Config c = stored(site);
  // The server URL stays set, so it is the missing password alone that stops the requests.
  c.nextcloud.app_password.reset();
  store(site, c);
  for (const std::string target : {"/nc-backup", "/nc-restore"}) {
    const HttpResult r = post(target, "");
    EXPECT_EQ(r.body, nextcloud_page_html("Bitte zuerst Nextcloud verbinden (Login Flow)."));
  }
  const HttpResult r = post("/nc-mktrigger", "path=GD&ext=json");
  EXPECT_EQ(r.body, nextcloud_page_html("Bitte zuerst Nextcloud verbinden (Login Flow)."));
  // A backup would have created `Korvendal` and a trigger `GD`; this fixture starts with neither.
  EXPECT_FALSE(fs::exists(root / "Korvendal"));
  EXPECT_FALSE(fs::exists(root / "GD"));
}
