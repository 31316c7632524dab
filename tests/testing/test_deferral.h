#ifndef ORVANTA_TESTS_TESTING_TEST_DEFERRAL_H_
#define ORVANTA_TESTS_TESTING_TEST_DEFERRAL_H_

// The session's side of a deferred answer, for handler tests that run
// without a connection.

#include <gtest/gtest.h>

#include <vector>

#include "http/http.h"
#include "http/response.h"

namespace orvanta::http {

// TestDeferral does with a deferred answer what the session does: it keeps
// the holder, and Finish writes the answer into `writer` (the production
// BufferedResponse, whose Defer returns this) and runs the hooks with its
// status. Close is the session closing first.
class TestDeferral final : public Deferral {
 public:
  TestDeferral() {
    writer.Reset(false);
    writer.AllowDefer(this);
  }
  TestDeferral(const TestDeferral&) = delete;
  TestDeferral& operator=(const TestDeferral&) = delete;

  void Hold(Holder& h) override {
    EXPECT_EQ(holder, nullptr) << "held twice";
    holder = &h;
  }
  bool waiting() const override { return holder != nullptr; }
  void OnFinish(FinishHook hook) override { hooks.push_back(std::move(hook)); }
  void Finish(const Answer& answer) override {
    ASSERT_NE(holder, nullptr) << "finished while not waiting";
    holder = nullptr;
    answer(writer);
    for (const FinishHook& hook : hooks) {
      hook(request, writer.status());
    }
    hooks.clear();
    ++finished;
  }

  // Close tells the holder the session has closed.
  void Close() {
    if (Holder* h = holder; h != nullptr) {
      holder = nullptr;
      h->Drop();
    }
  }

  BufferedResponse writer;
  Request request;  // what the hooks see
  Holder* holder = nullptr;
  std::vector<FinishHook> hooks;
  int finished = 0;
};

}  // namespace orvanta::http

#endif  // ORVANTA_TESTS_TESTING_TEST_DEFERRAL_H_
