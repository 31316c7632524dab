/*
 * Counts the bytes in use in one atomic that TryTake raises only by compare-and-swap, so loops
 * taking at once cannot together pass the cap. A take that does not fit leaves that counter alone
 * and adds to a second one. The process's limit is worked out once, on first use.
 */
#include "http/request_budget.h"

#include <fstream>
#include <string>

namespace orvanta::http {

namespace {

constexpr size_t kFixedLimit = RequestBudget::kProcessLimit;

// CgroupMemoryLimit reads the memory limit of this process's cgroup (v2,
// then v1); 0 when there is none or it cannot be read.
size_t CgroupMemoryLimit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  std::string unified;
  std::string memory;
  while (std::getline(self, line)) {
    // "0::/app" gives "/app"; in "5:memory:/app" the path starts 8 characters after the first
    // colon.
    if (line.starts_with("0::")) {
      unified = line.substr(3);
    } else if (const size_t at = line.find(":memory:");
               at != std::string::npos) {
      memory = line.substr(at + 8);
    }
  }
  for (const std::string& file :
       {"/sys/fs/cgroup" + unified + "/memory.max",
        "/sys/fs/cgroup/memory" + memory + "/memory.limit_in_bytes"}) {
    std::ifstream in(file);
    std::string text;
    if (in >> text && !text.empty() && text != "max") {
      try {
        const unsigned long long v = std::stoull(text);
        // v1 writes a huge number for "no limit".
        if (v > 0 && v < (1ULL << 50)) {
          return static_cast<size_t>(v);
        }
      } catch (...) {
      }
    }
  }
  return 0;
}

}  // namespace

bool RequestBudget::TryTake(size_t n, const RequestNeed& need) {
  const size_t cap = need.ordinary() ? limit_ : limit_ - reserve_;
  size_t before = used_.load(std::memory_order_relaxed);
  do {
    // Testing n > cap first keeps cap - n from wrapping. With a cap of 100 and 90 used, 10 fits
    // and 11 is refused.
    if (n > cap || before > cap - n) {
      const size_t wanted = need.headerDone && need.whole > n ? need.whole : n;
      refused_.fetch_add(wanted, std::memory_order_relaxed);
      return false;
    }
  } while (!used_.compare_exchange_weak(before, before + n,
                                        std::memory_order_relaxed));
  return true;
}

size_t ProcessBudgetLimit(size_t fixed, size_t cgroupLimit) {
  if (cgroupLimit > 0 && cgroupLimit / 4 < fixed) {
    return cgroupLimit / 4;
  }
  return fixed;
}

RequestBudget& RequestBudget::Process() {
  // Never deleted, so the reference stays valid during static destruction.
  static RequestBudget* budget = [] {
    const size_t limit = ProcessBudgetLimit(kFixedLimit, CgroupMemoryLimit());
    return new RequestBudget(limit, limit / 8);
  }();
  return *budget;
}

}  // namespace orvanta::http
