// The site's pure parts: text helpers, Basic authentication rules, the delay
// schedule, the credential cache, the origin check, form records, page builders,
// the storage block and the firewall steps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "daemon/services_real.hpp"
#include "daemon/site_link.hpp"
#include "httpd/auth.hpp"
#include "httpd/firewall.hpp"
#include "httpd/forms.hpp"
#include "httpd/pages.hpp"
#include "httpd/router.hpp"
#include "httpd/text.hpp"
#include "site_harness.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace korvendal::httpd;
using korvendal::httpd::read_form;
using korvendal::httpd::test::base64;
using korvendal::httpd::test::cheap_hash;
using korvendal::httpd::test::read_file;
using korvendal::httpd::test::write_file;

namespace {

using korvendal::testing::TempDir;

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

TEST(HttpdText, HtmlEscapeEscapesAmpersandFirstAndKeepsSingleQuote) {
  EXPECT_EQ(html_escape("a & b < c > d \" e ' f"), "a &amp; b &lt; c &gt; d &quot; e ' f");
  // Text that already looks escaped is escaped once more, so a caller must pass raw text and do it
  // once. Since the single quote stays as it is, attribute values built from the result need
  // double quotes around them.
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(html_escape("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;");
  EXPECT_EQ(html_escape(""), "");
}

TEST(HttpdText, UrlEncodeKeepsOnlyTheUnreservedSetAndSlash) {
  // Encoding works on UTF-8 bytes, so "Ä" gives two escapes. The tilde is escaped too, although
  // RFC 3986 counts it as unreserved, and the hex digits are upper case.
  EXPECT_EQ(url_encode("Gottesdienste/2024 Ä~x"), "Gottesdienste/2024%20%C3%84%7Ex");
  EXPECT_EQ(url_encode("ä"), "%C3%A4");
  EXPECT_EQ(url_encode("a-b.c_d/E9"), "a-b.c_d/E9");
  EXPECT_EQ(url_encode("?&=+#%"), "%3F%26%3D%2B%23%25");
}

TEST(HttpdText, Base64NeedsCanonicalPadding) {
  EXPECT_EQ(base64_decode("dXNlcjpwdw=="), "user:pw");
  // Three bytes fill four characters exactly, so here no padding is expected.
  EXPECT_EQ(base64_decode("OnB3"), ":pw");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("dXNlcjpwdw"), std::nullopt);    // padding left out
  EXPECT_EQ(base64_decode("dXNlcjpwdw="), std::nullopt);   // padding short
  // Two characters carry 12 bits for one byte of 8, which leaves 4 over. "w" is 48, or 110000, and
  // leaves zeros; "x" is 49, or 110001, and leaves a one, so this second spelling of the same byte
  // is refused.
  EXPECT_EQ(base64_decode("dXNlcjpwdx=="), std::nullopt);  // trailing bits not zero
  EXPECT_EQ(base64_decode("dXNl cjpw"), std::nullopt);
  EXPECT_EQ(base64_decode("dX=lcjpw"), std::nullopt);
  EXPECT_EQ(base64_decode("dXNl-_pw"), std::nullopt);  // URL alphabet
}

TEST(HttpdText, FormatUtcUsesCivilDates) {
  EXPECT_EQ(format_utc(0), "1970-01-01 00:00:00");
  EXPECT_EQ(format_utc(1700000000), "2023-11-14 22:13:20");
  // 2000 is a leap year because it is divisible by 400, while 2100, used further down, is not.
  EXPECT_EQ(format_utc(951782400), "2000-02-29 00:00:00");
  // This is 86399 seconds after the line above, the last second of the same day.
  EXPECT_EQ(format_utc(951868799), "2000-02-29 23:59:59");
  EXPECT_EQ(format_utc(4102444800), "2100-01-01 00:00:00");
}

// ---------------------------------------------------------------------------
// Basic authentication

class HttpdBasicAuth : public ::testing::Test {
 protected:
  // The hash is made once for the suite and the tests only read it, so hashing is not repeated for
  // each of them. The suite owns the string through the raw pointer until TearDownTestSuite frees
  // it.
  static void SetUpTestSuite() { hash_ = new std::string(cheap_hash("geheim:mit:doppelpunkt")); }
  static void TearDownTestSuite() { delete hash_; }
  static std::string* hash_;
};
// A static member needs this definition outside the class. It stays null until SetUpTestSuite has
// run.
std::string* HttpdBasicAuth::hash_ = nullptr;

// The decoded text is split at its first colon. The part before it is not compared with anything,
// and the rest, further colons included, is the password. Extra blanks after the scheme word or at
// the end of the header do no harm.
TEST_F(HttpdBasicAuth, AcceptsAnyUserNameAndColonsInThePassword) {
  const std::string pw = "geheim:mit:doppelpunkt";
  EXPECT_TRUE(verify_basic_auth("Basic " + base64("admin:" + pw), *hash_));
  EXPECT_TRUE(verify_basic_auth("Basic " + base64(":" + pw), *hash_));
  EXPECT_TRUE(verify_basic_auth("Basic " + base64("irgendwer:" + pw) + "  ", *hash_));
  EXPECT_TRUE(verify_basic_auth("Basic   " + base64("x:" + pw), *hash_));
}

TEST_F(HttpdBasicAuth, RefusesMalformedHeaders) {
  const std::string pw = "geheim:mit:doppelpunkt";
  const std::string good = base64("admin:" + pw);
  EXPECT_FALSE(verify_basic_auth(std::nullopt, *hash_));
  EXPECT_FALSE(verify_basic_auth("", *hash_));
  EXPECT_FALSE(verify_basic_auth("Basic", *hash_));
  // The scheme word is compared with its exact case and must be followed by a blank.
  EXPECT_FALSE(verify_basic_auth("basic " + good, *hash_));
  EXPECT_FALSE(verify_basic_auth("BASIC " + good, *hash_));
  EXPECT_FALSE(verify_basic_auth("Basic" + good, *hash_));
  EXPECT_FALSE(verify_basic_auth("Bearer " + good, *hash_));
  std::string unpadded = good;
  while (unpadded.back() == '=') unpadded.pop_back();
  // The encoded text is 28 bytes long, one more than a multiple of three, so it ends in "==". A
  // changed password could make the length fit exactly, and then the next check would test the
  // valid header; this assertion would catch that.
  ASSERT_NE(unpadded, good);
  EXPECT_FALSE(verify_basic_auth("Basic " + unpadded, *hash_));
  EXPECT_FALSE(verify_basic_auth("Basic " + base64(pw), *hash_));  // no ":" at all
  EXPECT_FALSE(verify_basic_auth("Basic " + base64("admin:falsch"), *hash_));
  // A blank inside the encoding belongs to the password, unlike a blank behind the header text,
  // which is dropped.
  EXPECT_FALSE(verify_basic_auth("Basic " + base64("admin:" + pw + " "), *hash_));
}

TEST_F(HttpdBasicAuth, BadStoredHashNeverMatches) {
  // A stored text that is not a password hash refuses the login as a plain false, so the caller
  // has no separate error to handle.
  EXPECT_FALSE(verify_basic_auth("Basic " + base64("a:b"), "kein-hash"));
  EXPECT_FALSE(verify_basic_auth("Basic " + base64("a:"), ""));
}

TEST_F(HttpdBasicAuth, InvalidUtf8BecomesReplacementCharacter) {
  // These three bytes are U+FFFD in UTF-8. The password byte FF is not valid UTF-8 and is replaced
  // by that character before the check, so it matches this hash.
  const std::string h = cheap_hash("\xEF\xBF\xBD");
  EXPECT_TRUE(verify_basic_auth("Basic " + base64(std::string("u:\xFF")), h));
}

TEST(HttpdAuthorization, BytesOutsideVisibleAsciiMakeTheHeaderAbsent) {
  Request r;
  // A tab is the one control character shown to be accepted. DEL and bytes above it make the
  // header count as absent, just as if the client had sent none.
  r.headers = {{"Authorization", "Basic abc\tdef"}};
  EXPECT_TRUE(usable_authorization(r).has_value());
  r.headers = {{"Authorization", "Basic abc\x7f"}};
  EXPECT_FALSE(usable_authorization(r).has_value());
  r.headers = {{"Authorization", "Basic \xC3\xA4"}};
  EXPECT_FALSE(usable_authorization(r).has_value());
  // The header name is found whatever its case, and the value is returned unchanged.
  r.headers = {{"authorization", "Basic x"}};
  EXPECT_EQ(usable_authorization(r), "Basic x");
}

TEST(HttpdLoginDelay, DoublesFrom250MsAndStopsAt5s) {
  using std::chrono::milliseconds;
  const milliseconds unit(250), cap(5000);
  // The delay is the unit times 2^n, held at the cap: 250 * 2^4 is 4000, and 250 * 2^5 would be
  // 8000 and becomes 5000.
  const std::vector<long> expected = {250, 500, 1000, 2000, 4000, 5000, 5000};
  for (std::uint32_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(failed_login_delay_for(n, unit, cap).count(), expected[n]) << n;
  }
  EXPECT_EQ(failed_login_delay_for(20, unit, cap).count(), 5000);
  // The largest possible count must still give the cap; doubling that many times without a limit
  // on the exponent would overflow.
  EXPECT_EQ(failed_login_delay_for(4294967295u, unit, cap).count(), 5000);
  // Without a cap the exponent stops at 20.
  EXPECT_EQ(failed_login_delay_for(1000, milliseconds(1), milliseconds::max()).count(), 1 << 20);
}

TEST(HttpdLoginDelay, FailuresBelongToTheirAddress) {
  // The gate keeps a failure count and a waiting line for each address. enter() returns nothing
  // when the turn is free and taken at once, or else a ticket that cancel() accepts later. leave()
  // ends a turn and hands it to the next in line, and its flag says whether the login succeeded.
  LoginGate gate;
  // Records each wake-up as "name:turn" / "name:off".
  std::vector<std::string> woken;
  auto wake = [&woken](std::string name) -> LoginGate::Wake {
    // The name is copied into the callback because the gate calls it long after this helper has
    // returned, while the list is shared by reference.
    return [&woken, name](bool turn) { woken.push_back(name + (turn ? ":turn" : ":off")); };
  };
  // Returns the number of failures before this one, so the first gives 0, which is the n that
  // failed_login_delay_for maps to its shortest delay.
  EXPECT_EQ(gate.count_failure("10.0.0.1"), 0u);
  EXPECT_EQ(gate.count_failure("10.0.0.1"), 1u);
  EXPECT_EQ(gate.enter("10.0.0.1", wake("a")), std::nullopt);      // free: taken at once
  EXPECT_EQ(gate.enter("10.0.0.2", wake("other")), std::nullopt);  // others are not held up
  // One check of an address at a time: the next ones wait in line, in arrival order.
  const auto b = gate.enter("10.0.0.1", wake("b"));
  const auto c = gate.enter("10.0.0.1", wake("c"));
  const auto d = gate.enter("10.0.0.1", wake("d"));
  // Tickets are needed below to call off a wait, so going on without them would dereference empty
  // optionals.
  ASSERT_TRUE(b && c && d);
  EXPECT_EQ(gate.waiting("10.0.0.1"), 3u);
  EXPECT_TRUE(woken.empty());   // a turn taken at once needs no wake-up
  gate.cancel("10.0.0.1", *c);  // its connection was closed: it leaves the line
  // Counting does not depend on who holds the turn: a is still inside here.
  EXPECT_EQ(gate.count_failure("10.0.0.1"), 2u);
  gate.leave("10.0.0.1", false);  // the turn passes straight to b
  // The wake-up has already happened when leave() returns, and c was skipped because it had left
  // the line.
  EXPECT_EQ(woken.back(), "b:turn");
  // A late cancel must not take the turn away from b or wake it a second time. The full list
  // checked below holds no "b:off".
  gate.cancel("10.0.0.1", *b);  // b holds the turn now: nothing to call off
  gate.leave("10.0.0.2", false);
  // Leaving with false does not add a failure and does not clear the count, so the three from
  // count_failure remain.
  EXPECT_EQ(gate.failures("10.0.0.1"), 3u);
  EXPECT_EQ(gate.failures("10.0.0.2"), 0u);
  // A success clears only its own address, and still hands the turn on.
  EXPECT_EQ(gate.count_failure("10.0.0.2"), 0u);
  gate.leave("10.0.0.1", true);
  // The cancelled c was told first, with false, so a waiter is told either way that its wait is
  // over.
  EXPECT_EQ(woken, (std::vector<std::string>{"c:off", "b:turn", "d:turn"}));
  EXPECT_EQ(gate.failures("10.0.0.1"), 0u);
  EXPECT_EQ(gate.waiting("10.0.0.1"), 0u);
  // Now d gives back its turn. With nobody left in line the address becomes free, so the next
  // enter() succeeds at once.
  gate.leave("10.0.0.1", false);
  EXPECT_EQ(gate.enter("10.0.0.1", wake("e")), std::nullopt);  // free again
  gate.leave("10.0.0.1", true);
  // The failure counted for this address before the other one's success is still there. clear()
  // then removes it without a turn being taken.
  EXPECT_EQ(gate.failures("10.0.0.2"), 1u);
  gate.clear("10.0.0.2");
  EXPECT_EQ(gate.failures("10.0.0.2"), 0u);
}

TEST(HttpdCredentialCache, RemembersForTheTtlPerHashAndHeader) {
  // The cache reads its time through the callback. Test and callback share this time point, so the
  // test can move the clock forward without sleeping.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  CredentialCache cache(std::chrono::seconds(300), [now] { return *now; });
  EXPECT_FALSE(cache.contains("hash", "Basic a"));
  cache.insert("hash", "Basic a");
  EXPECT_TRUE(cache.contains("hash", "Basic a"));
  EXPECT_FALSE(cache.contains("hash", "Basic b"));
  EXPECT_FALSE(cache.contains("other-hash", "Basic a"));  // a new password drops old logins
  // The length prefix keeps ("ab", "c") apart from ("a", "bc").
  cache.insert("ab", "c");
  EXPECT_FALSE(cache.contains("a", "bc"));
  *now += std::chrono::seconds(299);
  // An entry is valid for less than the full 300 seconds: it is still found after 299 and gone at
  // exactly 300.
  EXPECT_TRUE(cache.contains("hash", "Basic a"));
  *now += std::chrono::seconds(1);
  EXPECT_FALSE(cache.contains("hash", "Basic a"));
}

TEST(HttpdCredentialCache, StaysBounded) {
  // The real clock is enough here, since the entries are far younger than their 300 seconds. What
  // disappears does so because of the number of entries, with the newest kept and the oldest
  // dropped.
  CredentialCache cache(std::chrono::seconds(300), [] { return std::chrono::steady_clock::now(); });
  for (int i = 0; i < 5000; ++i) cache.insert("h", "Basic " + std::to_string(i));
  EXPECT_TRUE(cache.contains("h", "Basic 4999"));
  EXPECT_FALSE(cache.contains("h", "Basic 0"));
}

// ---------------------------------------------------------------------------
// Requests

TEST(HttpdCrossSite, ForeignOriginsAndCrossSiteFetchesAreRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool cross;
  };
  const std::vector<Case> cases = {
      {{{"Host", "kiosk:8443"}}, false},
      {{{"Host", "kiosk:8443"}, {"Origin", "https://kiosk:8443"}}, false},
      {{{"Host", "Kiosk:8443"}, {"Origin", "https://kiosk:8443"}}, false},
      {{{"Host", "kiosk"}, {"Origin", "https://kiosk:443"}}, false},
      {{{"Host", "kiosk:8443"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Host", "kiosk:8443"}, {"Origin", "https://evil:8443"}}, true},
      {{{"Host", "kiosk:8443"}, {"Origin", "https://kiosk:9000"}}, true},
      {{{"Host", "kiosk:8443"}, {"Origin", "http://kiosk:8443"}}, true},
      {{{"Host", "kiosk:8443"}, {"Origin", "null"}}, true},
      {{{"Origin", "https://kiosk:8443"}}, true},
      {{{"Host", "kiosk:8443"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Host", "kiosk:8443"}, {"Origin", "https://kiosk:8443"}, {"Sec-Fetch-Site", "cross-site"}},
       true},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "POST";
    r.headers = c.headers;
    EXPECT_EQ(is_cross_site_post(r), c.cross) << testing::PrintToString(c.headers);
  }
}

TEST(HttpdRequestParts, PathAndQuery) {
  Request r;
  // Neither part is percent-decoded here: "a%20b" comes back as sent, and decoding is left to the
  // form reader.
  r.target = "/files?root=cache&path=a%20b";
  EXPECT_EQ(r.path(), "/files");
  EXPECT_EQ(r.query(), "root=cache&path=a%20b");
  r.target = "/et-edit";
  // No question mark means no query at all, while a bare one at the end gives an empty query.
  EXPECT_EQ(r.query(), std::nullopt);
  r.target = "/x?";
  EXPECT_EQ(r.query(), "");
}

TEST(HttpdFormContentType, EssenceIsCompared) {
  Request r;
  // A request without a content type is not taken for a form.
  EXPECT_FALSE(is_form_content_type(r));
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_TRUE(is_form_content_type(r));
  // Letter case is ignored, and parameters after the semicolon do not count.
  r.headers = {{"content-type", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"}};
  EXPECT_TRUE(is_form_content_type(r));
  r.headers = {{"Content-Type", "multipart/form-data; boundary=x"}};
  EXPECT_FALSE(is_form_content_type(r));
  r.headers = {{"Content-Type", "text/plain"}};
  EXPECT_FALSE(is_form_content_type(r));
}

TEST(HttpdForms, SettingsFormReadsOptionalFields) {
  auto empty = read_form<SettingsForm>("");
  ASSERT_TRUE(empty);
  // With no fields sent, the record equals a default one, so an empty form is valid and carries no
  // settings.
  EXPECT_EQ(*empty, SettingsForm{});

  // Fields sent without a value arrive as present, empty strings. That keeps "cleared by the user"
  // apart from "not sent", as concurrency below shows. The button's own "submit" pair is ignored.
  auto f = read_form<SettingsForm>(
      "https_port=8444&autoradio=&cache_path=&cache_upper_gib=1.5&ha_kiosk=off&submit=Speichern");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->https_port, 8444);
  EXPECT_EQ(f->autoradio, "");
  EXPECT_EQ(f->cache_path, "");
  EXPECT_EQ(f->cache_upper_gib, 1.5);
  EXPECT_EQ(f->ha_kiosk, "off");
  EXPECT_EQ(f->concurrency, std::nullopt);

  struct Case {
    std::string body, error;
  };
  const std::vector<Case> bad = {
      {"https_port=", "https_port: cannot parse integer from empty string"},
      {"concurrency=300", "concurrency: number too large to fit in target type"},
      {"cache_upper_gib=1,5", "cache_upper_gib: invalid float literal"},
      {"autoradio=on&autoradio=on", "duplicate field `autoradio`"},
  };
  for (const auto& c : bad) {
    auto r = read_form<SettingsForm>(c.body);
    // The error may only be asked for when reading failed, so a success has to end the test here.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(HttpdForms, RequiredAndDefaultedFields) {
  EXPECT_EQ(read_form<SetupForm>("password=a+b%21")->password, "a b!");
  EXPECT_EQ(read_form<SetupForm>("").error(), "missing field `password`");
  EXPECT_EQ(read_form<HolidayForm>("date=2024-01-01").error(), "missing field `name`");
  EXPECT_EQ(read_form<HolidayForm>("").error(), "missing field `name`");
  EXPECT_EQ(read_form<HolidayForm>("name=a&name=b").error(), "duplicate field `name`");
  // Only the name is required; the other three members fall back to empty strings.
  EXPECT_EQ(*read_form<EventTypeForm>("name=x"), (EventTypeForm{"x", "", "", ""}));
  EXPECT_EQ(read_form<TriggerForm>("path=a").error(), "missing field `ext`");
  EXPECT_EQ(read_form<PathForm>("").error(), "missing field `path`");
  // Both members have defaults, so this query cannot fail for lack of a field.
  EXPECT_EQ(*read_form<FilesQuery>(""), (FilesQuery{"", ""}));
  EXPECT_EQ(read_form<PollForm>("token=t").error(), "missing field `endpoint`");
}

// ---------------------------------------------------------------------------
// Pages

TEST(HttpdPages, FrameAndMessagePageAreExact) {
  // The whole page is compared, so a change to the shared frame or its styles shows up here. The
  // message is escaped by the page builder and must be passed as raw text.
  EXPECT_EQ(message_page_html("Gespeichert <ok>."),
            "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><meta "
            "name=\"viewport\" content=\"width=device-width, "
            "initial-scale=1\"><title>Korvendal</title></head><body "
            "style=\"font-family:sans-serif;background:#15181d;color:#e6e6e6;padding:2rem;"
            "overflow-wrap:anywhere\"><p>"
            "Gespeichert &lt;ok&gt;.</p><p><a style=\"color:#7fa6ff\" href=\"/\">Zurück zum "
            "Status</a></p></body></html>");
  EXPECT_EQ(page_title("Status"), "Korvendal – Status");
}

TEST(HttpdPages, FirstRunPage) {
  const std::string page = first_run_page_html();
  EXPECT_NE(page.find("<title>Korvendal – Einrichtung</title>"), std::string::npos);
  EXPECT_NE(page.find("<body style=\"font-family:sans-serif;background:#15181d;color:#e6e6e6;"
                      "padding:2rem;overflow-wrap:anywhere\"><h1>Erster Aufruf – HTTPS-Passwort "
                      "festlegen</h1><form "
                      "method=\"post\" action=\"/setup\"><p><input type=\"password\" "
                      "name=\"password\" placeholder=\"Neues Passwort\" required "
                      "style=\"padding:.5rem;font-size:1rem\"></p><p><button type=\"submit\" "
                      "style=\"padding:.5rem 1rem;font-size:1rem\">Festlegen</button></p></form>"
                      "</body></html>"),
            std::string::npos);
}

TEST(HttpdPages, LogLinesByLevel) {
  // The message is escaped and the time is printed through the same UTC format as above. Each
  // level has its own colour.
  EXPECT_EQ(log_line_html({1700000000, LogLevel::Warn, "a <b> & c"}),
            "<li><span style=\"color:#888\">2023-11-14 22:13:20</span> <span "
            "style=\"color:#d8c06a\">[WARN]</span> a &lt;b&gt; &amp; c</li>");
  EXPECT_NE(log_line_html({0, LogLevel::Info, "x"})
                .find("1970-01-01 00:00:00</span> <span "
                      "style=\"color:#9fb6c8\">[INFO]"),
            std::string::npos);
  EXPECT_NE(log_line_html({0, LogLevel::Error, "x"}).find("color:#d36f6f\">[ERROR]"),
            std::string::npos);
  // An empty log gives no markup at all; the note about missing entries comes from the status
  // page.
  EXPECT_EQ(log_lines_html({}), "");
}

TEST(HttpdPages, CopyParagraphs) {
  using korvendal::records::CopyStatus;
  struct Case {
    CopyStatus copy;
    std::string expected;
  };
  // While a copy is active, progress and the escaped file name are shown. When inactive, the total
  // decides: 0 of 0 reads as no copy, while 5 of 12 is reported as the last one. An error adds its
  // own paragraph after that text, whatever the state.
  const std::vector<Case> cases = {
      {{}, "<p>Kein Kopiervorgang aktiv.</p><STORAGE>"},
      {{true, 3, 10, "a<b.mp3", std::nullopt}, "<p>Kopiere 3/10 … (a&lt;b.mp3)</p><STORAGE>"},
      {{false, 12, 12, "", std::nullopt}, "<p>Letzter Kopiervorgang: 12/12 fertig.</p><STORAGE>"},
      {{false, 5, 12, "", std::nullopt}, "<p>Letzter Kopiervorgang: 5/12 fertig.</p><STORAGE>"},
      {{true, 1, 2, "x", "Platte <voll>"},
       "<p>Kopiere 1/2 … (x)</p><p style=\"color:#d36f6f\">Fehler: Platte &lt;voll&gt;</p>"
       "<STORAGE>"},
      {{false, 0, 0, "", "weg"},
       "<p>Kein Kopiervorgang aktiv.</p><p style=\"color:#d36f6f\">Fehler: weg</p><STORAGE>"},
  };
  for (const auto& c : cases) {
    // The last argument is put into the page as it is, without escaping, so it must be finished
    // HTML such as storage_status_html returns.
    const std::string page = status_page_html("0.0.40", c.copy, {}, "<STORAGE>");
    EXPECT_NE(page.find("<h1>Korvendal – Status</h1><p>Version 0.0.40</p>" + c.expected),
              std::string::npos)
        << c.expected;
  }
}

TEST(HttpdPages, StatusPageListsLogOrShowsEmptyNote) {
  const std::string empty = status_page_html("0.0.40", {}, {}, "");
  EXPECT_NE(empty.find("line-height:1.5\"><li style=\"color:#888\">Noch keine Einträge.</li></ul>"),
            std::string::npos);
  const std::string page = status_page_html(
      "0.0.40", {}, {{2, LogLevel::Info, "neu"}, {1, LogLevel::Error, "<script>x</script>"}}, "");
  const auto neu = page.find("neu</li>");
  const auto alt = page.find("&lt;script&gt;x&lt;/script&gt;</li>");
  ASSERT_NE(neu, std::string::npos);
  ASSERT_NE(alt, std::string::npos);
  // The page keeps the order it is given and does not sort by time, so the caller has to pass the
  // newest entry first.
  EXPECT_LT(neu, alt);
  // Searches the whole page, so a raw script tag from any part of it would fail the test.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<form method=\"post\" action=\"/fill-cache\" style=\"margin:.6rem 0\">"
                      "<button type=\"submit\">Cache jetzt füllen (neueste Daten)</button></form>"
                      "<form method=\"post\" action=\"/update\" style=\"margin:.6rem 0\"><button "
                      "type=\"submit\">Jetzt aktualisieren (lokaler Ordner)</button></form><h2>"
                      "Protokoll (neueste zuerst)</h2>"),
            std::string::npos);
  EXPECT_NE(page.find("<p><a style=\"color:#7fa6ff\" href=\"/settings\">Einstellungen</a> · <a "
                      "style=\"color:#7fa6ff\" href=\"/\">Aktualisieren</a> · <a "
                      "style=\"color:#7fa6ff\" href=\"/files?root=cache\">Dateibrowser</a> · <a "
                      "style=\"color:#7fa6ff\" href=\"/status\">JSON-Status</a></p></body></html>"),
            std::string::npos);
}

TEST(HttpdStatusJson, CompactWithKeysInOrder) {
  // Values that are not set are written as null and not left out, so a reader of the JSON finds
  // the same keys each time.
  EXPECT_EQ(status_json_serialize("0.0.40", {}, {}),
            "{\"version\":\"0.0.40\",\"copy\":{\"active\":false,\"done\":0,\"total\":0,"
            "\"current\":\"\",\"last_error\":null,\"outcome\":null},\"logs\":[]}");
  // Levels are spelled "Warn" and "Info" here, unlike the upper-case words in the HTML log. The
  // quote in the file name is escaped by JSON rules.
  EXPECT_EQ(status_json_serialize("0.0.40", {true, 3, 10, "a\"b", "kaputt"},
                                  {{5, LogLevel::Warn, "zwei"}, {4, LogLevel::Info, "eins"}}),
            "{\"version\":\"0.0.40\",\"copy\":{\"active\":true,\"done\":3,\"total\":10,"
            "\"current\":\"a\\\"b\",\"last_error\":\"kaputt\",\"outcome\":null},\"logs\":[{\"ts\":"
            "5,\"level\":"
            "\"Warn\",\"message\":\"zwei\"},{\"ts\":4,\"level\":\"Info\",\"message\":\"eins\"}]}");
}

// ---------------------------------------------------------------------------
// Storage block

class HttpdStorage : public ::testing::Test {
 protected:
  // The block for the cache path `path` as the service's own modules judge it, with `table`
  // as the mount table.
  std::string block(const std::string& path, const std::string& table) {
    // Everything the modules would ask the machine about is pointed into the temporary folder, so
    // the result does not depend on the real mounts or sticks.
    write_file(dir_.path() / "mounts", table);
    korvendal::mounts::Host host;
    host.proc_mounts = (dir_.path() / "mounts").string();
    host.stick_prefixes = {(dir_.path() / "sticks").string() + "/"};
    host.media_dir = (dir_.path() / "sticks" / "kv").string();
    ServiceLink link;
    // The link starts out unconnected and has to be filled before report_cache_folder uses it. The
    // modules take over the host settings, so host is not used after this call.
    korvendal::daemon::link_site_to_modules(
        link, std::make_shared<korvendal::daemon::RealModules>(std::move(host)));
    return storage_status_html(path, report_cache_folder(link, path));
  }
  // GoogleTest builds a new fixture object for each test, so folders made by one test are not seen
  // by another.
  TempDir dir_;
};

TEST_F(HttpdStorage, PresentWritableDirectoryOnItsMount) {
  const fs::path cache = dir_.path() / "cache dir";
  fs::create_directories(cache);
  // Both mount points contain the cache path. The deeper one, the temporary folder on /dev/sdb1,
  // is reported, not the root.
  const std::string html = block(cache.string(), "/dev/root / ext4 rw 0 0\n/dev/sdb1 " +
                                                     dir_.path().string() + " xfs rw 0 0\n");
  EXPECT_EQ(html, "<h2>Speicher (Cache)</h2><p>Pfad: <code>" + cache.string() +
                      "</code><br>Liegt auf: /dev/sdb1 (xfs), Mount <code>" + dir_.path().string() +
                      "</code><br>Verzeichnis: vorhanden · beschreibbar: ja</p>");
  // Finding out whether the folder is writable must not leave a file behind.
  EXPECT_TRUE(fs::is_empty(cache));
}

TEST_F(HttpdStorage, MissingDirectoryWritesNothing) {
  // A table line that cannot be read is skipped, so no mount is known and question marks are shown
  // in its place.
  const std::string html = block((dir_.path() / "fehlt").string(), "garbage\n");
  EXPECT_NE(html.find("Liegt auf: ? (?), Mount <code>?</code><br>Verzeichnis: fehlt · "
                      "beschreibbar: nein</p><p style=\"color:#d8c06a\">⚠ Cache-Verzeichnis "
                      "fehlt.</p>"),
            std::string::npos)
      << html;
  // Reporting on a missing folder must not create it.
  EXPECT_FALSE(fs::exists(dir_.path() / "fehlt"));
}

TEST_F(HttpdStorage, UnmountedDiskWarnings) {
  // With just the root mounted, any path lies on the system disk. The warning appears for missing
  // folders below /media/, /mnt/ and /run/media/, where a separate disk is expected, but not for
  // /mnt itself or for a path below /var.
  const std::string root_only = "/dev/root / ext4 rw 0 0\n";
  // Missing below /media/ on the root file system: both warnings, one blank apart.
  EXPECT_NE(block("/media/kv-test-missing/cache", root_only)
                .find("⚠ Cache-Verzeichnis fehlt. Erwartete Platte scheint nicht eingehängt – der "
                      "Cache läge auf der Systemplatte!</p>"),
            std::string::npos);
  EXPECT_EQ(block("/mnt", root_only).find("Systemplatte"), std::string::npos);
  EXPECT_EQ(block("/var/kv-test-missing", root_only).find("Systemplatte"), std::string::npos);
  EXPECT_NE(block("/mnt/kv-test-missing", root_only).find("Systemplatte"), std::string::npos);
  EXPECT_NE(block("/run/media/kv-test-missing", root_only).find("Systemplatte"), std::string::npos);
  // A mount at the folder silences it.
  EXPECT_EQ(block("/mnt/kv-test-missing",
                  "/dev/root / ext4 rw 0 0\n/dev/sdc1 /mnt/kv-test-missing vfat rw 0 0\n")
                .find("Systemplatte"),
            std::string::npos);
}

TEST_F(HttpdStorage, NothingIsWrittenOrRemovedInTheCacheFolder) {
  // What lies in the cache under the old probe's name stays as it is, a link to a file
  // outside included.
  const fs::path cache = dir_.path() / "cache";
  fs::create_directories(cache);
  write_file(cache / "index.json", "[]");
  const fs::path victim = dir_.path() / "victim";
  write_file(victim, "unberührt");
  // If the check wrote to a file of this name, it would follow the link and change the victim
  // outside the cache. The content comparison and the link check below would both be able to show
  // it.
  fs::create_symlink(victim, cache / ".kvdl-write-test");
  // A link to an outside file is a file of the cache; a link as the folder itself is not.
  EXPECT_NE(block(cache.string(), "").find("beschreibbar: ja"), std::string::npos);
  EXPECT_EQ(read_file(victim), "unberührt");
  EXPECT_TRUE(fs::is_symlink(cache / ".kvdl-write-test"));
}

TEST_F(HttpdStorage, AFolderTheServiceDoesNotUseSaysWhy) {
  // The folder is made by a function, so that each case sets up its files just before its own
  // check, in the one temporary folder they share.
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::string why;
  };
  // Each case is a folder that exists and could be written to by file rights, yet is turned down:
  // for an unknown entry in it, for being a link, for being open to other users, or for lying
  // below the stick prefix set in block().
  const std::vector<Case> cases = {
      {"foreign files",
       [&] {
         fs::create_directories(dir_.path() / "fremd" / "inhalt");
         return dir_.path() / "fremd";
       },
       "Er enthält fremde Dateien (z. B. „inhalt“), keinen Cache-Index."},
      {"a link as the folder",
       [&] {
         fs::create_directories(dir_.path() / "ziel");
         fs::create_directory_symlink(dir_.path() / "ziel", dir_.path() / "verweis");
         return dir_.path() / "verweis";
       },
       "ist ein Verweis"},
      {"writable by others",
       [&] {
         fs::create_directories(dir_.path() / "offen");
         // Gives read, write and execute rights to owner, group and others, regardless of the
         // umask that applied when the folder was created.
         fs::permissions(dir_.path() / "offen", fs::perms::all);
         return dir_.path() / "offen";
       },
       ""},
      {"below the stick places",
       [&] {
         fs::create_directories(dir_.path() / "sticks" / "S" / "cache");
         return dir_.path() / "sticks" / "S" / "cache";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = c.make();
    const std::string html = block(dir.string(), "");
    // "Nicht verwendbar" is a third state beside present and missing. It reports the folder as not
    // writable, and the path is named again in the warning with the reason after it.
    EXPECT_NE(html.find("Verzeichnis: nicht verwendbar · beschreibbar: nein</p><p "
                        "style=\"color:#d8c06a\">⚠ Cache-Ordner " +
                        dir.string() + " wird nicht verwendet: "),
              std::string::npos)
        << html;
    EXPECT_NE(html.find(c.why), std::string::npos) << html;
  }
}

// ---------------------------------------------------------------------------
// Firewall

class HttpdFirewall : public ::testing::Test {
 protected:
  // A fake firewall-cmd that logs its arguments and fails for the listed ones.
  void fake(const std::string& failing) {
    const fs::path p = dir_.path() / "firewall-cmd";
    // The script writes one line per call, with the arguments joined by blanks, and prints noise
    // on both outputs to show that they do not affect the result. The failing text goes unquoted
    // into a shell case, so "*" and "|" work as patterns there: "--query-port=*|--permanent*"
    // fails both kinds of call.
    write_file(p, "#!/bin/sh\necho \"$*\" >> " + (dir_.path() / "calls").string() +
                      "\necho noise; echo noise >&2\ncase \"$*\" in " + failing +
                      ") exit 1;; esac\nexit 0\n");
    ::chmod(p.c_str(), 0755);
  }
  // The file is written by the script itself, so it exists only after the fake has been called at
  // least once.
  std::string calls() { return read_file(dir_.path() / "calls"); }
  // Programs found in the test's folder only.
  korvendal::actions::RunProgram path() {
    // The folder is copied into the function, which can then be used independently of the fixture.
    // Because the search path holds nothing else, an installed firewall-cmd is not found and the
    // machine's own firewall stays untouched.
    return [dir = dir_.path().string()](std::string_view program,
                                        const std::vector<std::string>& args) {
      korvendal::util::RunOptions options;
      options.search_path = dir;
      return korvendal::util::run_process(program, args, options);
    };
  }
  TempDir dir_;
};

TEST_F(HttpdFirewall, NoFirewallCmdMeansNotRunningAndNoLog) {
  // fake() was not called, so there is no program to start. That counts as a firewall that is not
  // running and not as a failure.
  const auto outcome = firewall_open_port(8443, path());
  EXPECT_EQ(outcome, FirewallOutcome(FirewallNotRunning{}));
  int lines = 0;
  log_firewall_outcome(outcome, 8443, [&](LogLevel, std::string) { ++lines; });
  EXPECT_EQ(lines, 0);
}

TEST_F(HttpdFirewall, StoppedFirewalld) {
  // The state query is the first step. When it fails, the port is neither queried nor opened, as
  // the single recorded call shows.
  fake("--state");
  EXPECT_EQ(firewall_open_port(8443, path()), FirewallOutcome(FirewallNotRunning{}));
  EXPECT_EQ(calls(), "--state\n");
}

TEST_F(HttpdFirewall, AlreadyOpenAfterTwoRuns) {
  // This pattern matches none of the calls, so they all succeed. A successful port query means the
  // port is open already, and the two opening steps are left out.
  fake("never");
  EXPECT_EQ(firewall_open_port(8443, path()), FirewallOutcome(FirewallAlreadyOpen{}));
  EXPECT_EQ(calls(), "--state\n--query-port=8443/tcp\n");
}

TEST_F(HttpdFirewall, AddedBothWays) {
  // A failing query means the port is still closed. It is then opened twice, because firewalld
  // keeps the running and the permanent rules apart: the first opening would be lost on a reload,
  // and the second alone would not take effect until then.
  fake("--query-port=*");
  const auto outcome = firewall_open_port(8443, path());
  EXPECT_EQ(outcome, FirewallOutcome(FirewallAdded{}));
  EXPECT_EQ(
      calls(),
      "--state\n--query-port=8443/tcp\n--add-port=8443/tcp\n--permanent --add-port=8443/tcp\n");
  std::vector<std::pair<LogLevel, std::string>> log;
  log_firewall_outcome(outcome, 8443, [&](LogLevel l, std::string m) { log.emplace_back(l, m); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, LogLevel::Info);
  EXPECT_EQ(log[0].second, "firewalld: Port 8443/tcp freigegeben");
}

TEST_F(HttpdFirewall, PermanentFailureIsLoggedAsWarning) {
  // The permanent call starts with "--permanent" and fails, while the runtime call starts with
  // "--add-port" and matches neither pattern. One opening out of two is therefore reported as a
  // failure, and the text says which one worked.
  fake("--query-port=*|--permanent*");
  const auto outcome = firewall_open_port(8443, path());
  EXPECT_EQ(outcome, FirewallOutcome(FirewallFailed{
                         "firewall-cmd add-port 8443/tcp fehlgeschlagen (Laufzeit=true, "
                         "permanent=false)"}));
  std::vector<std::pair<LogLevel, std::string>> log;
  log_firewall_outcome(outcome, 8443, [&](LogLevel l, std::string m) { log.emplace_back(l, m); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, LogLevel::Warn);
  EXPECT_EQ(log[0].second,
            "firewalld: firewall-cmd add-port 8443/tcp fehlgeschlagen (Laufzeit=true, "
            "permanent=false)");
}

TEST_F(HttpdFirewall, BothOpeningsFail) {
  // The permanent opening is still tried after the runtime one has failed, so the message reports
  // the result of both. The state query matches no pattern and succeeds.
  fake("--query-port=*|--add-port=*|--permanent*");
  EXPECT_EQ(firewall_open_port(9000, path()),
            FirewallOutcome(FirewallFailed{"firewall-cmd add-port 9000/tcp fehlgeschlagen "
                                           "(Laufzeit=false, permanent=false)"}));
}
