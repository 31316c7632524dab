/*
 * Runs the server binary as a child process in its own temporary directory and talks to it over
 * loopback with a small blocking HTTP/1.1 client. Start prepares the directory, port and
 * environment, forks, and by default waits until the port accepts a connection; the child's stderr
 * goes to a file that the log methods read again on each call. A child can be reaped just once, so
 * its exit status is kept in status_ for later callers. Connection holds received bytes in
 * buffer_: Fill appends, the readers take from the front, and what one response leaves over begins
 * the next. The one-shot helpers at the end open a connection, send and read under one time-out.
 */
#include "e2e/server_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvanta::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to run before any other call that may change it.
std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts are needed because std::tolower is undefined for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
// Anything else gives -1.
int DecodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) {
    return WEXITSTATUS(wstatus);
  }
  if (WIFSIGNALED(wstatus)) {
    return 128 + WTERMSIG(wstatus);
  }
  return -1;
}

// CanConnect is true when a TCP connection to 127.0.0.1:port succeeds.
bool CanConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket, so success shows that the server
  // listens, not that it has answered a request.
  const bool ok =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname then tells which port it chose. The
// socket is closed before the return, so the number is not reserved. 0 means that no socket could
// be bound.
uint16_t FreePort() {
  // Bind the dual-stack wildcard so the port is free for IPv4 and IPv6.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin6_port);
    }
    ::close(fd);
  }
  if (port != 0) {
    return port;
  }
  // Falls back to IPv4 alone where the IPv6 bind fails. The zeroed address is the wildcard and the
  // zeroed port again asks the kernel for one.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (fd >= 0 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return port;
}

// ---- ServerProcess ----

