/*
 * Builds small proc and sys/fs/cgroup trees under a temporary directory and checks the CPU limit
 * and loop count worked out from them. Each row of kCases becomes one test: SetUp makes the
 * directory, the body writes the row's files, LoopCount and CgroupCpuLimit read them through the
 * root they are given, and TearDown removes the tree. The last test uses the real machine instead,
 * so it checks relations between counts rather than fixed numbers.
 */
#include "util/cpu_quota.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// A mountinfo line for a cgroup mount: `root` within the hierarchy, at
// `point`, of `type` with `super` options.
std::string MountLine(int id, const std::string& root, const std::string& point,
                      const std::string& type, const std::string& super) {
  // `id` serves as both the mount ID and the device's minor number, so different ids keep the
  // lines of one tree distinct. The lone dash ends the optional fields; type, source and super
  // options follow it.
  return std::to_string(id) + " 22 0:" + std::to_string(id) + " " + root + " " +
         point + " rw,nosuid,nodev,noexec,relatime shared:9 - " + type + " " +
         type + " " + super + "\n";
}

const std::string kOtherMounts =
    "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n"
    "25 22 0:24 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n";

// One tree and what must come out of it. `name` becomes part of the test's name, so it has to be
// unique and free of spaces and punctuation.
struct Case {
  const char* name;
  std::string cgroup;                        // proc/self/cgroup
  std::string mountinfo;                     // proc/self/mountinfo
  std::map<std::string, std::string> files;  // path below the root: text
  unsigned affinity;
  unsigned wantLoops;
  double wantLimit;  // 0: no quota
};

// The same layout as a Debian host with a hybrid hierarchy: v1 controllers
// and an unused "0::" line.
const std::string kHybridCgroup =
    "4:memory:/pod\n3:cpuset:/pod\n2:cpuacct:/pod\n1:cpu:/pod\n0::/\n";
