#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "handlers/handler.h"
#include "handlers/routes.h"
#include "http/listener.h"
#include "http/request_budget.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "signature/verifier.h"
#include "util/log.h"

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

}  // namespace

int main() {
  // A write to a closed socket or pipe is an error value, not a signal that
  // ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  KeepDefaultSignalsAsInit();

  const char* env = std::getenv("PORT");
  const std::string port = (env == nullptr || *env == '\0') ? "3000" : env;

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

  // ORVANTA_METRICS_PORT, when set, opens a second port on the same loops
  // for GET /metrics; unset, nothing else listens.
  std::vector<orvanta::http::Endpoint> endpoints;
  endpoints.push_back({port, std::move(corsRouter)});
  if (const char* metrics = std::getenv("ORVANTA_METRICS_PORT");
      metrics != nullptr && *metrics != '\0') {
    orvanta::metrics::RegisterGauge(
        "orvanta_budget_bytes", "Bytes of request memory the budget holds now.",
        [] {
          return static_cast<double>(
              orvanta::http::RequestBudget::Process().used());
        });
    endpoints.push_back({metrics, orvanta::metrics::NewMetricsHandler()});
  }
  const orvanta::Error err = orvanta::http::Serve(std::move(endpoints));
  orvanta::Fatal("Server failed to start: " + err.message);
}
