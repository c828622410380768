/*
 * Checks the arithmetic and German texts for freeing space on a stick and for judging whether
 * copied events are complete. The marks live in the item list itself: toggling, selecting all and
 * applying a plan change it, and the summary and the marked names are read from it afterwards. The
 * completeness part pairs stick folders with their source events, totals the audio on both sides
 * and words the differences.
 */
#include "gui/logic/free_space.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace korvendal;
using namespace korvendal::gui::logic;

TEST(FreeSpaceMb, ParseTable) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::uint64_t bytes;
  };
  // Typed megabytes are binary: 1.5 times 1,048,576 is 1,572,864 bytes, with comma or point as the
  // decimal mark. The whole trimmed text must be one number, so "12MB" and "1 5" give 0, as do
  // negative values and NaN. Values too large for 64 bits saturate at the maximum and do not wrap:
  // 17592186044416 is 2^44, and 2^44 times 2^20 is 2^64, one more than fits.
  const std::vector<Case> cases{
      {"", 0},
      {"   ", 0},
      {"abc", 0},
      {"1,5", 1'572'864},
      {"1.5", 1'572'864},
      {" 2 ", 2'097'152},
      {"\u00a0100\u3000", 104'857'600},
      {"+3", 3'145'728},
      {"-3", 0},
      {"-0", 0},
      {"0", 0},
      {".5", 524'288},
      {"1.", 1'048'576},
      {"1e3", 1'048'576'000},
      {"1,5,5", 0},
      {"1 5", 0},
      {"12MB", 0},
      {"0x10", 0},
      {"++1", 0},
      {"NaN", 0},
      {"nan", 0},
      {"nan(1)", 0},
      {"inf", kMax},
      {"-inf", 0},
      {"1e400", kMax},
      {"1e-400", 0},
      {"99999999999999999999", kMax},
      {"17592186044415", 17'592'186'044'415ULL * 1'048'576},  // just below 2^64 bytes
      {"17592186044416", kMax},                               // 2^64 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(needed_bytes_from_mb_text(c.text), c.bytes) << c.text;
}

TEST(FreeSpaceRows, RowsAndSummary) {
  // Displayed sizes are decimal and rounded down, unlike the typed ones: 600,000 bytes show as 0
  // MB and 2,500,000,000 as 2500 MB.
  auto items = stick_items_from(
      {{"2024-03-31 Ostern", 600'000}, {"Probe", 600'000}, {"Groß", 2'500'000'000}});
  auto rows = stick_rows(items);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (StickRow{"2024-03-31 Ostern", "0 MB", false}));
  EXPECT_EQ(rows[2].size_text, "2500 MB");
  EXPECT_EQ(stick_summary_text(items), "3 Einträge · 0 ausgewählt (0 MB)");

  // The summary divides the sum: two 0 MB rows make 1 MB together.
  toggle_item(items, 0);
  toggle_item(items, 1);
  EXPECT_EQ(stick_summary_text(items), "3 Einträge · 2 ausgewählt (1 MB)");
  EXPECT_EQ(marked_names(items), (std::vector<std::string>{"2024-03-31 Ostern", "Probe"}));

  toggle_item(items, 5);  // past the end: nothing
  EXPECT_EQ(marked_names(items).size(), 2u);
  // Index -1 lands on the first item, which is already marked, so the toggle clears it and only
  // Probe stays marked.
  toggle_item(items, -1);  // negative: the first
  EXPECT_EQ(marked_names(items), (std::vector<std::string>{"Probe"}));

  select_all_items(items, true);
  EXPECT_EQ(stick_summary_text(items), "3 Einträge · 3 ausgewählt (2501 MB)");
  // A plan replaces the marks and does not add to them: all three were marked, and only the one it
  // names remains. A name that is not on the stick is ignored, and an empty plan clears
  // everything.
  apply_free_plan(items, {"Groß", "nicht da"});
  EXPECT_EQ(marked_names(items), (std::vector<std::string>{"Groß"}));
  apply_free_plan(items, {});
  EXPECT_TRUE(marked_names(items).empty());
  select_all_items(items, true);
  select_all_items(items, false);
  EXPECT_TRUE(marked_names(items).empty());

  EXPECT_EQ(stick_summary_text({}), "Keine löschbaren Einträge auf dem Stick.");
  // One entry is one "Eintrag", marked or not.
  EXPECT_EQ(stick_summary_text({{"Probe", 600'000, false}}), "1 Eintrag · 0 ausgewählt (0 MB)");
  EXPECT_EQ(stick_summary_text({{"Probe", 2'000'000, true}}), "1 Eintrag · 1 ausgewählt (2 MB)");
  EXPECT_EQ(free_strategy(0), ipc::FreeStrategy::OldestEvent);
  EXPECT_EQ(free_strategy(1), ipc::FreeStrategy::EarliestCopied);
  // Index 0 selects OldestEvent; 1 and the out-of-range -7 both end at EarliestCopied, so here a
  // negative index does not count as the first.
  EXPECT_EQ(free_strategy(-7), ipc::FreeStrategy::EarliestCopied);
}

TEST(FreeSpaceDelete, OutcomeTexts) {
  EXPECT_EQ(deleted_text({2, {}}), "2 Eintrag/Einträge gelöscht.");
  // A single error switches to the other wording, which counts the errors but leaves out their
  // text.
  EXPECT_EQ(deleted_text({2, {"a: Zugriff verweigert"}}), "2 gelöscht, 1 Fehler.");
  EXPECT_EQ(deleted_text({0, {"x", "y"}}), "0 gelöscht, 2 Fehler.");
}

namespace {
event::EventFolder ev(std::optional<event::Date> date, std::string album, std::string path) {
  event::EventFolder e;
  e.date = date;
  e.album_name = std::move(album);
  e.path = std::move(path);
  return e;
}
}  // namespace

TEST(Completeness, Candidates) {
  const std::vector<std::vector<event::EventFolder>> lists{
      {ev(event::Date{2024, 3, 31}, "Ostern", "G/2024/Ostern"),
       ev(event::Date{2024, 4, 7}, "Predigt", "G/2024/Predigt"), ev(std::nullopt, "Zeitlos", ""),
       ev(std::nullopt, "Probe", "G/Probe")},
      {ev(event::Date{2024, 3, 31}, "Ostern", "K/Ostern")},
      {ev(std::nullopt, "Chor", "C/Chor")}};
  // A dated event is looked up as date plus album name, an undated one by album name alone. So
  // "Predigt" misses the event of 2024-04-07, "fremd" matches none, and "Zeitlos" is left out
  // because its event has no path.
  const std::vector<std::string> stick{
      "2024-03-31 Ostern", "Probe", "Zeitlos", "Chor", "fremd", "Predigt"};
  // Results follow the order of the source lists, not that of the stick. Two sources with the same
  // folder name both stay, so one stick folder can appear twice.
  EXPECT_EQ(completeness_candidates(lists, stick),
            (std::vector<CompletenessCandidate>{{"G/2024/Ostern", "2024-03-31 Ostern"},
                                                {"G/Probe", "Probe"},
                                                {"K/Ostern", "2024-03-31 Ostern"},
                                                {"C/Chor", "Chor"}}));
  EXPECT_TRUE(completeness_candidates(lists, {}).empty());
  EXPECT_EQ(completeness_start_text(4), "Prüfe Vollständigkeit (4 Termine) …");
}

TEST(Completeness, TotalsAndReport) {
  const std::vector<nextcloud::RemoteFile> source{{"G/Ostern/01.mp3", std::nullopt, 100},
                                                  {"G/Ostern/sub/02.MP3", std::nullopt, 200},
                                                  {"G/Ostern/Ostern.json", std::nullopt, 5},
                                                  {"G/Ostern/cover.jpg", std::nullopt, 50}};
  // Only the two MP3 files count, including the one in a subfolder and the one with an upper-case
  // extension: 100 + 200 = 300 bytes.
  const auto s = source_audio_totals(source);
  EXPECT_EQ(s, (AudioTotals{2, 300}));
  EXPECT_EQ(stick_audio_totals({{"01.mp3", 100}, {"02.MP3", 200}, {"Ostern.json", 1}}), s);
  // Same count, one file short: reported by bytes.
  const auto short_file = stick_audio_totals({{"01.mp3", 100}, {"02.mp3", 199}});
  EXPECT_EQ(completeness_report_entry("2024-03-31 Ostern", s, short_file),
            "2024-03-31 Ostern (2/2 Dateien)");
  EXPECT_EQ(completeness_report_entry("A", s, stick_audio_totals({{"01.mp3", 100}})),
            "A (1/2 Dateien)");
  // Equal totals give no entry at all, which is how a complete event stays out of the report.
  EXPECT_EQ(completeness_report_entry("A", s, s), std::nullopt);
  EXPECT_EQ(unreadable_source_entry("A"), "A (Quelle nicht lesbar)");
  EXPECT_EQ(album_root("/run/media/korvendal/A//", "2024-03-31 Ostern"),
            "/run/media/korvendal/A/2024-03-31 Ostern");
}

TEST(Completeness, ResultTexts) {
  EXPECT_EQ(completeness_result_text({}, 0, 3),
            "Vollständigkeit: nicht prüfbar (keine Verbindung?).");
  // A second argument of 0 gives the "nicht prüfbar" text even when the list holds an entry, so an
  // empty list alone never reads as success: compare the 3 of 3 case below.
  EXPECT_EQ(completeness_result_text({"A (Quelle nicht lesbar)"}, 0, 1),
            "Vollständigkeit: nicht prüfbar (keine Verbindung?).");
  EXPECT_EQ(completeness_result_text({}, 3, 3),
            "Vollständigkeit: alle 3 kopierten Termine vollständig. ✓");
  EXPECT_EQ(completeness_result_text({"A (1/2 Dateien)", "B (Quelle nicht lesbar)"}, 2, 3),
            "Vollständigkeit: 2 von 3 unvollständig – A (1/2 Dateien), B (Quelle nicht lesbar)");
}

// What the service did not give is never "kein USB-Speicher": its words when it answered, the
// header's short words for its silence or absence (whatever the cause).
TEST(Completeness, ServiceTexts) {
  EXPECT_EQ(completeness_service_text(ServiceState::Answered, "Dienst meldet: Testfehler"),
            "Vollständigkeit: Dienst meldet: Testfehler");
  // For the two states without an answer the detail after the colon is dropped; only an answering
  // service has its message passed through.
  EXPECT_EQ(completeness_service_text(ServiceState::NotAnswering,
                                      "Dienst antwortet nicht: Zeitüberschreitung beim Warten"),
            "Vollständigkeit: Dienst antwortet nicht.");
  EXPECT_EQ(completeness_service_text(ServiceState::Unreachable,
                                      "Dienst nicht erreichbar: Verbindung abgelehnt"),
            "Vollständigkeit: Dienst nicht erreichbar.");
}
