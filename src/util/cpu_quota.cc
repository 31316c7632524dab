#include "util/cpu_quota.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace orvanta {

namespace {

// Quota is a CPU bandwidth limit: `quota` us of CPU time every `period` us.
struct Quota {
  int64_t quota = 0;
  int64_t period = 0;
};

// Membership is one line of /proc/self/cgroup: "id:controllers:path".
struct Membership {
  std::string id;
  std::vector<std::string> controllers;  // empty for the v2 hierarchy
  std::string path;
};

// Mount is what this module needs of one line of /proc/self/mountinfo.
struct Mount {
  std::string root;    // the mount's root within its hierarchy
  std::string point;   // where it is mounted
  std::string fsType;  // "cgroup" or "cgroup2" for ours
  std::vector<std::string> superOptions;
};

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = std::min(s.find(sep, start), s.size());
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool Contains(const std::vector<std::string>& v, std::string_view word) {
  return std::find(v.begin(), v.end(), word) != v.end();
}

// Unescape undoes mountinfo's octal escapes ("\040" for a space).
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' &&
        s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 +
                                      (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<Membership> ReadMemberships(const std::filesystem::path& file) {
  std::vector<Membership> out;
  for (const std::string& line : ReadLines(file)) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) {
      continue;
    }
    Membership m{line.substr(0, a), {}, line.substr(b + 1)};
    const std::string_view controllers =
        std::string_view(line).substr(a + 1, b - a - 1);
    if (!controllers.empty()) {
      m.controllers = Split(controllers, ',');
    }
    out.push_back(std::move(m));
  }
  return out;
}

// ReadMounts keeps the cgroup mounts of a mountinfo file: "id parent
// major:minor root point options [optional fields] - type source super".
std::vector<Mount> ReadMounts(const std::filesystem::path& file) {
  std::vector<Mount> out;
  for (const std::string& line : ReadLines(file)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) {
      continue;
    }
    std::istringstream before(line.substr(0, dash));
    std::istringstream after(line.substr(dash + 3));
    std::string id, parent, device, root, point, type, source, super;
    if (!(before >> id >> parent >> device >> root >> point) ||
        !(after >> type >> source >> super)) {
      continue;
    }
    if (type != "cgroup" && type != "cgroup2") {
      continue;
    }
    out.push_back(
        Mount{Unescape(root), Unescape(point), type, Split(super, ',')});
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// ReadWords returns the whitespace-separated words of a small file, none
// when it cannot be read.
std::vector<std::string> ReadWords(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    words.push_back(std::move(w));
  }
  return words;
}

