/*
 * Exercises a cache that maps a key to a list of event folders and the Unix second they were
 * fetched, and that is kept on disk as JSON. The cases fill it with insert, write it with save,
 * read it back with load and look up entries with get, which ignores age, or get_fresh, which
 * applies an age limit. In these cases a file that is missing or malformed loads as an empty cache
 * instead of an error. The last case drives update, which wraps load, change and save into one
 * step, from several threads.
 */
#include "config/event_cache.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_util.hpp"

using namespace korvendal;
using namespace korvendal::config;
using event::Date;
using event::EventFolder;

namespace {

// The quotes inside the daytime make the JSON writer escape something, and album name and path
// derive from the name so that events differ.
EventFolder sample(std::string name, std::optional<Date> date = Date{2025, 3, 9}) {
  return EventFolder{name, date, U'a', "Abend \"x\"", "Album " + name, "Gottesdienste/" + name};
}

TEST(EventCache, MissingFileIsEmptyAndSaveCreatesFolder) {
  kvtest::TempDir dir;
  // Two folder levels are missing here, so save has to create the whole chain, not just the last
  // folder.
  const auto p = dir / "cfg" / "korvendal" / "events-cache.json";
  EventCache cache = EventCache::load(p);
  EXPECT_TRUE(cache.entries.empty());
  ASSERT_TRUE(cache.save(p));
  EXPECT_EQ(kvtest::read_file(p), R"({"entries":{}})");
}

TEST(EventCache, CompactGoldenAndRoundTrip) {
  kvtest::TempDir dir;
  const auto p = dir / "events-branches.json";
  EventCache cache;
  // The keys go in as Gottesdienste, leer, alt but are expected as Gottesdienste, alt, leer:
  // output is in byte order, where upper case sorts before lower case.
  cache.insert("Gottesdienste", {sample("2025-03-09 a Abend")}, 1741500000);
  cache.insert("leer", {}, 5);
  // Covers the optional fields written as null, an empty path and a negative year.
  cache.insert("alt",
               {EventFolder{"ohne Datum", std::nullopt, std::nullopt, std::nullopt, "A", ""},
                sample("Zeitenwende", Date{-44, 3, 15})},
               7);
  ASSERT_TRUE(cache.save(p));
  const std::string text = kvtest::read_file(p);
  EXPECT_EQ(
      text,
      R"({"entries":{"Gottesdienste":{"fetched_at":1741500000,"events":[{"folder_name":)"
      R"("2025-03-09 a Abend","date":{"year":2025,"month":3,"day":9},"sorthelper":"a",)"
      R"("daytime":"Abend \"x\"","album_name":"Album 2025-03-09 a Abend","path":)"
      R"("Gottesdienste/2025-03-09 a Abend"}]},"alt":{"fetched_at":7,"events":[{"folder_name":)"
      R"("ohne Datum","date":null,"sorthelper":null,"daytime":null,"album_name":"A","path":""},)"
      R"({"folder_name":"Zeitenwende","date":{"year":-44,"month":3,"day":15},"sorthelper":"a",)"
      R"("daytime":"Abend \"x\"","album_name":"Album Zeitenwende","path":)"
      R"("Gottesdienste/Zeitenwende"}]},"leer":{"fetched_at":5,"events":[]}}})");
  EXPECT_EQ(EventCache::load(p), cache);
  // A key with no events is still known: get returns a pointer to an empty list, whereas an absent
  // key gives nullptr.
  ASSERT_NE(cache.get("leer"), nullptr);
  EXPECT_TRUE(cache.get("leer")->empty());
}