std::unique_ptr<ServerProcess> ServerProcess::Start(StartOptions opts) {
  // From here each early return destroys p, and the destructor then removes root_ and stops the
  // child, as far as they have been set.
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  std::error_code tmpError;
  // mkdtemp overwrites the X characters in place, so the template must be a writable string;
  // afterwards it holds the real path.
  std::string tmpl =
      (std::filesystem::temp_directory_path(tmpError) / "orvanta-e2e-XXXXXX")
          .string();
  if (tmpError || ::mkdtemp(tmpl.data()) == nullptr) {
    std::cerr << ErrnoText("mkdtemp") << "\n";
    return nullptr;
  }
  p->root_ = tmpl;
  p->dir_ = p->root_ + "/www";
  // The log lies beside www, not in it, so the server's working directory holds only the files the
  // test asked for.
  p->logPath_ = p->root_ + "/stderr.log";
  std::error_code ec;
  std::filesystem::create_directories(p->dir_, ec);
  // A name may hold subdirectories, which are made first. An error in making them is not checked
  // here, but shows as a stream that cannot be written.
  for (const auto& [rel, contents] : opts.files) {
    const std::filesystem::path path = std::filesystem::path(p->dir_) / rel;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << contents;
    if (!out) {
      std::cerr << "cannot write " << path << "\n";
      return nullptr;
    }
  }

  std::string portText;
  // port_ is where the harness connects, while portText is what the child gets, unchanged. An
  // unset or empty PORT is taken to mean 3000. Text that is no number gives port_ 0, and "70000"
  // gives 70000 - 65536 = 4464, so tests of bad values should not wait for readiness.
  if (opts.unsetPort) {
    p->port_ = 3000;
  } else if (opts.port.has_value()) {
    portText = *opts.port;
    const unsigned long n = std::strtoul(portText.c_str(), nullptr, 10);
    p->port_ = (portText.empty() ? 3000 : static_cast<uint16_t>(n));
  } else {
    p->port_ = FreePort();
    portText = std::to_string(p->port_);
  }

  // Build argv and envp before fork: the child only calls exec-safe code.
  std::vector<std::string> env;
  // The inherited PORT is dropped so that the child sees only the one chosen here, or none with
  // unsetPort. The "=" in the comparison keeps other names that merely begin with PORT.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PORT=", 5) != 0) {
      env.emplace_back(*e);
    }
  }
  if (!opts.unsetPort) {
    env.push_back("PORT=" + portText);
  }
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  // These pointers lead into the strings of env, so env must not change or go away before the
  // fork.
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  // ORVANTA_TEST_BINARY runs the tests against another build, such as the
  // one before a change.
  const char* other = std::getenv("ORVANTA_TEST_BINARY");
  std::string binary =
      other != nullptr && *other != '\0' ? other : ORVANTA_BINARY;
  char* argv[] = {binary.data(), nullptr};

  // O_CLOEXEC closes the original descriptors at exec. The copies made by dup2 do not carry the
  // flag, so the server keeps them as its standard streams.
  const int logFd = ::open(p->logPath_.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    std::cerr << ErrnoText("open log") << "\n";
    return nullptr;
  }
  // Copied before the fork, since the child of a process that may have threads must not allocate
  // memory.
  const std::string cgroupProcs = opts.cgroupProcs.value_or("");
  const pid_t pid = ::fork();
  // The child asks to be killed when its parent dies, then joins the cgroup before exec so that
  // the server's memory counts there from its start. Exit codes tell which step failed: 125 the
  // cgroup, 126 chdir, 127 execve. _exit is used so that the parent's copied exit handlers and
  // stream buffers do not run twice.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!cgroupProcs.empty()) {
      // "0" is the writing process itself.
      const int procs = ::open(cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || ::write(procs, "0", 1) != 1) {
        ::_exit(125);
      }
      ::close(procs);
    }
    // Without hardOpenFiles the hard limit equals the soft one, so an unprivileged server cannot
    // raise its own limit: 128 stays 128.
    if (opts.maxOpenFiles.has_value()) {
      const rlimit limit{*opts.maxOpenFiles,
                         opts.hardOpenFiles.value_or(*opts.maxOpenFiles)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(nullFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    if (::chdir(p->dir_.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  if (pid < 0) {
    std::cerr << ErrnoText("fork") << "\n";
    return nullptr;
  }
  p->pid_ = pid;
  // The caller gets the process straight after the fork and follows it with running, waitExit or
  // waitForLog.
  if (!opts.waitReady) {
    return p;
  }
  const auto deadline = Clock::now() + opts.readyTimeout;
  while (Clock::now() < deadline) {
    // Checked before connecting, so a server that dies at startup is reported at once with its
    // log, not after the whole ready time-out.
    if (!p->running()) {
      std::cerr << "server exited with status " << *p->status_
                << " before it was ready:\n"
                << p->logText();
      return nullptr;
    }
    if (CanConnect(p->port_)) {
      return p;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::cerr << "server not ready on port " << p->port_ << ":\n" << p->logText();
  return nullptr;
}

// The child is stopped first, so that it no longer uses the directory when it is removed.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    stop();
  }
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::string ServerProcess::logText() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A last line without a newline is returned too, so while the server is writing it may be
// incomplete.
std::vector<std::string> ServerProcess::logLines() const {
  std::vector<std::string> lines;
  std::istringstream in(logText());
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

bool ServerProcess::waitForLog(std::string_view needle,
                               milliseconds timeout) const {
  // The whole log since the start is searched, so a line written before the call matches at once.
  // The log is read before the clock is checked, so a zero time-out still looks once.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (logText().find(needle) != std::string::npos) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// Polls without blocking and reaps the child when it has ended. Once status_ is set waitpid is not
// called again, since the kernel may give the pid to another process. A waitpid error also gives
// false, but leaves status_ empty.
bool ServerProcess::running() {
  if (status_.has_value() || pid_ <= 0) {
    return false;
  }
  int wstatus = 0;
  const pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
  if (r == pid_) {
    status_ = DecodeStatus(wstatus);
    return false;
  }
  return r == 0;
}

// On a time-out the child is left running and the result is empty.
std::optional<int> ServerProcess::waitExit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return status_;
}

// Asks with SIGTERM, waits up to 5 s, then uses SIGKILL. A forced end gives 137, which a test can
// tell from an orderly exit. Later calls return the saved status, and -1 means that there is none.
int ServerProcess::stop() {
  if (status_.has_value()) {
    return *status_;
  }
  if (pid_ <= 0) {
    return -1;
  }
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!waitExit(milliseconds(5000)).has_value()) {
      ::kill(pid_, SIGKILL);
      int wstatus = 0;
      // This wait can block without a time-out because SIGKILL cannot be caught or ignored.
      if (::waitpid(pid_, &wstatus, 0) == pid_) {
        status_ = DecodeStatus(wstatus);
      }
    }
  }
  return status_.value_or(-1);
}

// ---- HttpResponse ----

std::string HttpResponse::header(std::string_view name) const {
  // The first match wins when a header is repeated. A missing header and an empty one both give
  // "", and hasHeader tells them apart.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      return v;
    }
  }
  return "";
}

bool HttpResponse::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// ---- Connection ----

Result<Connection> Connection::Open(uint16_t port, bool ipv6,
                                    int receiveBuffer) {
  const int fd =
      ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Fail(ErrnoText("socket"));
  }
  // Without TCP_NODELAY a small segment could be held back until the one before it is
  // acknowledged, which would blur tests that send a request in timed pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before connect, because the window scale that follows from the buffer size is settled in
  // the handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                 sizeof receiveBuffer);
  }
  int rc;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    // The error is built before close, which may change errno.
    auto err = Fail(ErrnoText("connect"));
    ::close(fd);
    return err;
  }
  return Connection(fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

// The descriptor held so far is closed first or it would leak; the self-check keeps an object from
// closing its own.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Lingering for zero seconds makes close drop unsent data and send a reset in place of the normal
// shutdown.
void Connection::Reset() {
  if (fd_ >= 0) {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
}

uint16_t Connection::localPort() const {
  // sockaddr_storage has room for either address family, and ss_family then tells which one the
  // kernel filled in.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// send may take only part of the bytes, so the loop drops what was taken and goes on. It blocks
// without a time-out while the peer does not read. MSG_NOSIGNAL turns a write to a closed peer
// into an error, where SIGPIPE would end the test process.
Result<void> Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(ErrnoText("send"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Appends one read to buffer_ and returns its size, where 0 means that the peer closed in an
// orderly way. The deadline is a point in time, so a caller can loop over Fill without stretching
// its time-out.
Result<size_t> Connection::Fill(Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // The rest is cut to whole milliseconds, so under 1 ms counts as expired. This also keeps a
    // negative value from poll, which would then wait for ever.
    if (left.count() <= 0) {
      return Fail("timed out waiting for the server");
    }
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      return Fail(ErrnoText("poll"));
    }
    // Goes back to the deadline check, which is the one place that reports a time-out.
    if (r == 0) {
      continue;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return Fail(ErrnoText("recv"));
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

// Buffered bytes are returned without touching the socket, and what exceeds max stays for the next
// read. Both a time-out and an orderly close give an empty string.
Result<std::string> Connection::ReadSome(size_t max, milliseconds timeout) {
  if (buffer_.empty()) {
    auto n = Fill(Clock::now() + timeout);
    if (!n) {
      // Compares with the text Fill uses, so the two must be changed together.
      if (n.error().message == "timed out waiting for the server") {
        return std::string();
      }
      return std::unexpected(n.error());
    }
  }
  const size_t take = std::min(max, buffer_.size());
  std::string out = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return out;
}

// Returns whatever was received and not yet consumed, so "" means that the server closed without
// sending more.
Result<std::string> Connection::WaitClosed(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto n = Fill(deadline);
    if (!n) {
      // A reset counts as closed too, since a kernel may send one when a server closes with input
      // unread. The text is the one ErrnoText makes from strerror.
      if (n.error().message.starts_with("recv: Connection reset")) {
        return std::move(buffer_);
      }
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return std::move(buffer_);
    }
  }
}

Result<HttpResponse> Connection::ReadResponse(milliseconds timeout,
                                              bool headResponse) {
  // One deadline covers the interim answers, the header and the body together.
  const auto deadline = Clock::now() + timeout;
  HttpResponse resp;
  std::vector<int> interim;
  for (;;) {
    size_t end;
    // The buffer is searched before the socket is read, so a response that came along with the
    // previous one is found without waiting.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      auto n = Fill(deadline);
      if (!n) {
        return std::unexpected(n.error());
      }
      if (*n == 0) {
        return Fail(buffer_.empty()
                        ? "connection closed before a response"
                        : "connection closed inside a response header: " +
                              buffer_);
      }
    }
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // getline splits at the LF and leaves the CR. The last line has none, because head was cut
    // just before the final CRLF pair.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) {
      return Fail("bad status line: " + line);
    }
    resp = HttpResponse{};
    resp.version = line.substr(0, sp1);
    // For "HTTP/1.1 503 Service Unavailable" sp1 is 8 and sp2 is 12, so the status is the 3
    // characters from 9 and the reason starts at 13. Without a second space the count is huge,
    // substr takes the rest of the line, and the reason is empty.
    const size_t sp2 = line.find(' ', sp1 + 1);
    resp.status = std::atoi(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    resp.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      const size_t colon = line.find(':');
      if (colon == std::string::npos) {
        return Fail("bad header line: " + line);
      }
      std::string value = line.substr(colon + 1);
      const size_t first = value.find_first_not_of(" \t");
      value = first == std::string::npos ? "" : value.substr(first);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.pop_back();
      }
      resp.headers.emplace_back(line.substr(0, colon), value);
    }
    // An interim answer such as 100 is followed by the real one, so its status is noted and the
    // loop reads on; resp starts afresh, so no interim header remains. 101 is final because the
    // connection then changes protocol.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) {
      interim.push_back(resp.status);
      continue;
    }
    break;
  }
  resp.interim = std::move(interim);
  // These answers have no body even when they carry a Content-Length, as one to HEAD may. Reading
  // on would wait for bytes that do not come.
  if (headResponse || resp.status == 204 || resp.status == 304 ||
      (resp.status >= 100 && resp.status < 200)) {
    return resp;
  }
  // Tested before Content-Length because the chunked framing takes precedence when both are
  // present.
  if (EqualFold(resp.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        auto n = Fill(deadline);
        if (!n) {
          return std::unexpected(n.error());
        }
        if (*n == 0) {
          return Fail("connection closed inside a chunked body");
        }
      }
      // The size is hexadecimal and strtoul stops at the first other character, so "1a;x" gives 26
      // and the extension is ignored.
      const size_t size =
          std::strtoul(buffer_.substr(0, eol).c_str(), nullptr, 16);
      buffer_.erase(0, eol + 2);
      // The 2 extra bytes are the CRLF after the data. For "2\r\n{}\r\n0\r\n\r\n" the first round
      // waits for 4 bytes and keeps "{}"; the second has size 0, takes the closing CRLF and ends
      // the body.
      while (buffer_.size() < size + 2) {
        auto n = Fill(deadline);
        if (!n) {
          return std::unexpected(n.error());
        }
        if (*n == 0) {
          return Fail("connection closed inside a chunked body");
        }
      }
      resp.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) {
        return resp;
      }
    }
  }
  if (resp.hasHeader("Content-Length")) {
    const size_t length =
        std::strtoull(resp.header("Content-Length").c_str(), nullptr, 10);
    // More than length bytes may be buffered already; the surplus stays in buffer_ for the next
    // response.
    while (buffer_.size() < length) {
      auto n = Fill(deadline);
      if (!n) {
        return std::unexpected(n.error());
      }
      if (*n == 0) {
        return Fail("connection closed after " +
                    std::to_string(buffer_.size()) + " of " +
                    std::to_string(length) + " body bytes");
      }
    }
    resp.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return resp;
  }
  // With neither framing header the body runs until the server closes, so a connection kept open
  // ends in a time-out error.
  for (;;) {
    auto n = Fill(deadline);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
  }
  resp.body = std::move(buffer_);
  // A moved-from string has no specified content, so it is cleared before buffer_ is used again.
  buffer_.clear();
  return resp;
}