// QuotaV2 reads cgroup v2's cpu.max: "max <period>" or "<quota> <period>".
std::optional<Quota> QuotaV2(const std::filesystem::path& dir) {
  const auto words = ReadWords(dir / "cpu.max");
  if (words.size() != 2 || words[0] == "max") {
    return std::nullopt;
  }
  const auto quota = ParseInt(words[0]);
  const auto period = ParseInt(words[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) {
    return std::nullopt;
  }
  return Quota{*quota, *period};
}

// QuotaV1 reads cgroup v1's cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us.
std::optional<Quota> QuotaV1(const std::filesystem::path& dir) {
  const auto q = ReadWords(dir / "cpu.cfs_quota_us");
  const auto p = ReadWords(dir / "cpu.cfs_period_us");
  if (q.size() != 1 || p.size() != 1) {
    return std::nullopt;
  }
  const auto quota = ParseInt(q[0]);
  const auto period = ParseInt(p[0]);
  if (!quota || !period || *quota <= 0 || *period <= 0) {
    return std::nullopt;
  }
  return Quota{*quota, *period};
}

// Smaller returns whichever of two quotas allows less CPU time.
std::optional<Quota> Smaller(std::optional<Quota> a, std::optional<Quota> b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  // a.quota / a.period < b.quota / b.period, without rounding.
  const auto lhs = static_cast<__int128>(a->quota) * b->period;
  const auto rhs = static_cast<__int128>(b->quota) * a->period;
  return lhs <= rhs ? a : b;
}

// Walk reads `read` at the cgroup `path` of the hierarchy mounted at `mount`
// and at each of its ancestors within the mount, and returns the smallest
// quota found: a parent's limit binds its children too.
template <class Read>
std::optional<Quota> Walk(const std::filesystem::path& root, const Mount& mount,
                          const std::string& path, Read read) {
  // The cgroup's path below the mount's root. A mount whose root is not an
  // ancestor of the path (a cgroup namespace's view of another's mount)
  // leaves only the mount point itself to read.
  std::string_view relative = "/";
  if (mount.root == "/") {
    relative = path;
  } else if (path.starts_with(mount.root + "/")) {
    relative = std::string_view(path).substr(mount.root.size());
  }
  const std::filesystem::path top =
      root / std::filesystem::path(mount.point).relative_path();
  // The path's steps; one that climbs ("..") leaves only the mount point,
  // so nothing above it is ever read.
  std::vector<std::filesystem::path> steps;
  for (const auto& step : std::filesystem::path(relative).relative_path()) {
    if (step == "..") {
      steps.clear();
      break;
    }
    if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
  }
  std::optional<Quota> best;
  for (size_t depth = steps.size() + 1; depth-- > 0;) {
    std::filesystem::path dir = top;
    for (size_t i = 0; i < depth; ++i) {
      dir /= steps[i];
    }
    best = Smaller(best, read(dir));
  }
  return best;
}

// CgroupQuota is the smallest quota of both hierarchies under `root`.
std::optional<Quota> CgroupQuota(const std::string& rootText) {
  const std::filesystem::path root(rootText.empty() ? "/" : rootText);
  const auto memberships = ReadMemberships(root / "proc/self/cgroup");
  if (memberships.empty()) {
    return std::nullopt;
  }
  const auto mounts = ReadMounts(root / "proc/self/mountinfo");
  std::optional<Quota> best;
  for (const Membership& m : memberships) {
    const bool v2 = m.id == "0" && m.controllers.empty();
    const bool v1cpu = !v2 && Contains(m.controllers, "cpu");
    if (!v2 && !v1cpu) {
      continue;
    }
    for (const Mount& mount : mounts) {
      if (v2 && mount.fsType == "cgroup2") {
        best = Smaller(best, Walk(root, mount, m.path, QuotaV2));
        break;
      }
      if (v1cpu && mount.fsType == "cgroup" &&
          Contains(mount.superOptions, "cpu")) {
        best = Smaller(best, Walk(root, mount, m.path, QuotaV1));
        break;
      }
    }
  }
  return best;
}

}  // namespace

std::optional<double> CgroupCpuLimit(const std::string& root) {
  const auto q = CgroupQuota(root);
  if (!q) {
    return std::nullopt;
  }
  return static_cast<double>(q->quota) / static_cast<double>(q->period);
}

unsigned AffinityCpus() {
  // A mask for more CPUs than cpu_set_t holds: grow until the kernel takes it.
  for (size_t cpus = CPU_SETSIZE; cpus <= (1u << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) {
      break;
    }
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) {
      if (n > 0) {
        return static_cast<unsigned>(n);
      }
      break;
    }
    if (errno != EINVAL) {
      break;
    }
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned LoopCount(unsigned affinityCpus, const std::string& root) {
  unsigned n = std::max(1u, affinityCpus);
  if (const auto q = CgroupQuota(root)) {
    const int64_t cpus = (q->quota + q->period - 1) / q->period;
    if (cpus < static_cast<int64_t>(n)) {
      n = static_cast<unsigned>(std::max<int64_t>(1, cpus));
    }
  }
  return n;
}

unsigned LoopCount() { return LoopCount(AffinityCpus(), "/"); }

}  // namespace orvanta