TEST(EventCache, UnreadableFilesLoadEmpty) {
  kvtest::TempDir dir;
  const auto p = dir / "events-cache.json";
  const char* good_event =
      R"({"folder_name":"f","date":null,"sorthelper":null,"daytime":null,"album_name":"A"})";
  // The newline and space after the last brace must be accepted; other trailing text is rejected,
  // as the `x` case below shows.
  kvtest::write_file(
      p, std::string(R"({"entries":{"k":{"fetched_at":1,"events":[)") + good_event + "]}}}\n ");
  EventCache ok = EventCache::load(p);
  ASSERT_NE(ok.get("k"), nullptr);
  EXPECT_EQ(ok.get("k")->at(0).path, "");  // `path` may be left out

  // One bad value discards the whole file. `path` may be absent but not null, and the sorthelper
  // holds one character, so "ab" fails. The last text is an ordinary literal because a raw one
  // would not turn \xff into the single byte that is invalid UTF-8.
  const std::string bad[] = {
      R"({"entries":{"k":{"fetched_at":1,"events":[{"folder_name":"f"}]}}})",  // no album_name
      R"({"entries":{"k":{"fetched_at":1,"events":[{"folder_name":"f","album_name":"A","sorthelper":"ab"}]}}})",
      R"({"entries":{"k":{"fetched_at":1,"events":[{"folder_name":"f","album_name":"A","path":null}]}}})",
      R"({"entries":{"k":{"fetched_at":-1,"events":[]}}})",
      R"({"entries":{}} x)",
      R"({})",
      "",
      "{\"entries\":{\"\xff\":{\"fetched_at\":1,\"events\":[]}}}",
  };
  for (const auto& text : bad) {
    kvtest::write_file(p, text);
    EXPECT_TRUE(EventCache::load(p).entries.empty()) << text;
  }
  // A folder in place of the file must also load as empty; the file has to go first to free the
  // name.
  std::filesystem::remove(p);
  std::filesystem::create_directory(p);
  EXPECT_TRUE(EventCache::load(p).entries.empty());
}

TEST(EventCache, RepeatedKeyKeepsLaterValue) {
  // Map keys and record fields differ: a repeated map key overwrites, while a repeated field is an
  // error, placed at the closing quote of the second name, column 23.
  auto c = json::from_json<EventCache>(
      R"({"entries":{"k":{"fetched_at":1,"events":[]},"k":{"fetched_at":2,"events":[]}}})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->entries.at("k").fetched_at, 2u);
  EXPECT_EQ(json::from_json<EventCache>(R"({"entries":{},"entries":{}})").error(),
            "duplicate field `entries` at line 1 column 23");
}

TEST(EventCache, Freshness) {
  EventCache cache;
  const std::int64_t now = 1'800'000'000;
  // The limit is inclusive: an age of exactly 86400 seconds is fresh, 86401 is not. An entry from
  // the future counts as fresh even with a limit of 0.
  cache.insert("day", {sample("a")}, now - 86400);
  cache.insert("older", {sample("b")}, now - 86401);
  cache.insert("future", {sample("c")}, now + 1000);
  EXPECT_NE(cache.get_fresh("day", 86400, now), nullptr);
  EXPECT_EQ(cache.get_fresh("older", 86400, now), nullptr);
  EXPECT_NE(cache.get("older"), nullptr);
  EXPECT_NE(cache.get_fresh("future", 0, now), nullptr);
  EXPECT_EQ(cache.get_fresh("none", 86400, now), nullptr);
  EXPECT_EQ(cache.get("none"), nullptr);
  EXPECT_NE(cache.get_fresh("older", 0, -5), nullptr);  // clock before 1970: all fresh

  cache.insert("day", {sample("x"), sample("y")}, -10);  // replaces, before 1970 stores 0
  EXPECT_EQ(cache.entries.at("day").fetched_at, 0u);
  EXPECT_EQ(cache.get("day")->size(), 2u);
  // Without a time argument both calls use the current clock, and 60 seconds leave room for a slow
  // run.
  cache.insert("now", {});
  EXPECT_NE(cache.get_fresh("now", 60), nullptr);
}

TEST(EventCache, SaveIntoFileParentFails) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "file", "x");
  EXPECT_FALSE(EventCache{}.save(dir / "file" / "events-cache.json"));
  EXPECT_EQ(kvtest::read_file(dir / "file"), "x");
}

// Load-change-save of one file is serialised within the process: no worker's
// entries are lost to another's save.
TEST(EventCache, ConcurrentUpdatesKeepEveryEntry) {
  kvtest::TempDir dir;
  const auto p = dir / "events-branches.json";
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; p can be a reference
    // since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = EventCache::update(p, [&](EventCache& c) {
          c.insert(std::to_string(t) + "/" + std::to_string(i), {sample("e")});
          return true;
        });
        // A failed ASSERT returns from this lambda only, so it ends one worker and not the test.
        ASSERT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  // The keys "0/0" to "3/14" are distinct, so 4 * 15 = 60 entries must remain; a lost update would
  // leave fewer.
  EXPECT_EQ(EventCache::load(p).entries.size(), static_cast<std::size_t>(kThreads * kEach));

  // No save when the change says so.
  const std::string before = kvtest::read_file(p);
  ASSERT_TRUE(EventCache::update(p, [](EventCache& c) {
    c.entries.clear();
    return false;
  }));
  EXPECT_EQ(kvtest::read_file(p), before);
}

}  // namespace
