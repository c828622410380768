/*
 * Exercises the WebDAV calls for listing, reading, writing, deleting and creating folders against
 * two kinds of server. The fixture tests use a server over a real folder, so a test can plant
 * files there or look at the disk after a call. The fake tests script exact status codes and
 * bodies, or a connection cut halfway, and then read back the requests that arrived. All calls
 * take the client, the user, the password and a path relative to that user's files, and return
 * either a value or a NextcloudError whose kind, status or German text is checked.
 */
#include "nextcloud/webdav.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "fixture.hpp"

namespace korvendal::nextcloud {
namespace {

using namespace std::chrono_literals;
using fakes::FakeResponse;
using testing::kPassword;
using testing::kUser;
using testing::write_file;

// Each test gets a fresh folder tree, server and client, so a test may create or delete files
// without affecting the next one.
class WebdavRclone : public ::testing::Test {
 protected:
  // The tree is written before the server starts, and the client is built last from the started
  // server's address. The extra slash on that address is deliberate: the error text checked
  // further down contains only one slash before `remote.php`, so the client has to cope with a
  // trailing one.
  void SetUp() override {
    const auto r = served_.root();
    write_file(r / "Gottesdienste/2024-03-10 Abend/Abend.json");
    write_file(r / "Gottesdienste/2024-03-10 Abend/Predigt.mp3", "mp3-daten");
    write_file(r / "Gottesdienste/Grüße 100%/Lied.ogg", std::string(4096, 'o'));
    write_file(r / "Gottesdienste/liesmich.txt", "hallo");
    served_.start();
    client_ = std::move(*client_new(served_.base_url() + "/", 3));
  }

  // Declared before the client, so it is destroyed after it and the server outlives the client
  // that talks to it.
  testing::Served served_;
  std::unique_ptr<NcClient> client_;
};

// Reduces a listing to name and folder flag, which compare directly with a literal; hrefs, sizes
// and dates are checked separately where they matter.
std::vector<std::pair<std::string, bool>> names(const std::vector<DavEntry>& entries) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& e : entries) out.emplace_back(e.name, e.is_collection);
  return out;
}

TEST_F(WebdavRclone, PropfindListsTheFolderItselfFirstThenItsChildren) {
  auto entries = propfind(*client_, kUser, kPassword, "/Gottesdienste");
  ASSERT_TRUE(entries) << entries.error().to_string();
  auto got = names(*entries);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (std::pair<std::string, bool>{"Gottesdienste", true}));
  // The order of the children is left open, so they are sorted before comparing. The first element
  // stays out of the sort because the folder itself has to come first.
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"Gottesdienste", true},
                                                            {"2024-03-10 Abend", true},
                                                            {"Grüße 100%", true},
                                                            {"liesmich.txt", false}}));
  for (const auto& e : *entries) {
    // With its trailing slash the prefix also fits the folder's own href, so the check holds for
    // the folder as well as for its children.
    EXPECT_TRUE(e.href.starts_with("/remote.php/dav/files/anna/Gottesdienste/")) << e.href;
    EXPECT_TRUE(e.last_modified.has_value());
  }
  const auto file = std::ranges::find(*entries, "liesmich.txt", &DavEntry::name);
  // "hallo" is five bytes long.
  EXPECT_EQ(file->size, 5u);
}

TEST_F(WebdavRclone, PropfindOfTheRootNamesTheUser) {
  // An empty path and a lone slash both mean the user's top folder. Two entries are expected
  // although the tree is deeper: the folder itself, named after the user, and its one direct
  // child.
  for (const char* path : {"", "/"}) {
    auto entries = propfind(*client_, kUser, kPassword, path);
    ASSERT_TRUE(entries) << entries.error().to_string();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "anna");
    EXPECT_EQ((*entries)[1].name, "Gottesdienste");
  }
}

TEST_F(WebdavRclone, PropfindOfNamesWithUmlautsAndPercent) {
  // The path is passed as plain text without a leading slash, and the names come back decoded. The
  // literal percent sign is the hard case, because it must be escaped on the way out and must not
  // be taken for the start of an escape.
  auto entries = propfind(*client_, kUser, kPassword, "Gottesdienste/Grüße 100%");
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_EQ(names(*entries),
            (std::vector<std::pair<std::string, bool>>{{"Grüße 100%", true}, {"Lied.ogg", false}}));
  EXPECT_EQ((*entries)[1].size, 4096u);
}