// ---- one-shot helpers ----

Result<HttpResponse> rawRequest(uint16_t port, std::string_view bytes,
                                RawOptions opts) {
  return rawSegments(port, {std::string(bytes)}, opts);
}

// Sends all the bytes before reading, so the requests are pipelined, and count answers are then
// read in order. One failure fails the whole call, with the answer's number counted from 1.
Result<std::vector<HttpResponse>> rawRequests(uint16_t port,
                                              std::string_view bytes,
                                              size_t count, RawOptions opts) {
  auto conn = Connection::Open(port, opts.ipv6);
  if (!conn) {
    return std::unexpected(conn.error());
  }
  if (auto sent = conn->Send(bytes); !sent) {
    return std::unexpected(sent.error());
  }
  std::vector<HttpResponse> out;
  const auto deadline = Clock::now() + opts.timeout;
  for (size_t i = 0; i < count; ++i) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Past the deadline an answer still gets 1 ms: one that is already buffered is returned, and
    // one that is missing fails quickly.
    auto resp =
        conn->ReadResponse(std::max(left, milliseconds(1)), opts.headResponse);
    if (!resp) {
      return std::unexpected(
          Wrap("response " + std::to_string(i + 1), resp.error()));
    }
    out.push_back(std::move(*resp));
  }
  return out;
}

