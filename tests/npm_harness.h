#ifndef ORVANTA_TESTS_NPM_HARNESS_H_
#define ORVANTA_TESTS_NPM_HARNESS_H_

// One npm install for the cross-check tests. The libraries pinned in the
// repository's package.json and package-lock.json (its dependencies, not the
// browser tooling) are installed by one `npm ci` into a directory under the
// system's temporary path named after a hash of those two files. Test
// processes take a lock file in turn: the first one installs, the others
// find the finished install and use it. A tool's script runs from a fresh
// directory inside the install, where Node finds the packages.
//
// The tests skip only where the registry cannot be reached: npm ci fails
// with a network error (or hangs) and `npm ping` fails as well. Any other
// failure of npm fails the test with npm's output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace orvanta::test {

struct CommandResult {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out;  // standard output
};

// RunCommand runs `command` with sh and returns its exit status and standard
// output. Every command given here carries its own time limit.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    result.out.append(buf, n);
  }
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// NpmNetworkError returns the first npm error code in npm's output that says
// a host could not be reached ("ENOTFOUND", "ECONNREFUSED", ...), or "".
inline std::string NpmNetworkError(const std::string& npm_output) {
  static constexpr std::string_view kNetwork[] = {
      "ENOTFOUND",    "EAI_AGAIN", "ECONNREFUSED",
      "ECONNRESET",   "ETIMEDOUT", "ENETUNREACH",
      "EHOSTUNREACH", "ENETDOWN",  "ERR_SOCKET_TIMEOUT"};
  // npm 10 and later print "npm error code X", older ones "npm ERR! code X".
  for (std::string_view prefix : {"npm error code ", "npm ERR! code "}) {
    for (size_t at = npm_output.find(prefix); at != std::string::npos;
         at = npm_output.find(prefix, at + 1)) {
      const size_t start = at + prefix.size();
      size_t end = start;
      while (end < npm_output.size() &&
             (std::isupper(static_cast<unsigned char>(npm_output[end])) ||
              std::isdigit(static_cast<unsigned char>(npm_output[end])) ||
              npm_output[end] == '_')) {
        ++end;
      }
      const std::string_view code(npm_output.data() + start, end - start);
      for (std::string_view n : kNetwork) {
        if (code == n) {
          return std::string(code);
        }
      }
    }
  }
  return "";
}

struct NpmTools {
  enum class State { kReady, kSkipped, kFailed };
  State state = State::kFailed;
  std::string message;         // why it was skipped or failed
  std::filesystem::path root;  // the install, when ready
};

namespace npm_internal {

inline std::string ReadFile(const std::filesystem::path& p, bool* ok) {
  std::ifstream in(p, std::ios::binary);
  *ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary) << s;
}

// FNV-1a, 64 bits: names the install after the files it came from.
inline uint64_t Fnv1a(std::string_view s, uint64_t h = 14695981039346656037u) {
  for (unsigned char c : s) {
    h = (h ^ c) * 1099511628211u;
  }
  return h;
}

// How long a failed attempt to reach the registry spares the next test
// process a try of its own.
inline constexpr auto kUnreachableFor = std::chrono::minutes(10);