TEST_F(WebdavRclone, PropfindFailuresAreHttpErrors) {
  auto missing = propfind(*client_, kUser, kPassword, "Nicht da");
  ASSERT_FALSE(missing);
  // The message carries the full request address in escaped form, so the space in "Nicht da"
  // appears as %20.
  EXPECT_EQ(missing.error().to_string(),
            "HTTP-Fehler: Anfrage abgelehnt (Status 404: nicht gefunden) bei " +
                served_.base_url() + "/remote.php/dav/files/anna/Nicht%20da");
  // The folder exists, so only the wrong password can cause this failure.
  auto denied = propfind(*client_, kUser, "falsch", "Gottesdienste");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().http.status, 401);
}

TEST_F(WebdavRclone, PutGetDeleteAndMakeFolder) {
  ASSERT_TRUE(make_folder(*client_, kUser, kPassword, "Korvendal"));
  EXPECT_TRUE(make_folder(*client_, kUser, kPassword, "Korvendal"));  // exists: still fine
  const std::string body = "{\n  \"version\": 1\n}";
  // The path is written without a leading slash here and read back with one below; both must reach
  // the same file.
  ASSERT_TRUE(put_file(*client_, kUser, kPassword, "Korvendal/settings-backup.json", body));
  auto got = get_file(*client_, kUser, kPassword, "/Korvendal/settings-backup.json");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, body);
  ASSERT_TRUE(put_file(*client_, kUser, kPassword, "Korvendal/leer.txt", ""));
  // Looks at the server's disk and not at a reply, which proves that an empty body still creates
  // the file.
  EXPECT_EQ(std::filesystem::file_size(served_.root() / "Korvendal/leer.txt"), 0u);

  ASSERT_TRUE(delete_file(*client_, kUser, kPassword, "Korvendal/settings-backup.json"));
  EXPECT_FALSE(std::filesystem::exists(served_.root() / "Korvendal/settings-backup.json"));
  // Deleting a file that is already gone counts as success, so a delete can be repeated. Reading
  // the same file is still an error with status 404.
  EXPECT_TRUE(delete_file(*client_, kUser, kPassword, "Korvendal/settings-backup.json"));
  auto gone = get_file(*client_, kUser, kPassword, "Korvendal/settings-backup.json");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().http.status, 404);
}

TEST_F(WebdavRclone, DownloadStreamsIntoAFileDescriptor) {
  // Three MiB plus 17 bytes, so the size is no multiple of a usual buffer size and the last piece
  // is a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats only every 251 bytes, a prime, so blocks that are lost, doubled or swapped
  // at power-of-two offsets change the content. It starts 0, 31, 62 and wraps at i = 9, where 279
  // % 251 gives 28.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  write_file(served_.root() / "Gottesdienste/gross.mp3", big);
  testing::TempDir out;
  const auto target = out.path() / "gross.mp3";
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The caller opens the descriptor and closes it again, before the assertion, so it is closed
  // even if the download failed. The returned value is the number of bytes written.
  auto n = get_to_fd(*client_, kUser, kPassword, "Gottesdienste/gross.mp3", fd);
  ::close(fd);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, big.size());
  std::ifstream in(target, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), {});
  // Compared as a plain truth value so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(back == big);
}

TEST_F(WebdavRclone, DownloadOpensItsTargetOnlyForAGoodStatus) {
  // Counts how often the sink is told to begin. It must stay 0 for a 404, because a real sink
  // would open or truncate its target at that point and a failed download would destroy an
  // existing file.
  int begun = 0;
  DownloadSink sink;
  sink.on_begin = [&]() -> std::expected<void, NextcloudError> {
    ++begun;
    return {};
  };
  sink.on_data = [](std::string_view) -> std::expected<void, NextcloudError> { return {}; };
  auto missing = get_streamed(*client_, kUser, kPassword, "fehlt.mp3", sink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().http.status, 404);
  EXPECT_EQ(begun, 0);

  // Now the status is good but the sink itself refuses. Its error has to come out of the download
  // unchanged, as an I/O error and not an HTTP one.
  sink.on_begin = []() -> std::expected<void, NextcloudError> {
    return std::unexpected(NextcloudError::from_os_error(EISDIR));
  };
  auto refused = get_streamed(*client_, kUser, kPassword, "Gottesdienste/liesmich.txt", sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "E/A-Fehler: ist ein Ordner");
}

