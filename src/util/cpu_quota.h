#ifndef ORVANTA_UTIL_CPU_QUOTA_H_
#define ORVANTA_UTIL_CPU_QUOTA_H_

// How many event loops this process should run: its CPU affinity mask bound
// by the cgroup's CPU quota.

#include <optional>
#include <string>

namespace orvanta {

// CgroupCpuLimit returns the CPU quota that applies to this process, in
// CPUs (quota / period, so 1.5 for 150000 us every 100000 us), as seen in
// the file tree under `root` ("/" on a live system; a test passes a fixture
// tree). The cgroups are found through <root>/proc/self/cgroup, their mount
// points through <root>/proc/self/mountinfo (mount points are taken below
// `root`). Both hierarchies are read: v2's cpu.max and v1's
// cpu.cfs_quota_us / cpu.cfs_period_us, at the process's own cgroup and at
// every ancestor up to the mount's root; the smallest quota wins. Returns
// nothing when no quota is set or none can be read; it never fails.
std::optional<double> CgroupCpuLimit(const std::string& root = "/");

// AffinityCpus returns how many CPUs this process's affinity mask allows,
// at least 1.
unsigned AffinityCpus();

// LoopCount returns the number of loops for `affinityCpus` usable CPUs under
// the quota read from `root`: the smaller of the two, the quota rounded up
// (1.5 CPUs give 2 loops), no quota meaning the mask; at least 1.
unsigned LoopCount(unsigned affinityCpus, const std::string& root);

// LoopCount returns LoopCount(AffinityCpus(), "/"): the listener's count.
unsigned LoopCount();

}  // namespace orvanta

#endif  // ORVANTA_UTIL_CPU_QUOTA_H_
