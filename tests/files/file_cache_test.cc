#include "files/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

namespace orvanta::files {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kType = "text/plain; charset=utf-8";

// Status of a regular file of `size` bytes last changed at `changed`
// seconds past the epoch.
struct stat FileStat(off_t size, time_t changed = 1000, ino_t ino = 7) {
  struct stat st {};
  st.st_dev = 1;
  st.st_ino = ino;
  st.st_mode = S_IFREG | 0644;
  st.st_size = size;
  st.st_mtim = {changed, 0};
  st.st_ctim = {changed, 0};
  return st;
}

system_clock::time_point At(time_t t) {
  return system_clock::time_point(seconds(t));
}

TEST(FileCacheTest, AdmitsSettledSmallRegularFilesOnly) {
  FileCache cache(
      {.entries = 4, .bytes = 100, .fileBytes = 10, .settle = seconds(2)});
  EXPECT_TRUE(cache.Admits(FileStat(10, 1000), At(1002)));
  EXPECT_TRUE(cache.Admits(FileStat(0, 1000), At(1002)));
  // Changed too recently: its times may not show a change made now.
  EXPECT_FALSE(cache.Admits(FileStat(10, 1000), At(1001)));
  struct stat recent = FileStat(10, 1000);
  recent.st_ctim = {1000, 1};
  EXPECT_FALSE(cache.Admits(recent, At(1002)));
  EXPECT_FALSE(cache.Admits(FileStat(11, 1000), At(1002)));
  struct stat dir = FileStat(10, 1000);
  dir.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(cache.Admits(dir, At(1002)));
  FileCache none({.entries = 0});
  EXPECT_FALSE(none.Admits(FileStat(1, 1000), At(5000)));
}

// Every change a stat can show makes the entry stale and drops it.
TEST(FileCacheTest, FindDropsAnEntryWhoseFileChanged) {
  struct Case {
    const char* name;
    void (*change)(struct stat&);
  };
  const Case cases[] = {
      {"inode (replaced by rename)", [](struct stat& s) { ++s.st_ino; }},
      {"device", [](struct stat& s) { ++s.st_dev; }},
      {"size", [](struct stat& s) { ++s.st_size; }},
      {"mtime", [](struct stat& s) { ++s.st_mtim.tv_nsec; }},
      {"ctime", [](struct stat& s) { ++s.st_ctim.tv_sec; }},
      {"permissions", [](struct stat& s) { s.st_mode &= ~0444u; }},
      {"owner", [](struct stat& s) { ++s.st_uid; }},
      {"group", [](struct stat& s) { ++s.st_gid; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileCache cache;
    const struct stat st = FileStat(5);
    cache.Store("./a.txt", st, "hello", kType);
    const CachedFile* hit = cache.Find("./a.txt", st);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->bytes, "hello");
    EXPECT_EQ(hit->type, kType);
    struct stat changed = st;
    c.change(changed);
    EXPECT_EQ(cache.Find("./a.txt", changed), nullptr);
    EXPECT_FALSE(cache.Contains("./a.txt"));
    EXPECT_EQ(cache.bytes(), 0u);
  }
}

TEST(FileCacheTest, StaysWithinEntriesAndBytesLeastRecentlyUsedOut) {
  FileCache cache({.entries = 3, .bytes = 10, .fileBytes = 10});
  cache.Store("a", FileStat(3, 1000, 1), "aaa", kType);
  cache.Store("b", FileStat(3, 1000, 2), "bbb", kType);
  cache.Store("c", FileStat(3, 1000, 3), "ccc", kType);
  // "a" is used again, so "b" is the least recently used.
  ASSERT_NE(cache.Find("a", FileStat(3, 1000, 1)), nullptr);
  cache.Store("d", FileStat(1, 1000, 4), "d", kType);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Contains("b"));
  EXPECT_TRUE(cache.Contains("a"));
  // 7 bytes held; 8 more need two entries out ("c", then "a").
  cache.Store("e", FileStat(8, 1000, 5), "eeeeeeee", kType);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), 9u);
  EXPECT_TRUE(cache.Contains("d"));
  EXPECT_TRUE(cache.Contains("e"));
  // Storing a path again replaces its entry.
  cache.Store("e", FileStat(2, 1000, 6), "ee", kType);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), 3u);
  const CachedFile* e = cache.Find("e", FileStat(2, 1000, 6));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->bytes, "ee");
  cache.Drop("e");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 1u);
}

}  // namespace
}  // namespace orvanta::files
