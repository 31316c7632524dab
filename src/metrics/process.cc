/*
 * Appends the process's own samples to the caller's string in the text exposition format. ReadStat
 * and OpenFds return nullopt when their source cannot be read, and AppendProcessMetrics then
 * leaves out just the metrics that depend on it and goes on to the next. AppendGauge writes the
 * header lines and the sample of one metric. CPU, memory and descriptor figures are read again on
 * each call, while the start time is worked out once and kept.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "util/version.h"

namespace orvanta::metrics {

namespace {

// Stat is what /proc/self/stat gives: CPU time and start in clock ticks,
// memory in bytes.
struct Stat {
  uint64_t userTicks = 0;
  uint64_t systemTicks = 0;
  uint64_t startTicks = 0;  // since boot
  uint64_t virtualBytes = 0;
  // Pages, not bytes: AppendProcessMetrics multiplies by the page size.
  uint64_t residentPages = 0;
};

// Reads fields 4 to 24 in order, so field k sits at index k - 4. A short or malformed record gives
// nullopt, never a partly filled Stat.
std::optional<Stat> ReadStat() {
  std::ifstream in("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name, field 2, is in parentheses and may hold spaces: the
  // fields are counted from the last ')'.
  const size_t close = text.rfind(')');
  // A file that could not be opened ends here too, since its text is empty.
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::vector<uint64_t> fields;  // fields[0] is field 4 (ppid)
  std::string_view rest = std::string_view(text).substr(close + 1);
  // Field 3, the state, is a letter: skip it.
  const size_t state = rest.find_first_not_of(' ');
  if (state == std::string_view::npos) {
    return std::nullopt;
  }
  rest.remove_prefix(state + 1);
  // Field 24, the last one needed, lands at index 20, hence 21 entries.
  while (fields.size() < 21) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    // Signed, because fields on the way can be negative, such as tpgid at -1 without a terminal;
    // those are stored as 0 to keep the later indexes right.
    int64_t v = 0;
    const auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) {
      return std::nullopt;
    }
    fields.push_back(static_cast<uint64_t>(v < 0 ? 0 : v));
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  }
  if (fields.size() < 21) {
    return std::nullopt;
  }
  // proc(5): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  return Stat{fields[14 - 4], fields[15 - 4], fields[22 - 4], fields[23 - 4],
              fields[24 - 4]};
}

// OpenFds counts the entries of /proc/self/fd, less the one that lists
// them.
std::optional<uint64_t> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return std::nullopt;
  }
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Leaves out "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') {
      ++n;
    }
  }
  ::closedir(dir);
  // The listing includes the descriptor opendir itself holds: 8 entries mean 7 others. The test
  // keeps an unsigned 0 from wrapping.
  return n > 0 ? n - 1 : 0;
}

double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `help` is written unescaped, so it must hold no newline or backslash.
void AppendGauge(std::string& out, std::string_view name, std::string_view help,
                 std::string_view type, double value) {
  out.append("# HELP ").append(name).append(" ").append(help);
  out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(" ");
  // to_chars would write "inf"; the format's spelling is "+Inf".
  if (value == std::numeric_limits<double>::infinity()) {
    out.append("+Inf\n");
    return;
  }
  // The shortest text that reads back as the same double takes at most 24 characters, so it fits.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end).append("\n");
}

}  // namespace

void AppendProcessMetrics(std::string& out) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, and `ticks` is a divisor below.
  if (const auto stat = ReadStat(); stat && ticks > 0 && page > 0) {
    AppendGauge(out, "process_cpu_seconds_total",
                "CPU time the process has used, user and system, in seconds.",
                "counter",
                static_cast<double>(stat->userTicks + stat->systemTicks) /
                    static_cast<double>(ticks));
    AppendGauge(out, "process_virtual_memory_bytes",
                "The process's virtual memory, in bytes.", "gauge",
                static_cast<double>(stat->virtualBytes));
    AppendGauge(
        out, "process_resident_memory_bytes",
        "The process's resident memory, in bytes.", "gauge",
        static_cast<double>(stat->residentPages) * static_cast<double>(page));
    // The wall clock at boot is now less the time since boot; read once, so
    // the value does not move between scrapes. Without /proc/stat, which a
    // unit's ProcSubset=pid hides.
    static const double startSeconds = [&] {
      timespec real{};
      timespec boot{};
      ::clock_gettime(CLOCK_REALTIME, &real);
      ::clock_gettime(CLOCK_BOOTTIME, &boot);
      // With the clock at 1,000,000 s, 5,000 s since boot and a start at tick 20,000 of 100 a
      // second, this is 995,000 + 200 = 995,200.
      return Seconds(real) - Seconds(boot) +
             static_cast<double>(stat->startTicks) / static_cast<double>(ticks);
    }();
    AppendGauge(out, "process_start_time_seconds",
                "When the process started, in seconds since the Unix epoch.",
                "gauge", startSeconds);
  }
  if (const auto fds = OpenFds()) {
    AppendGauge(out, "process_open_fds", "Descriptors the process holds open.",
                "gauge", static_cast<double>(*fds));
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    AppendGauge(out, "process_max_fds",
                "The process's limit of open descriptors (the soft limit).",
                "gauge",
                limit.rlim_cur == RLIM_INFINITY
                    ? std::numeric_limits<double>::infinity()
                    : static_cast<double>(limit.rlim_cur));
  }
  out.append(
      "# HELP orvanta_build_info The version of this build, in its label; "
      "always 1.\n# TYPE orvanta_build_info gauge\n"
      "orvanta_build_info{version=\"");
  // A quote or backslash would end or alter the label value, so each gets a backslash before it; a
  // newline becomes a space to keep the sample on one line.
  for (const char ch : Version()) {
    if (ch == '\\' || ch == '"') {
      out += '\\';
    }
    out += ch == '\n' ? ' ' : ch;
  }
  out.append("\"} 1\n");
}

}  // namespace orvanta::metrics
