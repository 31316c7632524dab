/*
 * Keeps file contents in a list ordered by last use, with a map from path to list node and a
 * running sum of content sizes. Find and FindFresh both end in Keep, which compares the stored
 * file state with a new stat and moves the entry to the front or erases it. Store inserts at the
 * front after evicting from the back. Removal goes through Erase, which keeps list, map and sum in
 * step; a returned pointer lasts until its entry is erased.
 */
#include "files/file_cache.h"

#include <utility>

namespace orvanta::files {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileState FileState::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino,  st.st_mode, st.st_uid,
          st.st_gid, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileState::operator==(const FileState& o) const {
  return dev == o.dev && ino == o.ino && mode == o.mode && uid == o.uid &&
         gid == o.gid && size == o.size && SameTime(mtime, o.mtime) &&
         SameTime(ctime, o.ctime);
}

FileCache::FileCache(FileCacheLimits limits) : limits_(limits) {}

bool FileCache::Contains(std::string_view path) const {
  return map_.find(path) != map_.end();
}

// Keep returns the entry at `it` as the most recently used when `st`
// describes the file as it was read; otherwise, or with no `st`, it drops
// the entry and returns null.
const CachedFile* FileCache::Keep(List::iterator it, const struct stat* st) {
  if (st == nullptr || !(it->file.state == FileState::Of(*st))) {
    Erase(it);
    return nullptr;
  }
  // Splicing relinks the node without copying it, so the iterator in map_ stays valid.
  lru_.splice(lru_.begin(), lru_, it);
  return &it->file;
}

const CachedFile* FileCache::Find(std::string_view path,
                                  const struct stat& st) {
  const auto it = map_.find(path);
  return it == map_.end() ? nullptr : Keep(it->second, &st);
}

const CachedFile* FileCache::FindFresh(const std::string& path,
                                       struct stat& st) {
  const auto it = map_.find(path);
  if (it == map_.end()) {
    return nullptr;
  }
  return Keep(it->second, ::stat(path.c_str(), &st) == 0 ? &st : nullptr);
}

void FileCache::Drop(std::string_view path) {
  if (const auto it = map_.find(path); it != map_.end()) {
    Erase(it->second);
  }
}

bool FileCache::Admits(const struct stat& st,
                       std::chrono::system_clock::time_point now) const {
  if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > limits_.fileBytes ||
      static_cast<uint64_t>(st.st_size) > limits_.bytes ||
      limits_.entries == 0) {
    return false;
  }
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) +
          std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  // With settle at 2 s, a file changed at 100.5 s is admitted from 102.5 s on; a ctime ahead of
  // `now` is refused.
  return changed + limits_.settle <= now;
}

const CachedFile& FileCache::Store(std::string_view path, const struct stat& st,
                                   std::string bytes, std::string_view type) {
  // The old entry must go first: emplace would not replace an existing key, and its bytes would
  // count against the limit.
  Drop(path);
  while (!lru_.empty() && (map_.size() + 1 > limits_.entries ||
                           bytes_ + bytes.size() > limits_.bytes)) {
    Erase(std::prev(lru_.end()));
  }
  // Read the size before the move below empties `bytes`.
  bytes_ += bytes.size();
  lru_.push_front(Entry{std::string(path),
                        CachedFile{FileState::Of(st), std::move(bytes), type}});
  map_.emplace(lru_.front().path, lru_.begin());
  return lru_.front().file;
}

void FileCache::Erase(List::iterator it) {
  // The node goes last, since the size and the map key are read from it.
  bytes_ -= it->file.bytes.size();
  map_.erase(map_.find(it->path));
  lru_.erase(it);
}

}  // namespace orvanta::files
