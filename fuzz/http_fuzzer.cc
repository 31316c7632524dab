// Raw bytes through the whole request path of the service: the session's
// parser and limits, the middleware, the router, the handlers and the static
// file server over a small tree, driven over a local socket pair. Invariants
// beyond "no crash": every response is well-formed HTTP/1.1 with a status
// the service sends; a request the HTTP layer refuses leaves no access-log
// line and ends the connection; no response carries a byte of a file
// outside the root; one input never yields more responses than the
// requests it can hold. The loop runs a turn at a time with time-outs of a
// few milliseconds, so inputs reach the expiry of the header, body, idle
// and linger time-outs too: for one input in sixteen (by its length) the
// client keeps its sending side open, and only the time-outs end the
// connection.

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/handler.h"
#include "handlers/routes.h"
#include "http/event_loop.h"
#include "http/loop_context.h"
#include "http/session.h"
#include "http/session_options.h"
#include "signature/verifier.h"

namespace {

using orvanta::http::EventLoop;
using orvanta::http::LoopContext;
using orvanta::http::Request;
using orvanta::http::RequestHandler;
using orvanta::http::ResponseWriter;
using orvanta::http::SessionOptions;

// Written only outside the served root; no answer may ever hold it.
constexpr std::string_view kSecret = "orvanta-fuzz-secret-7f1c2a9d";
// The peer every request comes from, so access-log lines can be told apart
// from the service's other lines.
constexpr std::string_view kPeer = "192.0.2.1:1";

const std::set<int> kStatuses = {100, 200, 206, 301, 304, 400, 403, 404, 405,
                                 412, 413, 416, 431, 500, 501, 503, 505};

// Short time-outs, but for the write's: an answer cut at its write time-out
// would break the check that every answer arrives whole, and the client
// reads every turn, so only a stuck session would meet it.
SessionOptions FuzzOptions() {
  using std::chrono::milliseconds;
  SessionOptions o;
  o.readTimeout = milliseconds(2);
  o.writeTimeout = milliseconds(2000);
  o.idleTimeout = milliseconds(2);
  o.parkAfter = milliseconds(1);
  o.lingerTimeout = milliseconds(1);
  return o;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct World {
  World() {
    char tmpl[] = "/tmp/orvanta-http-fuzz-XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    const std::string base = tmpl;
    WriteFile(base + "/secret.txt", kSecret);
    const std::string root = base + "/root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    mkdir((root + "/empty").c_str(), 0755);
    WriteFile(root + "/hello.txt", "hello, world\n");
    WriteFile(root + "/page.html", "<!doctype html><p>page</p>\n");
    WriteFile(root + "/sub/index.html", "<p>index</p>\n");
    WriteFile(root + "/sub/data.bin", std::string("\x00\x01\x02\x03", 4));
    service = orvanta::signature::NewVerificationService();
    handler = orvanta::handlers::NewHandler(*service);
    // The service serves "./"; the fuzzer cannot change its directory (it
    // reads its inputs by relative names), so the root is named in full.
    inner = orvanta::handlers::NewServiceHandler(*handler, root);
    outer = [this](ResponseWriter& w, const Request& r) {
      methods.emplace_back(r.method);
      inner(w, r);
    };
    // Access-log lines go to a file that each run reads back; sanitizer
    // reports keep going to the real standard error.
    realStderr = dup(2);
    __sanitizer_set_report_fd(
        reinterpret_cast<void*>(static_cast<intptr_t>(realStderr)));
    logFd = open((base + "/log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    Check(logFd >= 0, "open log");
  }

  std::unique_ptr<orvanta::signature::VerificationService> service;
  std::unique_ptr<orvanta::handlers::Handler> handler;
  RequestHandler inner;
  RequestHandler outer;
  std::vector<std::string> methods;
  EventLoop loop;
  LoopContext context{loop};
  SessionOptions options = FuzzOptions();
  int realStderr = -1;
  int logFd = -1;
};

World& GetWorld() {
  static World* world = new World();
  return *world;
}

// ReadLog returns what was logged during the run and empties the file.
std::string ReadLog(World& w) {
  std::string out;
  char buf[4096];
  lseek(w.logFd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(w.logFd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  Check(ftruncate(w.logFd, 0) == 0, "truncate log");
  lseek(w.logFd, 0, SEEK_SET);
  return out;
}

struct Parsed {
  int status = 0;
  bool cors = false;
  bool close = false;
};

// ParseResponses splits the output into responses, aborting on anything
// that is not well-formed. `methods` says which answers had no body (HEAD).
std::vector<Parsed> ParseResponses(std::string_view out,
                                   const std::vector<std::string>& methods) {
  std::vector<Parsed> parsed;
  size_t handled = 0;
  while (!out.empty()) {
    Check(out.starts_with("HTTP/1.1 ") && out.size() >= 13, "status line");
    Check(out[9] >= '1' && out[9] <= '5' && out[10] >= '0' && out[10] <= '9' &&
              out[11] >= '0' && out[11] <= '9' && out[12] == ' ',
          "status code");
    Parsed p;
    p.status = (out[9] - '0') * 100 + (out[10] - '0') * 10 + (out[11] - '0');
    Check(kStatuses.count(p.status) == 1, "status the service sends");
    const size_t end = out.find("\r\n\r\n");
    Check(end != std::string_view::npos, "end of header");
    const std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    if (p.status == 100) {
      Check(head == "HTTP/1.1 100 Continue\r\n", "interim answer");
      continue;
    }
    uint64_t length = 0;
    bool hasLength = false;
    size_t line = head.find("\r\n") + 2;
    while (line < head.size()) {
      const size_t eol = head.find("\r\n", line);
      const std::string_view field = head.substr(line, eol - line);
      line = eol + 2;
      const size_t colon = field.find(": ");
      Check(colon != std::string_view::npos && colon > 0, "header field");
      const std::string_view name = field.substr(0, colon);
      const std::string_view value = field.substr(colon + 2);
      Check(value.find('\r') == std::string_view::npos &&
                value.find('\n') == std::string_view::npos,
            "no line break in a value");
      if (name == "Content-Length") {
        Check(!hasLength && !value.empty() && value.size() < 20, "length");
        for (const char c : value) {
          Check(c >= '0' && c <= '9', "length digits");
          length = length * 10 + static_cast<uint64_t>(c - '0');
        }
        hasLength = true;
      } else if (name == "Access-Control-Allow-Origin") {
        p.cors = true;
      } else if (name == "Connection" && value == "close") {
        p.close = true;
      }
    }
    bool head_only = false;
    if (p.cors) {
      Check(handled < methods.size(), "an answer for every handled request");
      head_only = methods[handled] == "HEAD";
      ++handled;
    }
    if (p.status == 204 || p.status == 304) {
      Check(!hasLength, "no length on a body-less status");
    } else {
      Check(hasLength, "every answer has a length");
      if (!head_only) {
        Check(length <= out.size(), "whole body");
        out.remove_prefix(static_cast<size_t>(length));
      }
    }
    parsed.push_back(p);
  }
  Check(handled == methods.size(), "every handled request was answered");
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = GetWorld();
  w.methods.clear();
  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0,
        "socket pair");
  const int client = fds[0];

  Check(dup2(w.logFd, 2) == 2, "log to file");
  Check(orvanta::http::StartSession(w.context, orvanta::UniqueFd(fds[1]),
                                    std::string(kPeer), w.outer, w.options),
        "start session");
  const bool holdOpen = size % 16 == 3;
  // The client end writes the input, ends its sending and reads every
  // answer until the server closes, turn by turn with the loop.
  std::string out;
  size_t written = 0;
  bool ended = false;
  bool closed = false;
  std::vector<char> buf(65536);
  while (!closed || w.context.connections() > 0) {
    while (written < size) {
      const ssize_t n =
          ::send(client, data + written, size - written, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      written += static_cast<size_t>(n);
    }
    if (!ended && !holdOpen && (written == size || errno == EPIPE)) {
      ::shutdown(client, SHUT_WR);
      ended = true;
    }
    while (!closed) {
      const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n > 0) {
        out.append(buf.data(), static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed = true;
      }
      break;
    }
    if (closed && w.context.connections() == 0) {
      break;
    }
    w.loop.RunOnce();
  }
  ::close(client);
  Check(dup2(w.realStderr, 2) == 2, "restore stderr");
  const std::string log = ReadLog(w);

  // An answer may echo the request (a Location, an error text), so only an
  // input without the secret tells whether the file outside leaked.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.find(kSecret) == std::string_view::npos) {
    Check(out.find(kSecret) == std::string::npos, "nothing from outside root");
  }
  const std::vector<Parsed> answers = ParseResponses(out, w.methods);

  // A refusal of the HTTP layer bypasses the middleware (no CORS header),
  // closes the connection and so comes last.
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i].cors) {
      Check(answers[i].close, "a refusal closes the connection");
      Check(i + 1 == answers.size(), "nothing after a refusal");
    }
  }
  // One access-log line per handled request but pre-flights; none else.
  size_t logged = 0;
  const std::string mark = " " + std::string(kPeer) + " ";
  for (size_t at = log.find(mark); at != std::string::npos;
       at = log.find(mark, at + 1)) {
    ++logged;
  }
  const size_t preflights = static_cast<size_t>(
      std::count(w.methods.begin(), w.methods.end(), "OPTIONS"));
  Check(logged == w.methods.size() - preflights, "access-log lines");

  // Each answer needs a request whose header ended, but one refusal of a
  // header that never ends (too large).
  size_t ends = 0;
  for (size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] == '\n' &&
        (in[i + 1] == '\n' ||
         (in[i + 1] == '\r' && i + 2 < in.size() && in[i + 2] == '\n'))) {
      ++ends;
    }
  }
  Check(answers.size() <= ends + 1, "no more answers than requests");
  return 0;
}
