/*
 * Pins the rules by which a folder picker walks a Nextcloud tree and turns the chosen folder into
 * an event type. Entering or going up yields a path plus its title, a listing yields rows that
 * carry the full path to enter next, and taking a folder joins a typed name with the current path.
 * The listings are built by hand, so no server is needed.
 */
#include "gui/logic/folder_picker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvendal;
using namespace korvendal::gui::logic;
using nextcloud::DavEntry;

namespace {
DavEntry folder(std::string href, std::string name) {
  DavEntry e;
  e.href = std::move(href);
  e.name = std::move(name);
  e.is_collection = true;
  return e;
}
DavEntry file(std::string href, std::string name) {
  DavEntry e = folder(std::move(href), std::move(name));
  e.is_collection = false;
  return e;
}
}  // namespace

TEST(FolderPicker, PathTable) {
  struct Case {
    std::string step;  // "enter" or "up"
    std::string from;  // the row path or the current path
    FolderStep want;
  };
  // Each result pairs the path with its last segment as the title: going up from A/B/C drops C and
  // gives A/B titled B. A single segment leads up to the empty path, which stands for the root.
  const std::vector<Case> cases{
      {"enter", "Gottesdienste", {"Gottesdienste", "Gottesdienste"}},
      {"enter", "Gottesdienste/2024", {"Gottesdienste/2024", "2024"}},
      {"enter", "A/B/C d", {"A/B/C d", "C d"}},
      {"up", "Gottesdienste/2024", {"Gottesdienste", "Gottesdienste"}},
      {"up", "A/B/C", {"A/B", "B"}},
      {"up", "Gottesdienste", {"", ""}},
      {"up", "", {"", ""}},  // up at the root lists the root again
  };
  for (const auto& c : cases) {
    const auto got = c.step == "enter" ? folder_enter(c.from) : folder_up(c.from);
    EXPECT_EQ(got, c.want) << c.step << " " << c.from;
  }
  EXPECT_EQ(trim_slashes("//a/b//"), "a/b");
  EXPECT_EQ(trim_slashes("/"), "");
  EXPECT_EQ(last_segment("a/b"), "b");
  EXPECT_EQ(parent_path("a"), "");
}

TEST(FolderPicker, RowsOfARootListing) {
  const std::vector<DavEntry> entries{
      folder("/remote.php/dav/files/kiosk/", "kiosk"),  // the root's own entry
      folder("/remote.php/dav/files/kiosk/Gottesdienste/", "Gottesdienste"),
      file("/remote.php/dav/files/kiosk/notiz.txt", "notiz.txt"),
      folder("/remote.php/dav/files/kiosk/Konferenzen%202024/", "Konferenzen 2024"),
      folder("/remote.php/dav/files/kiosk/x/", ""),
  };
  // The plain file and the folder with a blank name yield no row. Paths are built from the decoded
  // name, hence a space and not %20.
  EXPECT_EQ(folder_rows_from_listing("", entries, "kiosk"),
            (std::vector<FolderRow>{{"Gottesdienste", "Gottesdienste"},
                                    {"Konferenzen 2024", "Konferenzen 2024"}}));
}

// Both entries named 2024 vanish: the listed folder itself and its child 2024/2024. The others
// keep the listing's order, and slashes around the requested path change nothing.
TEST(FolderPicker, RowsDropTheOwnEntryAndSubFoldersNamedLikeTheParent) {
  const std::vector<DavEntry> entries{
      folder("/remote.php/dav/files/kiosk/Gottesdienste/2024/", "2024"),
      folder("/remote.php/dav/files/kiosk/Gottesdienste/2024/2024/", "2024"),
      folder("/remote.php/dav/files/kiosk/Gottesdienste/2024/M%C3%A4rz/", "März"),
      folder("/remote.php/dav/files/kiosk/Gottesdienste/2024/April/", "April"),
  };
  const std::vector<FolderRow> want{{"März", "Gottesdienste/2024/März"},
                                    {"April", "Gottesdienste/2024/April"}};
  EXPECT_EQ(folder_rows_from_listing("Gottesdienste/2024", entries, "kiosk"), want);
  EXPECT_EQ(folder_rows_from_listing("/Gottesdienste/2024/", entries, "kiosk"), want);
}

TEST(FolderPicker, TakeAtRootOrBlankNameSaysWhy) {
  EXPECT_EQ(folder_take("Predigten", "").error(), kFolderRootRefusedText);
  for (const char* blank : {"", " \u00a0 "}) {
    const auto refused = folder_take(blank, "Gottesdienste");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Ungültiger Wert für „Name“")) << refused.error();
  }
  // The name loses its outer blanks, the path gains a leading slash, and the filter is empty with
  // the month view.
  const auto t = folder_take("  Predigten 2024 ", "Gottesdienste/2024");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (config::EventType{"Predigten 2024", "/Gottesdienste/2024", "",
                                   config::ViewMode::Month}));
  EXPECT_EQ(folder_error_text("Nicht verbunden"), "Fehler: Nicht verbunden");
  EXPECT_EQ(kFolderLoadingText, "Lade \u2026");
}
