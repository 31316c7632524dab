#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/handler.h"
#include "handlers/routes.h"
#include "http/listener.h"
#include "http/request_budget.h"
#include "http/session_options.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "signature/verifier.h"
#include "util/log.h"
#include "util/version.h"

namespace {

using orvanta::Log;

// EndBySignal stands in for the default action of a terminating signal.
void EndBySignal(int sig) { ::_exit(128 + sig); }

// KeepDefaultSignalsAsInit makes an interrupt or a termination signal end
// the process when it runs as PID 1 of a container: the kernel drops a
// signal there that has no handler, so without one SIGTERM would be ignored
// and a stop would wait for SIGKILL. Elsewhere the default actions stand.
void KeepDefaultSignalsAsInit() {
  if (::getpid() != 1) {
    return;
  }
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    ::signal(sig, EndBySignal);
  }
}

// Setting reads an environment variable; unset and empty are alike.
std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Bytes and Seconds write a limit as the help and the README give it.
std::string Bytes(size_t n) {
  if (n != 0 && n % (1 << 20) == 0) {
    return std::to_string(n >> 20) + " MiB";
  }
  if (n != 0 && n % (1 << 10) == 0) {
    return std::to_string(n >> 10) + " KiB";
  }
  return std::to_string(n) + " bytes";
}

std::string Seconds(std::chrono::milliseconds t) {
  if (t.count() % 1000 != 0) {
    return std::to_string(t.count()) + " ms";
  }
  return std::to_string(t.count() / 1000) + " s";
}

// HelpText is what --help prints: every setting with its default, then the
// fixed limits and time-outs, each a line of name, value and meaning.
std::string HelpText() {
  const orvanta::http::SessionOptions o;
  struct Row {
    std::string name, value, meaning;
  };
  const Row settings[] = {
      {"PORT", "3000", "TCP port of the service (a number or a service name)"},
      {"ORVANTA_HOST", "every interface",
       "address of the service port: an IPv4 or IPv6 literal"},
      {"ORVANTA_METRICS_PORT", "unset",
       "TCP port for GET /metrics; unset: no metrics port"},
      {"ORVANTA_METRICS_HOST", "every interface",
       "address of the metrics port: an IPv4 or IPv6 literal"},
      {"ORVANTA_ECDSA_BACKEND", "unset",
       "scalar: every ECDSA signature through libsecp256k1 alone, "
       "not the 8-lane batch (for comparison)"},
  };
  const Row limits[] = {
      {"request body", Bytes(o.bodyLimit), "a larger body is answered 413"},
      {"request header", Bytes(o.headerLimit),
       "a larger header is answered 431"},
      {"read time-out", Seconds(o.readTimeout),
       "a whole request, header and body"},
      {"write time-out", Seconds(o.writeTimeout),
       "the answer, from the end of the request header"},
      {"idle time-out", Seconds(o.idleTimeout),
       "a kept-alive connection between requests"},
      {"linger", Seconds(o.lingerTimeout) + ", " + Bytes(o.lingerBytes),
       "draining a client's bytes after a closing answer"},
      {"request budget", Bytes(orvanta::http::RequestBudget::kProcessLimit),
       "request memory of all connections; a quarter of the cgroup's "
       "memory limit when smaller"},
  };
  auto table = [](std::string& out, const auto& rows) {
    for (const Row& r : rows) {
      // Columns two spaces apart at least.
      std::string line = "  " + r.name;
      line.resize(std::max<size_t>(24, line.size() + 2), ' ');
      line += r.value;
      line.resize(std::max<size_t>(42, line.size() + 2), ' ');
      out += line + r.meaning + "\n";
    }
  };
  std::string out =
      "Usage: orvanta [--help | --version]\n"
      "\n"
      "Answers POST /api/verify (ECDSA over secp256k1, ML-DSA-65) and GET\n"
      "/api/health, and serves every other request from the working\n"
      "directory, all of it: start it in a folder of pages only.\n"
      "\n"
      "Settings (environment variables; empty is the same as unset):\n";
  table(out, settings);
  out += "\nLimits and time-outs (fixed):\n";
  table(out, limits);
  return out;
}

// AnswerArguments prints the version or the help and ends the process when
// an argument asks for it; any other argument is ignored.
void AnswerArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string text;
    if (arg == "--version") {
      text = "orvanta " + std::string(orvanta::Version()) + "\n";
    } else if (arg == "--help") {
      text = HelpText();
    } else {
      continue;
    }
    std::fputs(text.c_str(), stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  AnswerArguments(argc, argv);
  // A write to a closed socket or pipe is an error value, not a signal that
  // ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  KeepDefaultSignalsAsInit();

  const std::string setPort = Setting("PORT");
  const std::string port = setPort.empty() ? "3000" : setPort;
  const std::string metricsPort = Setting("ORVANTA_METRICS_PORT");
  const std::string metricsHost = Setting("ORVANTA_METRICS_HOST");

  auto verificationService = orvanta::signature::NewVerificationService();
  auto handler = orvanta::handlers::NewHandler(*verificationService);
  auto corsRouter = orvanta::handlers::NewServiceHandler(*handler, "./");

  Log("Starting Orvanta on port " + port);
  Log("Supported algorithms: ECDSA, ML-DSA65");
  Log("Endpoints:");
  Log("  POST /api/verify - Verify a signed message");
  Log("  GET  /api/health - Health check");
  Log("  GET  / - Static file server (test clients)");
  Log("\nTest Clients:");
  Log("  http://localhost:" + port + "/test-client.html");
  Log("  http://localhost:" + port + "/velmora-pq-demo-browser.html");
  if (!metricsPort.empty()) {
    Log("Metrics: GET /metrics on port " + metricsPort +
        (metricsHost.empty() ? "" : " of " + metricsHost));
  }

  // ORVANTA_HOST and ORVANTA_METRICS_HOST, when set, bind each port to one
  // address. ORVANTA_METRICS_PORT, when set, opens a second port on the
  // same loops for GET /metrics; unset, nothing else listens.
  std::vector<orvanta::http::Endpoint> endpoints;
  endpoints.push_back({port, std::move(corsRouter), Setting("ORVANTA_HOST")});
  if (!metricsPort.empty()) {
    const orvanta::http::RequestBudget& budget =
        orvanta::http::RequestBudget::Process();
    orvanta::metrics::RegisterGauge(
        "orvanta_budget_bytes", "Bytes of request memory the budget holds now.",
        [&budget] { return static_cast<double>(budget.used()); });
    orvanta::metrics::RegisterGauge(
        "orvanta_budget_limit_bytes",
        "Bytes of request memory the budget can hold.",
        [&budget] { return static_cast<double>(budget.limit()); });
    endpoints.push_back(
        {metricsPort, orvanta::metrics::NewMetricsHandler(), metricsHost});
  }
  const orvanta::Error err = orvanta::http::Serve(std::move(endpoints));
  orvanta::Fatal("Server failed to start: " + err.message);
}