Result<HttpResponse> rawSegments(uint16_t port,
                                 const std::vector<std::string>& segments,
                                 RawOptions opts) {
  auto conn = Connection::Open(port, opts.ipv6);
  if (!conn) {
    return std::unexpected(conn.error());
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    // The pause comes between segments, so n segments take n - 1 pauses and a single one is sent
    // at once. The read time-out starts only after the last segment.
    if (i > 0 && opts.pause.count() > 0) {
      std::this_thread::sleep_for(opts.pause);
    }
    if (auto sent = conn->Send(segments[i]); !sent) {
      return std::unexpected(sent.error());
    }
  }
  return conn->ReadResponse(opts.timeout, opts.headResponse);
}

HttpResponse request(uint16_t port, std::string_view method,
                     std::string_view target, std::string_view body,
                     std::vector<std::pair<std::string, std::string>> headers) {
  // A default header is added only when the caller gave none of that name in any letter case, so a
  // test can replace it without sending it twice.
  auto named = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) {
      return EqualFold(kv.first, name);
    });
  };
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!named("Host")) {
    req.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  }
  // With a Transfer-Encoding from the caller no length is added, and body is sent as given, so it
  // must be chunked already.
  if (!named("Content-Length") && !named("Transfer-Encoding")) {
    req.append("Content-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  if (!named("Connection")) {
    req.append("Connection: close\r\n");
  }
  for (const auto& [k, v] : headers) {
    req.append(k).append(": ").append(v).append("\r\n");
  }
  req.append("\r\n").append(body);
  RawOptions opts;
  // The parser cannot tell from the bytes that the request was a HEAD, so it has to be told not to
  // wait for a body.
  opts.headResponse = method == "HEAD";
  auto resp = rawRequest(port, req, opts);
  if (!resp) {
    // Marks the test as failed but lets it go on: the caller gets a response that holds only the
    // error text, as its reason.
    ADD_FAILURE() << method << " " << target << ": " << resp.error().message;
    HttpResponse failed;
    failed.reason = resp.error().message;
    return failed;
  }
  return std::move(*resp);
}

}  // namespace orvanta::test