TEST(WebdavTls, TheServerCertificateIsVerified) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "root/Ordner");
  auto tls = fakes::make_test_certificate(dir.path().string());
  ASSERT_TRUE(tls) << tls.error();
  auto server = fakes::RcloneWebdav::start((dir.path() / "root").string(), kUser, kPassword, *tls);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE((*server)->base_url().starts_with("https://"));

  // With the test certificate as its CA file the client accepts the server, which shows that the
  // refusal below comes from trust and not from a broken TLS setup. The two entries are the top
  // folder and "Ordner".
  ClientOptions trusted;
  trusted.ca_file = tls->cert_file;
  auto good = std::move(*client_new((*server)->base_url(), 1, trusted));
  auto entries = propfind(*good, kUser, kPassword, "");
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_EQ(entries->size(), 2u);

  // The system store does not know the self-signed certificate: a connect failure, retried.
  ClientOptions system_store;
  std::vector<std::chrono::milliseconds> pauses;
  // Records the waits without sleeping, so the retries cost no time. The four pauses expected
  // below are the ones between repeated tries.
  system_store.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  auto strict = std::move(*client_new((*server)->base_url(), 1, system_store));
  auto refused = propfind(*strict, kUser, kPassword, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http.kind, HttpError::Kind::Request);
  EXPECT_EQ(refused.error().http.failure, http::Failure::Certificate);
  EXPECT_EQ(pauses.size(), 4u);
}

TEST(WebdavFake, WriteFailureIsIo) {
  fakes::FakeNextcloud fake;
  fake.on("GET", "*", [](const fakes::FakeRequest&) {
    return FakeResponse::with_status(200, std::string(100000, 'x'));
  });
  auto client = std::move(*client_new(fake.base_url(), 1));
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  ::close(pipefd[0]);  // writing into a pipe without reader fails (EPIPE; SIGPIPE ignored below)
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE has to be ignored before this call, since its default action would kill the whole test
  // process at the first write. With it ignored, the write returns EPIPE, which must come out as
  // an I/O error although the server answered 200.
  auto r = get_to_fd(*client, kUser, kPassword, "a.mp3", pipefd[1]);
  ::close(pipefd[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NextcloudError::Kind::Io);
  EXPECT_EQ(r.error().os_error, EPIPE);
}

TEST(WebdavFake, StatusRulesOfTheRequests) {
  fakes::FakeNextcloud fake;
  auto client = std::move(*client_new(fake.base_url(), 3));
  const std::string dav = "/remote.php/dav/files/anna/";
  // The same class of status means different things per method: 404 on DELETE and 405 on MKCOL say
  // that the wanted state already exists and pass as success, while 403, 409 and 423 remain
  // errors.
  fake.script("DELETE", dav + "weg.txt", {FakeResponse::with_status(404)});
  fake.script("DELETE", dav + "gesperrt.txt", {FakeResponse::with_status(403)});
  fake.script("MKCOL", dav + "Korvendal", {FakeResponse::with_status(405)});
  fake.script("MKCOL", dav + "Konflikt", {FakeResponse::with_status(409)});
  fake.script("PUT", dav + "leer.txt", {FakeResponse::with_status(201)});
  fake.script("PUT", dav + "gesperrt.txt", {FakeResponse::with_status(423)});

  EXPECT_TRUE(delete_file(*client, kUser, kPassword, "weg.txt"));
  auto forbidden = delete_file(*client, kUser, kPassword, "gesperrt.txt");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().to_string(),
            "HTTP-Fehler: Anfrage abgelehnt (Status 403: Zugriff verweigert) bei " +
                fake.base_url() + dav + "gesperrt.txt");
  EXPECT_TRUE(make_folder(*client, kUser, kPassword, "Korvendal"));
  EXPECT_EQ(make_folder(*client, kUser, kPassword, "Konflikt").error().http.status, 409);
  EXPECT_TRUE(put_file(*client, kUser, kPassword, "leer.txt", ""));
  EXPECT_EQ(put_file(*client, kUser, kPassword, "gesperrt.txt", "x").error().http.status, 423);

  // Kept in a variable because the iterator found next points into it.
  const auto reqs = fake.requests();
  const auto put = std::ranges::find(reqs, dav + "leer.txt", &fakes::FakeRequest::path);
  ASSERT_NE(put, reqs.end());
  EXPECT_EQ(put->method, "PUT");
  EXPECT_EQ(put->body, "");
  // An empty upload must still announce its length as 0 and, as checked next, carries no content
  // type.
  EXPECT_EQ(put->header("content-length"), "0");
  EXPECT_FALSE(put->header("content-type"));
  EXPECT_EQ(put->basic_auth(), (std::pair<std::string, std::string>{kUser, kPassword}));
}

