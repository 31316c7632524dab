#include <cstdio>

#include "signature/verifier.h"

int main() {
  auto service = orvanta::signature::NewVerificationService();
  std::fputs("Server failed to start: server not built yet\n", stderr);
  return 1;
}