inline NpmTools Install(const std::filesystem::path& source) {
  namespace fs = std::filesystem;
  using State = NpmTools::State;
  if (RunCommand("command -v node >/dev/null 2>&1 && "
                 "command -v npm >/dev/null 2>&1")
          .status != 0) {
    return {State::kSkipped, "node and npm are not installed: not run", {}};
  }
  bool ok_json = false;
  bool ok_lock = false;
  const std::string package = ReadFile(source / "package.json", &ok_json);
  const std::string lock = ReadFile(source / "package-lock.json", &ok_lock);
  if (!ok_json || !ok_lock) {
    return {
        State::kFailed, "cannot read package.json or package-lock.json", {}};
  }
  char name[64];
  std::snprintf(name, sizeof name, "orvanta-npm-%u-%016llx",
                static_cast<unsigned>(getuid()),
                static_cast<unsigned long long>(Fnv1a(lock, Fnv1a(package))));
  const fs::path root = fs::temp_directory_path() / name;
  const fs::path unreachable = root.string() + ".unreachable";

  // One process at a time past this point; the lock goes with the fd.
  const std::string lock_path = root.string() + ".lock";
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return {State::kFailed, "cannot lock " + lock_path, {}};
  }
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{fd};

  std::error_code ec;
  struct stat st;
  if (lstat(root.c_str(), &st) == 0 &&
      (st.st_uid != getuid() || !S_ISDIR(st.st_mode))) {
    return {State::kFailed, root.string() + " belongs to someone else", {}};
  }
  if (fs::exists(root / "installed", ec)) {
    return {State::kReady, "", root};
  }
  if (fs::exists(unreachable, ec)) {
    const auto age =
        fs::file_time_type::clock::now() - fs::last_write_time(unreachable, ec);
    if (!ec && age < kUnreachableFor) {
      bool ok = false;
      return {State::kSkipped, ReadFile(unreachable, &ok), {}};
    }
  }

  // A partial install of a process that died is started again.
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  if (ec) {
    return {State::kFailed, "cannot create " + root.string(), {}};
  }
  WriteFile(root / "package.json", package);
  WriteFile(root / "package-lock.json", lock);
  const std::string cd = "cd '" + root.string() + "' && ";
  const CommandResult ci =
      RunCommand(cd +
                 "timeout 180 npm ci --omit=dev --no-audit --no-fund "
                 "--loglevel=error 2>&1");
  if (ci.status == 0) {
    WriteFile(root / "installed", "");
    return {State::kReady, "", root};
  }
  const std::string network = NpmNetworkError(ci.out);
  const bool timed_out = ci.status == 124;
  if (!network.empty() || timed_out) {
    const CommandResult ping = RunCommand(cd + "timeout 30 npm ping 2>&1");
    if (ping.status != 0) {
      const std::string why = "npm registry unreachable (npm ci: " +
                              (timed_out ? std::string("timed out") : network) +
                              "; npm ping failed): not run\n" + ci.out +
                              ping.out;
      WriteFile(unreachable, why);
      return {State::kSkipped, why, {}};
    }
  }
  return {State::kFailed,
          "npm ci failed (exit status " + std::to_string(ci.status) +
              "), and not for want of the registry:\n" + ci.out,
          {}};
}

}  // namespace npm_internal

// SharedNpmTools installs the cross-check tools' packages on first call in
// this process, or finds them installed by another, and returns the outcome.
inline const NpmTools& SharedNpmTools() {
  static const NpmTools tools = npm_internal::Install(ORVANTA_SOURCE_DIR);
  return tools;
}

struct ToolResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// RunNodeTool copies tools/<tool>/<script> of the source tree into a fresh
// directory of the install and runs it with node and `args` (words for the
// shell, at most 120 s), then removes the directory.
inline ToolResult RunNodeTool(const NpmTools& tools, std::string_view tool,
                              std::string_view script, std::string_view args) {
  namespace fs = std::filesystem;
  ToolResult result;
  std::string dir = (tools.root / "run-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    result.err = "cannot create a directory in " + tools.root.string();
    return result;
  }
  std::error_code ec;
  const fs::path from = fs::path(ORVANTA_SOURCE_DIR) / "tools" / tool / script;
  fs::copy_file(from, fs::path(dir) / script, ec);
  if (ec) {
    result.err = "cannot copy " + from.string() + ": " + ec.message();
  } else {
    const CommandResult run = RunCommand(
        "cd '" + dir + "' && timeout 120 node '" + std::string(script) + "' " +
        std::string(args) + " 2>stderr.txt");
    result.status = run.status;
    result.out = run.out;
    bool ok = false;
    result.err = npm_internal::ReadFile(fs::path(dir) / "stderr.txt", &ok);
  }
  fs::remove_all(dir, ec);
  return result;
}

}  // namespace orvanta::test

// ORVANTA_REQUIRE_NPM_TOOLS declares `var`, the shared install, in a test
// body: it skips the test where the registry cannot be reached and fails it
// where the install failed otherwise.
#define ORVANTA_REQUIRE_NPM_TOOLS(var)                                      \
  const ::orvanta::test::NpmTools& var = ::orvanta::test::SharedNpmTools(); \
  if (var.state == ::orvanta::test::NpmTools::State::kSkipped) {            \
    GTEST_SKIP() << "cross-check: " << var.message;                         \
  }                                                                         \
  if (var.state != ::orvanta::test::NpmTools::State::kReady) {              \
    FAIL() << "cross-check: " << var.message;                               \
  }                                                                         \
  static_assert(true)

#endif  // ORVANTA_TESTS_NPM_HARNESS_H_