// Joined at start-up, so kOtherMounts has to stay above it: strings at namespace scope are
// initialised in order of definition. No memory or cgroup2 mount is present, although
// kHybridCgroup lists both hierarchies.
const std::string kHybridMounts =
    kOtherMounts +
    MountLine(32, "/", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu") +
    MountLine(33, "/", "/sys/fs/cgroup/cpuacct", "cgroup", "rw,cpuacct") +
    MountLine(34, "/", "/sys/fs/cgroup/cpuset", "cgroup", "rw,cpuset");
const std::string kV2Mounts =
    "22 1 0:21 / /sys rw - sysfs sysfs rw\n" +
    MountLine(30, "/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate");

// The expected limit is the smallest quota / period from the process's cgroup up to the mount
// point; the loop count is that limit rounded up, at least 1 and otherwise at most the affinity.
// In V2ParentBinds the levels give no quota, 100000 / 100000 = 1 and 400000 / 100000 = 4, so the
// limit is 1. V2RoundedUp gives 1.5 and so 2 loops, while QuotaAboveMask keeps its limit of 16 but
// gets 4 loops.
const Case kCases[] = {
    {"V2QuotaOfTwo",
     "0::/kubepods/pod1/ctr\n",
     kV2Mounts,
     {{"sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "200000 100000\n"}},
     8,
     2,
     2.0},
    {"V2NoQuota",
     "0::/user.slice\n",
     kV2Mounts,
     {{"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
     8,
     8,
     0},
    {"V2RoundedUp",
     "0::/a\n",
     kV2Mounts,
     {{"sys/fs/cgroup/a/cpu.max", "150000 100000\n"}},
     8,
     2,
     1.5},
    {"V2ParentBinds",
     "0::/kubepods/pod1/ctr\n",
     kV2Mounts,
     {{"sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/kubepods/pod1/cpu.max", "100000 100000\n"},
      {"sys/fs/cgroup/kubepods/cpu.max", "400000 100000\n"}},
     8,
     1,
     1.0},
    {"V2ChildBindsUnderLooserParent",
     "0::/p/c\n",
     kV2Mounts,
     {{"sys/fs/cgroup/p/c/cpu.max", "50000 50000\n"},
      {"sys/fs/cgroup/p/cpu.max", "300000 100000\n"}},
     8,
     1,
     1.0},
    {"V2InCgroupNamespace",
     "0::/\n",
     kV2Mounts,
     {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
     8,
     2,
     2.0},
    {"V1Hybrid",
     kHybridCgroup,
     kHybridMounts,
     {{"sys/fs/cgroup/cpu/pod/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpu/pod/cpu.cfs_period_us", "100000\n"},
      // cpuset is not cpu: files there are not read.
      {"sys/fs/cgroup/cpuset/pod/cpu.cfs_quota_us", "1\n"},
      {"sys/fs/cgroup/cpuset/pod/cpu.cfs_period_us", "100000\n"}},
     8,
     1,
     1.0},
    {"V1NoQuota",
     kHybridCgroup,
     kHybridMounts,
     {{"sys/fs/cgroup/cpu/pod/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu/pod/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
     6,
     6,
     0},
    // A container's own cgroup bound at the mount point (no cgroup
    // namespace): the mount's root is the process's path.
    {"V1BindMountedCombined",
     "5:cpu,cpuacct:/machine/libpod-1\n0::/\n",
     kOtherMounts + MountLine(40, "/machine/libpod-1",
                              "/sys/fs/cgroup/cpu,cpuacct", "cgroup",
                              "ro,cpu,cpuacct"),
     {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     8,
     2,
     2.0},
    {"QuotaAboveMask",
     "0::/big\n",
     kV2Mounts,
     {{"sys/fs/cgroup/big/cpu.max", "1600000 100000\n"}},
     4,
     4,
     16.0},
    {"TinyQuotaStillOneLoop",
     "0::/small\n",
     kV2Mounts,
     {{"sys/fs/cgroup/small/cpu.max", "10000 100000\n"}},
     8,
     1,
     0.1},
    {"NoCgroupFile", "", kV2Mounts, {}, 3, 3, 0},
    {"EmptyMaskIsOne", "", "", {}, 0, 1, 0},
    {"NoMountForTheHierarchy",
     "0::/a\n",
     kOtherMounts,
     {{"sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
     8,
     8,
     0},
    {"UnreadableValues",
     "0::/a/b\n",
     kV2Mounts,
     {{"sys/fs/cgroup/a/b/cpu.max", "abc 100000\n"},
      {"sys/fs/cgroup/a/cpu.max", "100000 0\n"},
      {"sys/fs/cgroup/cpu.max", "100000\n"}},
     8,
     8,
     0},
    {"EscapedMountPoint",
     "0::/a\n",
     MountLine(30, "/", "/sys/fs/cgroup\\040v2", "cgroup2", "rw"),
     {{"sys/fs/cgroup v2/a/cpu.max", "300000 100000\n"}},
     8,
     3,
     3.0},
    // A path that climbs is not followed above the mount point.
    {"ClimbingPathStaysBelowTheMount",
     "0::/../escape\n",
     MountLine(30, "/", "/sys/fs/cgroup/unified", "cgroup2", "rw"),
     {{"sys/fs/cgroup/escape/cpu.max", "100000 100000\n"},
      {"sys/fs/cgroup/unified/cpu.max", "200000 100000\n"}},
     8,
     2,
     2.0},
};

class CpuQuotaTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char name[] = "/tmp/orvanta-cgroup.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { fs::remove_all(root_); }

  // `path` has to be relative: joining an absolute path would drop root_ and write outside the
  // temporary tree.
  void Write(const std::string& path, const std::string& text) {
    const fs::path file = root_ / path;
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the text is flushed before the
    // code under test opens the file.
    std::ofstream(file) << text;
  }

  fs::path root_;
};

TEST_P(CpuQuotaTest, LoopsAndLimit) {
  const Case& c = GetParam();
  // An empty text means that the file is absent, not that it has length zero.
  if (!c.cgroup.empty()) {
    Write("proc/self/cgroup", c.cgroup);
  }
  if (!c.mountinfo.empty()) {
    Write("proc/self/mountinfo", c.mountinfo);
  }
  for (const auto& [path, text] : c.files) {
    Write(path, text);
  }
  EXPECT_EQ(LoopCount(c.affinity, root_.string()), c.wantLoops);
  const auto limit = CgroupCpuLimit(root_.string());
  if (c.wantLimit == 0) {
    // The message dereferences `limit` only when the check fails, which is when it holds a value.
    EXPECT_FALSE(limit.has_value()) << *limit;
  } else {
    ASSERT_TRUE(limit.has_value());
    EXPECT_DOUBLE_EQ(*limit, c.wantLimit);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, CpuQuotaTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(AffinityCpusTest, CountsTheMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(AffinityCpus(), static_cast<unsigned>(CPU_COUNT(&set)));
  // This machine's own quota, whatever it is, bounds the live count.
  EXPECT_GE(LoopCount(), 1u);
  // A quota can lower the count but never lift it above the mask.
  EXPECT_LE(LoopCount(), AffinityCpus());
}

}  // namespace
}  // namespace orvanta
