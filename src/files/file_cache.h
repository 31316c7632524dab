#ifndef ORVANTA_FILES_FILE_CACHE_H_
#define ORVANTA_FILES_FILE_CACHE_H_

// The bytes of recently served small files, kept while a fresh stat of
// each file says it has not changed.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvanta::files {

// FileCacheLimits bounds one cache.
struct FileCacheLimits {
  size_t entries = 64;             // files kept at most
  size_t bytes = 1 << 20;          // their bytes together
  size_t fileBytes = 64 << 10;     // the largest file kept
  std::chrono::nanoseconds settle  // see FileCache::Admits
      = std::chrono::seconds(2);
};

// FileState is what a stat of a file says that its bytes and its answer
// depend on: which file it is, its type and permissions, owner, size and
// both times. Any write, rename over it, chmod or chown changes it.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileState Of(const struct stat& st);
  bool operator==(const FileState& o) const;
};

// CachedFile is one kept file: its state when it was read, its bytes and
// its content type (a view of a static table).
struct CachedFile {
  FileState state;
  std::string bytes;
  std::string_view type;
};

// FileCache keeps the bytes of small regular files by path, least
// recently used first out, within its limits. It is not thread-safe: each
// event loop has its own.
class FileCache {
 public:
  explicit FileCache(FileCacheLimits limits = {});
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // Contains is true when an entry for `path` is kept (valid or not).
  bool Contains(std::string_view path) const;

  // Find returns the entry for `path` when `st`, a stat of the path taken
  // now, describes the file in the state it was read in; otherwise it drops
  // the entry, if any, and returns null. Drop drops it unconditionally.
  const CachedFile* Find(std::string_view path, const struct stat& st);
  // FindFresh is Find with the stat taken here, into `st`, and only when an
  // entry for `path` is kept: a path not kept costs no system call. A path
  // that can no longer be stat'ed loses its entry.
  const CachedFile* FindFresh(const std::string& path, struct stat& st);
  void Drop(std::string_view path);

  // Admits is true when a file of status `st` may be kept: a regular file
  // no larger than the limit whose last change (ctime) lies at least
  // `settle` before `now`. A file changed within the last moments could be
  // changed again within the file system's time granularity without its
  // times showing it, so it is read afresh until it has settled.
  bool Admits(const struct stat& st,
              std::chrono::system_clock::time_point now) const;

  // Store keeps `bytes` as the content of the file at `path` of status
  // `st`, replacing an older entry and dropping the least recently used
  // ones to stay within the limits. Returns the entry.
  const CachedFile& Store(std::string_view path, const struct stat& st,
                          std::string bytes, std::string_view type);

  size_t size() const { return map_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string path;
    CachedFile file;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  using List = std::list<Entry>;

  void Erase(List::iterator it);
  const CachedFile* Keep(List::iterator it, const struct stat* st);

  FileCacheLimits limits_;
  List lru_;  // most recently used first
  std::unordered_map<std::string, List::iterator, Hash, std::equal_to<>> map_;
  size_t bytes_ = 0;
};

}  // namespace orvanta::files

#endif  // ORVANTA_FILES_FILE_CACHE_H_
