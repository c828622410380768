// The settings page, event types and holidays through the site over TLS, and the
// value rules behind them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "config/holidays.hpp"
#include "httpd/pages_settings.hpp"
#include "httpd/site_config.hpp"
#include "pages_support.hpp"

namespace fs = std::filesystem;
using namespace korvendal;
using namespace korvendal::httpd;
using namespace korvendal::httpd::test;

namespace {

// Builds the expected entry for comparisons. The defaults, no filter and the month view, are what
// the add and edit forms store when those two fields are not sent.
config::EventType event_type(std::string name, std::string path, std::string filter = "",
                             config::ViewMode mode = config::ViewMode::Month) {
  return {std::move(name), std::move(path), std::move(filter), mode};
}

// Turns holidays into lines such as "2024-05-01 Tag +", with + for enabled and - for disabled. The
// list order, repeated entries and the exact date text are kept, so one comparison covers them
// together.
std::vector<std::string> holiday_texts(const std::vector<config::Holiday>& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(h.date + " " + h.name + (h.enabled ? " +" : " -"));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

TEST(SettingsValues, GibShownWithOneDecimalOrNone) {
  // 20 times 2^30 is a whole number of GiB, so no decimal is shown, while 1610612736 is one and a
  // half times 2^30 and needs one.
  EXPECT_EQ(format_gib(21474836480ULL), "20");
  EXPECT_EQ(format_gib(1610612736ULL), "1.5");
  EXPECT_EQ(format_gib(0), "0");
  EXPECT_EQ(format_gib(1073741824ULL + 1), "1.0");  // not whole: one decimal
  // 1.3 GiB would be 1395864371.2 bytes. The byte count has lost that fraction and still has to
  // read back as 1.3.
  EXPECT_EQ(format_gib(1395864371ULL), "1.3");
}

// Pins the conversion of a typed GiB number to bytes, including input that a plain cast cannot
// take: converting a NaN, a negative or a too large double to an unsigned integer is undefined in
// C++.
TEST(SettingsValues, GibToBytesCutsTowardZeroAndClamps) {
  struct Case {
    double gib;
    std::uint64_t bytes;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // 1e-12 GiB is about a thousandth of a byte and is cut to 0. 17179869184 is 2^34, so times 2^30
  // it gives 2^64, one more than the type holds, and is clamped to the maximum. One GiB less gives
  // 2^64 - 2^30, which a double holds exactly and which must come through unchanged.
  for (const Case& c : std::vector<Case>{{1.5, 1610612736ULL},
                                         {20, 21474836480ULL},
                                         {-3, 0},
                                         {-0.0, 0},
                                         {1e-12, 0},
                                         {std::nan(""), 0},
                                         {17179869184.0, max},  // exactly 2^64 bytes
                                         {17179869183.0, 18446744072635809792ULL},
                                         {INFINITY, max},
                                         {-INFINITY, 0}}) {
    EXPECT_EQ(gib_to_bytes(c.gib), c.bytes) << c.gib;
  }
}

TEST(SettingsValues, ViewModeWords) {
  using config::ViewMode;
  struct Case {
    std::string text;
    ViewMode mode;
  };
  // Case and surrounding blanks are ignored, including the Unicode no-break space and em space.
  // The whole word has to match: "alles" merely begins with "all" and so falls back to Month, as
  // do the German label "Monat" and the empty text.
  for (const Case& c : std::vector<Case>{{"all", ViewMode::All},
                                         {" YEAR ", ViewMode::Year},
                                         {"\u00a0All\u2003", ViewMode::All},
                                         {"month", ViewMode::Month},
                                         {"Monat", ViewMode::Month},
                                         {"", ViewMode::Month},
                                         {"alles", ViewMode::Month}}) {
    EXPECT_EQ(parse_view_mode(c.text), c.mode) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Settings page

TEST(SettingsPage, ShowsTheStoredValuesEscaped) {
  SiteHarness site(page_options());
  // Starts from the config the harness saved, so that its cache path and any password hash stay in
  // the file when the changed config is stored.
  config::Config c = stored(site);
  // The quote and the bracket would close the value attribute and open a script element if they
  // reached the page raw. The trailing ampersand checks that it is escaped too.
  c.nextcloud.server_url = "https://cloud.example/\"><script>&";
  c.nextcloud.username = "a&b";
  c.nextcloud.app_password = "";  // even an empty app password counts as connected
  // One and a half GiB and one whole GiB, so the page has to show both number forms, "1.5" and
  // "1".
  c.cache.upper_limit_bytes = 1610612736ULL;
  c.cache.lower_limit_bytes = 1073741824ULL;
  c.update.channel = config::UpdateChannel::Test;
  c.autoradio_default = true;
  c.verify_checksum = false;
  c.homeassistant.username = "<ha>";
  // A distinct word that can be searched for in the whole page, to show that the stored password
  // is not sent back to the browser.
  c.homeassistant.password = "nie-zeigen";
  c.event_types = {event_type("Gottesdienste", "/Gottesdienste", "^\\d")};
  c.holidays = {{"Neujahr", "2024-01-01", true}};
  store(site, c);

  auto client = site.client();
  const HttpResult r = get_page(*client, "/settings");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& p = r.body;
  EXPECT_TRUE(p.starts_with("<!doctype html>\n<html lang=\"de\">"));
  EXPECT_TRUE(contains(p, "<title>Korvendal – Einstellungen</title>"));
  // The expected text contains the closing quote of the attribute, so an escape that ended the
  // value early would fail here.
  EXPECT_TRUE(contains(p,
                       "name=\"nc_server_url\" value=\"https://cloud.example/&quot;&gt;"
                       "&lt;script&gt;&amp;\""));
  EXPECT_TRUE(contains(p, "name=\"cache_upper_gib\" min=\"0\" step=\"0.5\" value=\"1.5\""));
  EXPECT_TRUE(contains(p, "name=\"cache_lower_gib\" min=\"0\" step=\"0.5\" value=\"1\""));
  // Both options are matched in one piece, which also proves that the stable option does not carry
  // the selected mark.
  EXPECT_TRUE(contains(p,
                       "<option value=\"stable\">Stabil</option><option value=\"test\" "
                       "selected>Test</option>"));
  EXPECT_TRUE(contains(p, "name=\"autoradio\" checked> Autoradio-Optimierung als Standard"));
  // The bracket follows the name directly, so this match fails if the box is ticked.
  EXPECT_TRUE(contains(p, "name=\"verify_checksum\"> Prüfsummen-Vergleich"));
  EXPECT_TRUE(contains(p, "name=\"ha_username\" value=\"&lt;ha&gt;\""));
  EXPECT_FALSE(contains(p, "nie-zeigen"));
  // The connection state comes from the app password being set, even as empty text, and the name
  // shown is the escaped user name.
  EXPECT_TRUE(contains(p, "<p>Verbunden als a&amp;b</p>"));
  EXPECT_TRUE(contains(p, "Gottesdienste → /Gottesdienste – Filter: <code>^\\d</code>"));
  EXPECT_TRUE(contains(p, "<li><b>2024-01-01</b> Neujahr – aktiv"));
  // The year offered for filling in holidays is the current one, taken from the same date function
  // the test calls.
  EXPECT_TRUE(contains(p, fmt::format("name=\"year\" min=\"1970\" max=\"2200\" value=\"{}\"",
                                      config::today_date().year)));
}

TEST(SettingsPage, EmptyListsAndNoConnection) {
  config::Config c;
  // The page is built directly from a default config, without a server. The year is a parameter,
  // so a fixed 2031 can be expected whatever the clock says.
  const std::string p = settings_page_html(c, 2031);
  // The list element stays in the page when it has no items, and the add form follows it at once.
  EXPECT_TRUE(contains(p, "Ordner).</p><ul></ul><form method=\"post\" action=\"/et-add\""));
  EXPECT_TRUE(contains(p, "markiert.</p><ul></ul><form method=\"post\" action=\"/hol-add\""));
  EXPECT_TRUE(contains(p, "<h2>Nextcloud</h2><p>Nicht verbunden</p>"));
  EXPECT_TRUE(contains(p, "value=\"2031\""));
  // The default limits are whole GiB.
  EXPECT_TRUE(contains(p, "step=\"0.5\" value=\"20\""));
  EXPECT_TRUE(contains(p, "step=\"0.5\" value=\"15\""));
}

TEST(SettingsSave, RewritesTheDropInOnlyAfterASuccessfulSave) {
  SiteHarness site(page_options());
  auto client = site.client();
  // An hour beyond the day is taken as the last one: 30 is stored as 23. The 303 sends the browser
  // on with a GET, so reloading the page does not post the form again.
  HttpResult r = post_form(*client, "/settings", "window_hour=30&autoradio=");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/settings");
  EXPECT_EQ(r.body, "");
  // The fake service notes an hour when a finished save has changed it. The entry therefore shows
  // both that the save went through and that the hour before it was not 23 already.
  EXPECT_EQ(site.service().update_windows(), std::vector<std::uint8_t>{23});
  // A save that leaves the hour as it is leaves the drop-in alone; a new hour rewrites it.
  r = post_form(*client, "/settings", "");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(site.service().update_windows(), (std::vector<std::uint8_t>{23}));
  r = post_form(*client, "/settings", "window_hour=4");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(site.service().update_windows(), (std::vector<std::uint8_t>{23, 4}));

  // A save that fails (the file may not grow past 64 bytes) answers 500 and leaves
  // the file and the drop-in alone.
  const std::string before = read_file(site.config_file());
  ::signal(SIGXFSZ, SIG_IGN);
  // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored beforehand, the write fails with an error that the save can report. The limit
  // counts for the whole process, and so for the server threads the harness runs inside it.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Lowering just the soft limit lets the test raise it again afterwards without special rights.
  tiny.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  // The old limit is put back straight after this request and before the checks, so that later
  // writes, the test's own output among them, are not cut off.
  r = post_form(*client, "/settings", "window_hour=5");
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<p>Speichern: "), std::string::npos) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // Compared byte for byte with the text read before the failed save, so a file cut short at the
  // limit would be noticed.
  EXPECT_EQ(read_file(site.config_file()), before);
  // Hour 5 was sent but is not noted: the service is told of a change after the file has been
  // written, not before.
  EXPECT_EQ(site.service().update_windows().size(), 2u);
}

TEST(SettingsSave, AnUnreadableFileIsNeverReplaced) {
  // The guard refuses first; the change itself also keeps the file when it cannot be
  // read (the file may change between the guard and the handler).
  SiteHarness site(page_options());
  // Valid JSON with a word where a port number belongs, so the failure comes from the value and
  // not from the syntax.
  write_file(site.config_file(), "{\"https_port\": \"kaputt\"}");
  int changes = 0;
  // The callback makes the change. Returning no response means "go on and save", so an untouched
  // file can be credited to the failed read and not to the callback backing out.
  auto outcome = edit_config(site.state(), [&](config::Config&) -> std::optional<Response> {
    ++changes;
    return std::nullopt;
  });
  ASSERT_FALSE(outcome.has_value());
  // Said in German from the reader's fault, never in the reader's English.
  EXPECT_EQ(outcome.error(),
            "Ungültiger Wert für „HTTPS-Port“ (https_port): „kaputt“ – erlaubt sind 1 bis 65535 "
            "(Zeile 1, Spalte 23)");
  // The read comes before the change, so a callback may rely on being given a config that was read
  // in full.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(read_file(site.config_file()), "{\"https_port\": \"kaputt\"}");

  auto client = site.client();
  // The form itself is acceptable, so the 500 comes from the config file and not from the input,
  // which would be answered with 422.
  const HttpResult r = post_form(*client, "/et-add", "name=a&path=b");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(read_file(site.config_file()), "{\"https_port\": \"kaputt\"}");
}

TEST(SettingsSave, AMissingFileStartsFromTheDefaults) {
  SiteHarness site(page_options());
  // A file that is not there is no error, unlike one that cannot be read: there is nothing in it
  // that a save could destroy.
  fs::remove(site.config_file());
  int changes = 0;
  auto outcome = edit_config(site.state(), [&](config::Config& c) -> std::optional<Response> {
    ++changes;
    // The callback sees the defaults before its own change, and the save then creates the file
    // with the new port in it.
    EXPECT_EQ(c, config::Config::defaults());
    c.https_port = 9000;
    return std::nullopt;
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(stored(site).https_port, 9000);
}

// ---------------------------------------------------------------------------
// Event types

TEST(EventTypes, AddTrimsAndTakesDefaults) {
  SiteHarness site(page_options());
  auto client = site.client();
  // In a form body both + and %20 stand for a space, so each field arrives with blanks at both
  // ends. Only those are cut: the trailing slash of "/GD/" stays.
  HttpResult r = post_form(*client, "/et-add", "name=%20Gottesdienste%20&path=%20%2FGD%2F+");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/settings");
  // The filter decodes to "[(" between blanks and is stored as typed, though it is no complete
  // pattern. The mode word is trimmed and read in any case, and the unknown field x is ignored.
  r = post_form(*client, "/et-add",
                "name=Proben&path=%2FProben&folder_filter=%20%5B(%20&view_mode=+YEAR+&x=1");
  ASSERT_EQ(r.status, 303);
  // "Monat" is the label on the page and not a mode word, so it ends as Month through the
  // fallback. The folder "K" is kept without a leading slash being added.
  r = post_form(*client, "/et-add", "name=Konzerte&path=K&view_mode=Monat");
  ASSERT_EQ(r.status, 303);
  // New entries go to the end, so the stored order is the order of the three requests.
  EXPECT_EQ(
      stored(site).event_types,
      (std::vector<config::EventType>{event_type("Gottesdienste", "/GD/"),
                                      event_type("Proben", "/Proben", "[(", config::ViewMode::Year),
                                      event_type("Konzerte", "K", "", config::ViewMode::Month)}));

  // A name and a folder are what the socket requires too, in the same words.
  const std::string no_name =
      "Ungültiger Wert für „Name“ (event_types.name): „“ – erlaubt ist ein Name, der nicht leer "
      "ist.";
  const std::string no_path =
      "Ungültiger Wert für „Nextcloud-Pfad“ (event_types.nextcloud_path): „“ – erlaubt ist ein "
      "Ordner, der nicht leer ist (/ für alle Dateien).";
  const std::string before = read_file(site.config_file());
  // The %E2%80%83 is an em space, which counts as blank like an ordinary one. A field that is not
  // sent is treated like an empty one, and when both are missing the name is reported, because it
  // is checked first.
  for (const auto& [body, text] :
       std::vector<std::pair<std::string, std::string>>{{"name=a&path=%20%20", no_path},
                                                        {"name=%E2%80%83&path=p", no_name},
                                                        {"path=p", no_name},
                                                        {"", no_name}}) {
    r = post_form(*client, "/et-add", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_NE(r.body.find("<h1>Eingabe abgelehnt</h1><p>" + text + "</p>"), std::string::npos)
        << r.body;
  }
  // None of the four refusals may touch the file, not even by writing the same settings in another
  // form.
  EXPECT_EQ(read_file(site.config_file()), before);
}

TEST(EventTypes, EditPageAndSave) {
  SiteHarness site(page_options());
  config::Config c = stored(site);
  // The second entry holds characters that need escaping in its name, folder and filter, and a
  // view mode other than the default, so each has to survive the trip into the edit form.
  c.event_types = {event_type("A", "/a"),
                   event_type("B \"<&>\"", "/b&", "x<y", config::ViewMode::All)};
  store(site, c);
  auto client = site.client();

  HttpResult r = get_page(*client, "/et-edit?index=1");
  ASSERT_EQ(r.status, 200);
  // The site sends exactly what the page builder returns, so the markup checks that follow hold
  // for both.
  EXPECT_EQ(r.body, event_type_edit_html(1, c.event_types[1]));
  EXPECT_TRUE(contains(r.body, "<title>Korvendal – Veranstaltungstyp ändern</title>"));
  EXPECT_TRUE(contains(r.body, "<input type=\"hidden\" name=\"index\" value=\"1\">"));
  EXPECT_TRUE(contains(r.body, "name=\"name\" value=\"B &quot;&lt;&amp;&gt;&quot;\" required"));
  EXPECT_TRUE(contains(r.body, "name=\"folder_filter\" value=\"x&lt;y\""));
  EXPECT_TRUE(contains(r.body,
                       "<option value=\"month\">Monat</option><option value=\"year\">"
                       "Jahr</option><option value=\"all\" selected>Alles</option>"));
  // Index 2 is the first one past the end. The other is 2^64 - 1, where a bounds test that added
  // one to the index would wrap round to 0 and let it pass.
  for (const std::string q : {"2", "18446744073709551615"}) {
    r = get_page(*client, "/et-edit?index=" + q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_NE(r.body.find("<p>Ungültiger Wert für „Veranstaltungstypen“ (event_types): " + q +
                          " – erlaubt sind 0 bis 1.</p>"),
              std::string::npos)
        << r.body;
  }

  // The name is checked before the index.
  r = post_form(*client, "/et-edit", "index=9&name=%20&path=p");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("<h1>Eingabe abgelehnt</h1><p>Ungültiger Wert für „Name“ "
                        "(event_types.name): „“ – erlaubt ist ein Name, der nicht leer ist.</p>"),
            std::string::npos)
      << r.body;
  r = post_form(*client, "/et-edit", "index=2&name=n&path=p");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("<p>Ungültiger Wert für „Veranstaltungstypen“ (event_types): 2 – erlaubt "
                        "sind 0 bis 1.</p>"),
            std::string::npos)
      << r.body;
  // Neither the refused name nor the refused index has changed an entry.
  EXPECT_EQ(stored(site).event_types, c.event_types);

  // The entry is replaced wholly: no filter and no view mode sent clears both.
  r = post_form(*client, "/et-edit", "index=1&name=+B2+&path=%2Fb2");
  ASSERT_EQ(r.status, 303);
  // The edited entry keeps its place in the list and its neighbour is left as it was.
  EXPECT_EQ(stored(site).event_types,
            (std::vector<config::EventType>{event_type("A", "/a"), event_type("B2", "/b2")}));
}

TEST(EventTypes, RemoveByPositionAndSayWhyABadIndexRemovesNothing) {
  SiteHarness site(page_options());
  config::Config c = stored(site);
  c.event_types = {event_type("A", "/a"), event_type("B", "/b"), event_type("C", "/c")};
  store(site, c);
  auto client = site.client();
  // Three entries have the indexes 0 to 2, so 3 is the nearest one that must be refused.
  HttpResult r = post_form(*client, "/et-remove", "index=3");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("<p>Ungültiger Wert für „Veranstaltungstypen“ (event_types): 3 – erlaubt "
                        "sind 0 bis 2.</p>"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(stored(site).event_types.size(), 3u);
  // Removing the first entry moves the others down by one. An index taken from a page loaded
  // earlier can then mean another entry, which is why the list has to be numbered afresh.
  r = post_form(*client, "/et-remove", "index=0");
  EXPECT_EQ(r.status, 303);
  const auto left = stored(site).event_types;
  EXPECT_EQ(left, (std::vector<config::EventType>{event_type("B", "/b"), event_type("C", "/c")}));
  // The list on the page renumbers the items.
  const std::string list = event_type_list_html(left);
  EXPECT_TRUE(contains(list, "href=\"/et-edit?index=0\">Ändern</a>"));
  EXPECT_TRUE(contains(list, "href=\"/et-edit?index=1\">Ändern</a>"));
  // Two entries are left, so an index of 2 in the markup would be a number from before the
  // removal.
  EXPECT_FALSE(contains(list, "index=2"));
}

TEST(EventTypes, ItemMarkup) {
  // The index has to appear twice, in the edit link and in the hidden field of the remove form.
  // Without a filter a grey note takes the place of the code element.
  EXPECT_EQ(event_type_item_html(4, event_type("<G>", "/a&b")),
            "<li>&lt;G&gt; → /a&amp;b – <span style=\"color:#888\">(kein Filter)</span> <a "
            "style=\"color:#7fa6ff\" href=\"/et-edit?index=4\">Ändern</a> <form method=\"post\" "
            "action=\"/et-remove\" style=\"display:inline\"><input type=\"hidden\" name=\"index\" "
            "value=\"4\"><button type=\"submit\">Entfernen</button></form></li>");
}

// ---------------------------------------------------------------------------
// Holidays

TEST(Holidays, AddChecksTheDateAndStoresTheDayItReads) {
  SiteHarness site(page_options());
  auto client = site.client();
  // Each case pairs the form-encoded text with the text quoted back in the refusal, which is the
  // date after decoding and trimming.
  struct Case {
    std::string date;   // as sent
    std::string shown;  // as refused, empty when taken
  };
  // The German form 1.5.2024 is stored as 2024-05-01, and words after a readable date are dropped.
  // A two-digit year, a day 31 in February, month 13 and day 0 are refused. 24 December is sent
  // twice on purpose, since adding by hand does not look for duplicates.
  for (const Case& c : std::vector<Case>{{"%201.5.2024%20", ""},
                                         {"2023-02-31", "2023-02-31"},
                                         {"2024-12-24+Heiligabend+abends", ""},
                                         {"2024-12-24", ""},
                                         {"1.5.24", "1.5.24"},
                                         {"2024-13-01", "2024-13-01"},
                                         {"2024-01-00", "2024-01-00"},
                                         {"morgen", "morgen"},
                                         {"%20", ""}}) {
    const HttpResult r = post_form(*client, "/hol-add", "name=Tag&date=" + c.date);
    // The blank date is refused with nothing between the quotes, so its empty text would look like
    // a case that is taken. It is told apart by what was sent.
    if (c.shown.empty() && c.date != "%20") {
      EXPECT_EQ(r.status, 303) << c.date;
      continue;
    }
    // Every date the calendar does not have is refused in the one judgement's words.
    EXPECT_EQ(r.status, 422) << c.date;
    EXPECT_NE(
        r.body.find(
            "<h1>Eingabe abgelehnt</h1><p>Ungültiger Wert für „Datum“ "
            "(holidays.date): „" +
            c.shown +
            "“ – erlaubt ist ein Tag, den es gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 "
            "bis 9999.</p>"),
        std::string::npos)
        << r.body;
  }
  // The two entries for 24 December both stay, and a holiday added by hand starts enabled.
  EXPECT_EQ(holiday_texts(stored(site).holidays),
            (std::vector<std::string>{"2024-05-01 Tag +", "2024-12-24 Tag +", "2024-12-24 Tag +"}));
  // The date is good here, so the refusal can come from the blank name alone.
  const HttpResult r = post_form(*client, "/hol-add", "name=%20&date=2024-01-01");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("<h1>Eingabe abgelehnt</h1><p>Ungültiger Wert für „Name“ (holidays.name): "
                        "„“ – erlaubt ist ein Name, der nicht leer ist.</p>"),
            std::string::npos)
      << r.body;
}

TEST(Holidays, FillYearMergesByDateText) {
  SiteHarness site(page_options());
  config::Config c = stored(site);
  // The first date is the same day as a generated holiday but is written differently. The merge
  // compares text, so "1.5.2008" does not stop "2008-05-01" from being added, whereas "2008-12-25"
  // does match and the user's disabled entry stays.
  c.holidays = {{"Maifeiertag", "1.5.2008", false}, {"Eigener", "2008-12-25", false}};
  store(site, c);
  auto client = site.client();
  ASSERT_EQ(post_form(*client, "/hol-fill", "year=2008").status, 303);
  const auto once = stored(site).holidays;
  // Christi Himmelfahrt falls on 1 May 2008 and is skipped; 25 December was there.
  EXPECT_EQ(holiday_texts(once),
            (std::vector<std::string>{
                "1.5.2008 Maifeiertag -", "2008-12-25 Eigener -", "2008-01-01 Neujahr +",
                "2008-03-21 Karfreitag +", "2008-03-24 Ostermontag +",
                "2008-05-01 Tag der Arbeit +", "2008-05-12 Pfingstmontag +",
                "2008-10-03 Tag der Deutschen Einheit +", "2008-12-26 2. Weihnachtstag +"}));
  // The second fill adds nothing and says so.
  HttpResult again = post_form(*client, "/hol-fill", "year=2008");
  // With nothing to save there is no redirect: the answer is itself a page that gives the reason.
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("<h1>Nichts geändert</h1><p>Alle Feiertage des "
                            "Jahres 2008 stehen schon in der Liste (am selben Datum).</p>"),
            std::string::npos)
      << again.body;
  EXPECT_EQ(stored(site).holidays, once);
  // No range of its own: the dates it makes are judged as every stored value is.
  const HttpResult r = post_form(*client, "/hol-fill", "year=-5");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("<p>Ungültiger Wert für „Datum“ (holidays.date): „-005-01-01“"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(stored(site).holidays, once);
  // The highest year a date may have. No entry shares a date with it and its own nine dates
  // differ, so the list grows by the full nine.
  ASSERT_EQ(post_form(*client, "/hol-fill", "year=9999").status, 303);
  EXPECT_EQ(stored(site).holidays.size(), once.size() + 9);
}

TEST(Holidays, ToggleAndRemoveByPosition) {
  SiteHarness site(page_options());
  config::Config c = stored(site);
  c.holidays = {{"A", "2024-01-01", true}, {"B \"<&>\"", "2024-02-02", false}};
  store(site, c);
  auto client = site.client();
  // Toggling flips the stored state, so two equal requests bring the entry back to where it began
  // and the list matches the original again for the checks below.
  ASSERT_EQ(post_form(*client, "/hol-toggle", "index=1").status, 303);
  EXPECT_TRUE(stored(site).holidays[1].enabled);
  ASSERT_EQ(post_form(*client, "/hol-toggle", "index=1").status, 303);
  EXPECT_FALSE(stored(site).holidays[1].enabled);
  // An index past the end changes nothing and says why.
  for (const std::string target : {"/hol-toggle", "/hol-remove"}) {
    const HttpResult r = post_form(*client, target, "index=2");
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("<p>Ungültiger Wert für „Feiertage“ (holidays): 2 – erlaubt sind 0 "
                          "bis 1.</p>"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(stored(site).holidays, c.holidays);
  }
  const std::string page = get_page(*client, "/settings").body;
  // The settings page contains the list builder's output unchanged, so the item checks apply to
  // the served page too.
  EXPECT_TRUE(contains(page, holiday_list_html(c.holidays)));
  EXPECT_TRUE(contains(page, "<li><b>2024-02-02</b> B &quot;&lt;&amp;&gt;&quot; – inaktiv"));
  // The button names what a click will do, so the disabled entry offers to activate it.
  EXPECT_TRUE(contains(page, "<button type=\"submit\">Aktivieren</button>"));
  ASSERT_EQ(post_form(*client, "/hol-remove", "index=0").status, 303);
  // The remaining entry still has its own name, date and disabled state, so the right one was
  // removed.
  EXPECT_EQ(stored(site).holidays, std::vector<config::Holiday>{c.holidays[1]});
}

TEST(Holidays, ItemMarkup) {
  // Each of the two forms carries its own hidden index, as a browser sends just the fields of the
  // form that was submitted. An enabled holiday is offered for deactivation.
  EXPECT_EQ(holiday_item_html(3, {"Neujahr", "2024-01-01", true}),
            "<li><b>2024-01-01</b> Neujahr – aktiv <form method=\"post\" action=\"/hol-toggle\" "
            "style=\"display:inline\"><input type=\"hidden\" name=\"index\" value=\"3\"><button "
            "type=\"submit\">Deaktivieren</button></form> <form method=\"post\" "
            "action=\"/hol-remove\" style=\"display:inline\"><input type=\"hidden\" "
            "name=\"index\" value=\"3\"><button type=\"submit\">Entfernen</button></form></li>");
}
