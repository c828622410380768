/*
 * Pins the single German line that copy_outcome_text makes from a CopyStatus after a copy has
 * ended. The first test compares whole sentences over a table of endings, the second checks that a
 * long kept album name appears exactly once, and the third passes a predicate limiting the length
 * and checks what is dropped first. Two helpers build the failed files and the failed status, so
 * the cases show little more than what differs.
 */
#include "gui/logic/copy_outcome.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace korvendal::gui::logic {
namespace {

using records::CopyOutcome;
using records::CopyStatus;
using records::FailedFile;
using records::LeftOnStick;

// The full stop counts: it closes the sentence when all files share this reason, and has to vanish
// when the reason stands in parentheses after a file name.
constexpr const char* kFull = "kein Platz mehr auf dem USB-Stick – nicht kopiert.";

// Both ends are included: files(3, 22, …) gives twenty entries, 03 to 22. A first above last gives
// none.
std::vector<FailedFile> files(int first, int last, const std::string& reason) {
  std::vector<FailedFile> out;
  for (int i = first; i <= last; ++i) out.push_back({fmt::format("{:02} Lied.mp3", i), reason});
  return out;
}

// CopyStatus is filled by position, so these values must follow the order of its members.
CopyStatus failed(std::uint64_t done, std::uint64_t total, std::string last_error,
                  std::optional<CopyOutcome> outcome) {
  return CopyStatus{
      false, done, total, "Fehlgeschlagen", std::move(last_error), std::move(outcome)};
}

TEST(CopyOutcomeText, OneSentencePerEnding) {
  const std::string kept = "2024-03-10 Abend (unvollständig)";
  struct Case {
    const char* what;
    CopyStatus status;
    std::string line;
  };
  // For a failure with a count above zero the sentence is built from the outcome and last_error is
  // ignored, hence the bare "x" in several cases. With no outcome or a count of zero, last_error
  // follows "Fehler: " unchanged. At most five names are shown, and the remainder comes from the
  // count, not from the list: 28 failed gives 28 - 5 = 23 more, and 100 failed with twenty listed
  // gives 95.
  const Case cases[] = {
      {"finished",
       {false, 3, 3, "Fertig: 2024-03-10 Abend", std::nullopt},
       "Fertig: 2024-03-10 Abend"},
      {"cancelled, nothing kept", {false, 1, 3, "Abgebrochen", std::nullopt}, "Abgebrochen"},
      {"cancelled, the album kept",
       {false, 2, 3, "Abgebrochen", std::nullopt, CopyOutcome{kept, std::nullopt, 0, {}}},
       "Abgebrochen – angefangenes Album auf dem Stick behalten als „" + kept + "“"},
      {"stick pulled out",
       {false, 1, 3, "Fehlgeschlagen", "USB-Stick wurde während des Kopierens entfernt – …"},
       "Fehler: USB-Stick wurde während des Kopierens entfernt – …"},
      // An older service gives no values: its text as it is.
      {"failed, an older service", failed(2, 30, "Kopiert mit Fehlern: a; b", std::nullopt),
       "Fehler: Kopiert mit Fehlern: a; b"},
      // A failure before any file, or of the loop as a whole: the service's text says it all.
      {"failed, no file failed on its own",
       failed(0, 30,
              "Kopieren fehlgeschlagen: „A“ ist kein Ordner. " + records::kept_album_text(kept),
              CopyOutcome{kept, std::nullopt, 0, {}}),
       "Fehler: Kopieren fehlgeschlagen: „A“ ist kein Ordner. " + records::kept_album_text(kept)},
      {"the stick full after 2 of 30",
       failed(2, 30, "Kopiert mit Fehlern: 28 von 30 Dateien – …",
              CopyOutcome{kept, std::nullopt, 28, files(3, 22, kFull)}),
       "Fehler: 28 von 30 Dateien fehlgeschlagen – 03 Lied.mp3, 04 Lied.mp3, 05 Lied.mp3, "
       "06 Lied.mp3, 07 Lied.mp3 … und 23 weitere: kein Platz mehr auf dem USB-Stick – nicht "
       "kopiert. Die übrigen Dateien bleiben als „" +
           kept + "“ auf dem USB-Stick."},
      {"five failed: all named",
       failed(25, 30, "x", CopyOutcome{std::nullopt, LeftOnStick::Restored, 5, files(1, 5, kFull)}),
       "Fehler: 5 von 30 Dateien fehlgeschlagen – 01 Lied.mp3, 02 Lied.mp3, 03 Lied.mp3, "
       "04 Lied.mp3, 05 Lied.mp3: kein Platz mehr auf dem USB-Stick – nicht kopiert. Alles, was "
       "dieser Kopiervorgang geschrieben hatte, ist wieder entfernt – der USB-Stick ist wie "
       "vorher."},
      {"six failed: one more",
       failed(0, 6, "x", CopyOutcome{std::nullopt, LeftOnStick::Removed, 6, files(1, 6, kFull)}),
       "Fehler: 6 von 6 Dateien fehlgeschlagen – 01 Lied.mp3, 02 Lied.mp3, 03 Lied.mp3, "
       "04 Lied.mp3, 05 Lied.mp3 … und 1 weitere: kein Platz mehr auf dem USB-Stick – nicht "
       "kopiert. Nichts davon ist auf dem USB-Stick geblieben."},
      // Each file with its own reason, without the reason's full stop before the next name.
      {"reasons of their own",
       failed(1, 3, "x",
              CopyOutcome{std::nullopt,
                          LeftOnStick::Marked,
                          2,
                          {{"01.mp3", "Prüfsumme weicht ab"}, {"02.mp3", kFull}}}),
       "Fehler: 2 von 3 Dateien fehlgeschlagen – 01.mp3 (Prüfsumme weicht ab), 02.mp3 (kein Platz "
       "mehr auf dem USB-Stick – nicht kopiert). Was geschrieben wurde, bleibt als unfertig "
       "markiert auf dem USB-Stick und wird beim nächsten Einstecken entfernt."},
      {"many failed, twenty listed",
       failed(0, 100, "x", CopyOutcome{std::nullopt, std::nullopt, 100, files(1, 20, "kaputt")}),
       "Fehler: 100 von 100 Dateien fehlgeschlagen – 01 Lied.mp3, 02 Lied.mp3, 03 Lied.mp3, "
       "04 Lied.mp3, 05 Lied.mp3 … und 95 weitere: kaputt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = copy_outcome_text(c.status);
    EXPECT_EQ(line, c.line);
    // Checked for every ending: a reason's own full stop must not run into a separator.
    EXPECT_EQ(line.find(".;"), std::string::npos);
  }
}

// However long the kept album's name (the service shortens the head of long names), the line
// names the folder the service kept, once.
TEST(CopyOutcomeText, NamesTheKeptAlbumOnce) {
  for (const std::size_t bytes : {230u, 245u, 255u}) {
    const std::string kept = std::string(bytes - 18, 'a') + " (unvollständig)";
    // A cancelled and a failed copy put the name into different sentences, so both are tried.
    for (const CopyStatus& s :
         {CopyStatus{false, 2, 3, "Abgebrochen", std::nullopt, CopyOutcome{kept, {}, 0, {}}},
          failed(2, 30, "x", CopyOutcome{kept, {}, 28, files(3, 30, kFull)})}) {
      const std::string line = copy_outcome_text(s);
      const std::size_t first = line.find(kept);
      // Has to stop on a miss: npos + 1 wraps to 0, and the search below would then find nothing
      // and pass.
      ASSERT_NE(first, std::string::npos) << line;
      EXPECT_EQ(line.find(kept, first + 1), std::string::npos) << line;
    }
  }
}

// Where the whole sentence does not fit, the failure list gives way: a file name at a time, then
// the reason; the kept album's name stays whole, and the count stays.
TEST(CopyOutcomeText, ALongEndingShortensTheFailureListNotTheAlbum) {
  const std::string kept = std::string(237, 'a') + " (unvollständig)";
  const CopyStatus s = failed(2, 30, "x", CopyOutcome{kept, {}, 28, files(3, 30, kFull)});
  const std::string whole = copy_outcome_text(s);
  struct Case {
    std::size_t most;  // the longest text that fits, in bytes
    std::size_t names;
    bool reason;
  };
  const std::string album = records::kept_album_text(kept);
  // The limits are album.size() plus the room for all that precedes it. One name needs exactly 130
  // bytes: 40 for the count sentence, 5 for the dash with its spaces, 11 for the name, 19 for " …
  // und 27 weitere", 2 for the colon and space, 52 for the reason and 1 space. A limit of 1 fits
  // nothing, and the shortest form is still returned.
  const Case cases[] = {
      {whole.size(), 5, true},       {whole.size() - 1, 4, true},   {album.size() + 130, 1, true},
      {album.size() + 110, 0, true}, {album.size() + 60, 0, false}, {1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.most);
    const std::string line =
        copy_outcome_text(s, [&](std::string_view text) { return text.size() <= c.most; });
    std::size_t names = 0;
    for (std::size_t at = line.find("Lied.mp3"); at != std::string::npos;
         at = line.find("Lied.mp3", at + 1))
      ++names;
    EXPECT_EQ(names, c.names) << line;
    EXPECT_EQ(line.find("kein Platz") != std::string::npos, c.reason) << line;
    EXPECT_TRUE(line.starts_with("Fehler: 28 von 30 Dateien fehlgeschlagen")) << line;
    EXPECT_TRUE(line.ends_with(album)) << line;
    if (c.names > 0) {
      // Names dropped for length move into the remainder: 4 shown gives 24 more, 1 shown gives 27.
      EXPECT_NE(line.find(fmt::format("… und {} weitere", 28 - c.names)), std::string::npos);
    } else {
      EXPECT_EQ(line.find("weitere"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace korvendal::gui::logic
