#ifndef ORVANTA_TESTS_E2E_SERVER_UTIL_H_
#define ORVANTA_TESTS_E2E_SERVER_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

// Helpers for end-to-end tests: start the real server binary in a temporary
// working directory and talk raw HTTP/1.x to it over loopback sockets, so
// nothing between the test and the server normalises a request.
namespace orvanta::test {

using std::chrono::milliseconds;

struct StartOptions {
  // Files to create in the working directory first: relative path (parent
  // directories are made) to contents.
  std::map<std::string, std::string> files;
  // The PORT text. Unset: a free loopback port found by binding port 0.
  std::optional<std::string> port;
  // Start with PORT removed from the environment (then the server uses
  // 3000); overrides `port`.
  bool unsetPort = false;
  // Wait until the port accepts connections; off for tests of the fatal
  // path, which expect the process to exit instead.
  bool waitReady = true;
  milliseconds readyTimeout{10000};
  // When set, the server's limit of open descriptors (RLIMIT_NOFILE), soft
  // and hard alike unless `hardOpenFiles` sets the hard limit apart.
  std::optional<unsigned> maxOpenFiles;
  std::optional<unsigned> hardOpenFiles;
  // When set, the cgroup.procs file of a cgroup the server runs in from
  // its first instruction (the child joins it before it starts the
  // binary), so that the cgroup's memory limit is the one the server reads
  // at start. Start fails when the child cannot join it.
  std::optional<std::string> cgroupProcs;
  // More variables for the server's environment, as NAME=value.
  std::vector<std::string> env;
};

// ServerProcess is one running server binary (ORVANTA_BINARY, or the path
// in the environment's ORVANTA_TEST_BINARY when set), its working
// directory and its captured standard error.
class ServerProcess {
 public:
  // Start creates the working directory and files, starts the binary and,
  // unless opts.waitReady is off, waits until the port accepts connections.
  // Returns nullptr (after printing the server's output) when the binary
  // could not be started or never became ready.
  static std::unique_ptr<ServerProcess> Start(StartOptions opts = {});

  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // dir returns the server's working directory.
  const std::string& dir() const { return dir_; }

  // logText returns everything the server wrote to standard error so far.
  std::string logText() const;

  // logLines returns logText split into lines, without the line breaks.
  std::vector<std::string> logLines() const;

  // waitForLog waits until logText contains `needle`; false on time-out.
  bool waitForLog(std::string_view needle,
                  milliseconds timeout = milliseconds(5000)) const;

  // running is true while the process has not exited.
  bool running();

  // waitExit waits for the process to exit by itself and returns its exit
  // status (128 + signal number when a signal ended it), or nullopt when it
  // is still running at the time-out.
  std::optional<int> waitExit(milliseconds timeout);

  // stop sends SIGTERM (SIGKILL after 5 s), reaps the process and returns
  // its status as waitExit does. Calling it again returns the same status.
  int stop();

 private:
  ServerProcess() = default;

  pid_t pid_ = -1;
  std::optional<int> status_;
  uint16_t port_ = 0;
  std::string root_;  // temporary directory holding dir_ and the log
  std::string dir_;
  std::string logPath_;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<int> interim;  // status codes of 1xx answers that came first
  std::string body;

  // header returns the first value of `name` (case-insensitive), "" if absent.
  std::string header(std::string_view name) const;
  // hasHeader is true when `name` is present, even with an empty value.
  bool hasHeader(std::string_view name) const;
};

struct RawOptions {
  bool ipv6 = false;           // connect to ::1 instead of 127.0.0.1
  milliseconds timeout{5000};  // for the whole exchange
  bool headResponse = false;   // the answer has no body (HEAD request)
  milliseconds pause{0};       // between segments of rawSegments
};

// Connection is one client socket with a read buffer, for tests that need
// several steps on one connection (keep-alive, slow clients, resets).
class Connection {
 public:
  // Open connects to 127.0.0.1 (or ::1) at `port`. A `receiveBuffer` above
  // 0 sets SO_RCVBUF before connecting, so the TCP window stays that small
  // (for clients that read slowly).
  [[nodiscard]] static Result<Connection> Open(uint16_t port, bool ipv6 = false,
                                               int receiveBuffer = 0);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Send writes all of `bytes`.
  [[nodiscard]] Result<void> Send(std::string_view bytes);

  // ReadResponse reads one whole response (1xx answers are collected in
  // `interim`). Bodies are framed by Content-Length, chunked coding or the
  // end of the stream.
  [[nodiscard]] Result<HttpResponse> ReadResponse(
      milliseconds timeout = milliseconds(5000), bool headResponse = false);

  // ReadSome returns whatever arrives within `timeout` (at most `max` bytes,
  // buffered bytes first); an empty text when the peer closed or nothing came.
  [[nodiscard]] Result<std::string> ReadSome(size_t max, milliseconds timeout);

  // WaitClosed waits until the peer closes, discarding what arrives; returns
  // the bytes seen, or an error on time-out.
  [[nodiscard]] Result<std::string> WaitClosed(milliseconds timeout);

  // Reset closes the socket with an RST (SO_LINGER 0).
  void Reset();
  void Close();

  int fd() const { return fd_; }
  // localPort is the client's own port, as the server sees it.
  uint16_t localPort() const;

 private:
  explicit Connection(int fd) : fd_(fd) {}
  // Fill reads more bytes into buffer_; 0 means the peer closed.
  Result<size_t> Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// rawRequest sends `bytes` exactly on a new connection and reads one response.
[[nodiscard]] Result<HttpResponse> rawRequest(uint16_t port,
                                              std::string_view bytes,
                                              RawOptions opts = {});

// rawRequests sends `bytes` (several pipelined requests) at once and reads
// `count` responses in order.
[[nodiscard]] Result<std::vector<HttpResponse>> rawRequests(
    uint16_t port, std::string_view bytes, size_t count, RawOptions opts = {});

// rawSegments sends the segments one after another with opts.pause between
// them, then reads one response.
[[nodiscard]] Result<HttpResponse> rawSegments(
    uint16_t port, const std::vector<std::string>& segments,
    RawOptions opts = {});

// request sends a plain HTTP/1.1 request with Host, Content-Length and
// Connection: close (each unless `headers` names it) and returns the answer.
// On a transport failure it records a test failure and returns status 0
// with the error text in `reason`.
HttpResponse request(
    uint16_t port, std::string_view method, std::string_view target,
    std::string_view body = "",
    std::vector<std::pair<std::string, std::string>> headers = {});

// FreePort returns a port that was free on every local address a moment ago.
uint16_t FreePort();

}  // namespace orvanta::test

#endif  // ORVANTA_TESTS_E2E_SERVER_UTIL_H_