TEST(WebdavFake, PutSendsTheBodyOnEveryTry) {
  fakes::FakeNextcloud fake;
  ClientOptions o;
  o.sleep = [](std::chrono::milliseconds) {};
  auto client = std::move(*client_new(fake.base_url(), 1, o));
  // The first answer is a 503, which is retried, and the second a 204, which is success. Both
  // recorded requests must hold the full body; one that was used up by the first try would arrive
  // empty the second time.
  fake.script("PUT", "/remote.php/dav/files/anna/b.json",
              {FakeResponse::with_status(503), FakeResponse::with_status(204)});
  ASSERT_TRUE(put_file(*client, kUser, kPassword, "b.json", "{\"a\":1}"));
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[1].body, "{\"a\":1}");
}

TEST(WebdavFake, PropfindRetriesThenParses) {
  fakes::FakeNextcloud fake;
  ClientOptions o;
  std::vector<std::chrono::milliseconds> pauses;
  o.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  auto client = std::move(*client_new(fake.base_url(), 1, o));
  // The first entry has neither size nor date, as is allowed for a folder. The second has an
  // escaped href, from which the name "a b.mp3" is derived.
  const std::string body = fakes::fake_multistatus(
      {{"/remote.php/dav/files/anna/E/", true, std::nullopt, std::nullopt},
       {"/remote.php/dav/files/anna/E/a%20b.mp3", false, 12, "Tue, 15 Dec 2026 10:00:00 GMT"}});
  fake.script("PROPFIND", "/remote.php/dav/files/anna/E",
              {FakeResponse::with_status(503), FakeResponse::with_status(503),
               FakeResponse::with_status(207, body)});
  auto entries = propfind(*client, kUser, kPassword, "E");
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].name, "a b.mp3");
  // Two failed tries give two pauses, the second twice as long as the first.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
  // Index 2 is the third try, the one that succeeded, so the header is shown to be sent on retries
  // too.
  EXPECT_EQ(fake.requests()[2].header("depth"), "1");
}

TEST(WebdavFake, PropfindFaultsAreParseOrBodyErrors) {
  fakes::FakeNextcloud fake;
  auto client = std::move(*client_new(fake.base_url(), 1));
  const std::string dav = "/remote.php/dav/files/anna/";
  fake.script("PROPFIND", dav + "kaputt",
              {FakeResponse::with_status(207, "<d:multistatus><d:response></d:href>")});
  fake.script("PROPFIND", dav + "leer", {FakeResponse::with_status(207, "")});
  // A valid body, sent only up to its middle. The failure has to be reported as a broken transfer
  // of kind Body, and not as a parse error in the half that did arrive.
  const std::string body = fakes::fake_multistatus({{dav + "x/", true, {}, {}}});
  fake.script("PROPFIND", dav + "abgerissen", {FakeResponse::cut(207, body, body.size() / 2)});

  auto broken = propfind(*client, kUser, kPassword, "kaputt");
  ASSERT_FALSE(broken);
  // The two opening tags take 15 and 12 characters, the `</` columns 28 and 29, so the wrong name
  // starts at column 30.
  EXPECT_EQ(broken.error().to_string(), "Parse-Fehler: mismatched tag at line 1 column 30");
  // An empty body with status 207 is a parse error and not an empty listing.
  auto empty = propfind(*client, kUser, kPassword, "leer");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, NextcloudError::Kind::Parse);
  auto cut = propfind(*client, kUser, kPassword, "abgerissen");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, NextcloudError::Kind::Http);
  EXPECT_EQ(cut.error().http.kind, HttpError::Kind::Body);
}

}  // namespace
}  // namespace korvendal::nextcloud
