/*
 * Runs the recording writer and the CORS and logging middleware against buffered responses,
 * checking both the answer the client would get and the text left on stderr. Handlers are wrapped,
 * called with a hand-built request, and the result is read through Send or Exchange. The logging
 * cases capture stderr, strip the log prefix and match the rest field by field: method, target,
 * peer, status, duration. Where both middlewares are stacked, CORS is the outer one, so what it
 * answers itself does not reach the log.
 */
#include "handlers/middleware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/capture_util.h"
#include "testing/sent_response.h"
#include "testing/test_deferral.h"

namespace orvanta::handlers {
namespace {

using test::StderrCapture;
using test::StripLogPrefix;

// The path is the whole target, query included and not decoded. The fixed peer is the text that
// the expected log lines repeat.
http::Request MakeRequest(std::string_view method, std::string_view target) {
  http::Request r;
  r.method = method;
  r.target = target;
  r.path = std::string(target);
  r.peer = "127.0.0.1:5678";
  return r;
}

// CountingWriter is the production writer with a count of the WriteHeader
// calls that reach it, which the wire does not show.
class CountingWriter : public http::BufferedResponse {
 public:
  // Counts before forwarding, so a second code, which does not change the status sent, is still
  // counted.
  void WriteHeader(int code) override {
    ++writeHeaderCalls;
    http::BufferedResponse::WriteHeader(code);
  }

  int writeHeaderCalls = 0;
};

// The two statuses part ways once a handler sets more than one code: after 201 then 500,
// statusCode() gives 500 while the client is sent 201.
TEST(ResponseWriterTest, RecordsLastStatusPassesFirst) {
  struct Case {
    std::string name;
    std::vector<int> codes;
    bool write;
    int64_t recorded;
    int sent;
  };
  const Case cases[] = {
      {"write only", {}, true, 200, 200},
      {"one code", {404}, true, 404, 404},
      {"two codes", {201, 500}, false, 500, 201},
      {"three codes", {301, 302, 418}, true, 418, 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingWriter inner;
    inner.Reset(false);
    responseWriter w(inner);
    // A fresh writer already reports 200, which is what a handler that only writes a body ends up
    // with.
    EXPECT_EQ(w.statusCode(), 200);
    for (const int code : c.codes) {
      w.WriteHeader(code);
    }
    if (c.write) {
      auto n = w.Write("body");
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 4u);
    }
    // Set after the status and body on purpose: the header must still reach the client, because
    // the buffered answer has not been sent yet.
    w.Header().Set("X-Test", "1");
    EXPECT_EQ(w.statusCode(), c.recorded);
    // Each code is passed on, repeats included. For "write only" the count is 0, so the implied
    // 200 must not show up as a WriteHeader call on the inner writer.
    EXPECT_EQ(inner.writeHeaderCalls, static_cast<int>(c.codes.size()));
    const auto sent = http::Send(inner);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->status, c.sent);
    EXPECT_EQ(sent->header("X-Test"), "1");
    EXPECT_EQ(sent->body, c.write ? "body" : "");
  }
}

TEST(CorsMiddlewareTest, SetsHeadersAndAnswersPreflight) {
  struct Case {
    std::string method;
    bool routed;
  };
  // The method is compared with case: only the exact "OPTIONS" is answered by the middleware,
  // while "options" and "Options" go on to the handler like GET.
  const Case cases[] = {{"GET", true},
                        {"POST", true},
                        {"OPTIONS", false},
                        {"options", true},
                        {"Options", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    int calls = 0;
    std::string seenOrigin;
    auto h = corsMiddleware([&](http::ResponseWriter& w, const http::Request&) {
      ++calls;
      seenOrigin = std::string(w.Header().Get("Access-Control-Allow-Origin"));
      // A 404 tells the handler's answer apart from the 200 that the middleware gives a preflight.
      w.WriteHeader(404);
    });
    http::BufferedResponse rw;
    rw.Reset(false);
    // Values left by earlier code must be replaced, not added to, so the checks below expect "*"
    // and a field count of 1.
    rw.Header().Set("Access-Control-Allow-Origin", "https://old.example");
    rw.Header().Set("Access-Control-Allow-Methods", "PUT");
    h(rw, MakeRequest(c.method, "/api/verify"));
    const auto w = http::Send(rw);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(calls, c.routed ? 1 : 0);
    EXPECT_EQ(w->status, c.routed ? 404 : 200);
    EXPECT_EQ(w->body, "");
    EXPECT_EQ(w->header("Content-Length"), "0");
    EXPECT_EQ(w->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w->header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(w->header("Access-Control-Allow-Headers"),
              "Content-Type, Authorization");
    EXPECT_EQ(w->fields.Count("Access-Control-Allow-Origin"), 1u);
    if (c.routed) {
      EXPECT_EQ(seenOrigin, "*");  // set before the inner handler ran
    }
  }
}

TEST(LoggingMiddlewareTest, WritesOneLinePerRequest) {
  struct Case {
    std::string name;
    std::string method, target;
    std::function<void(http::ResponseWriter&)> handler;
    std::string status;
  };
  // The target is logged with its query and double slash untouched. With 400 then 500 the line
  // carries 500, the last code set, not the first.
  const Case cases[] = {
      {"body without status", "GET", "/api/health",
       [](http::ResponseWriter& w) { (void)w.Write("x"); }, "200"},
      {"status twice", "POST", "/api/verify?x=1",
       [](http::ResponseWriter& w) {
         w.WriteHeader(400);
         w.WriteHeader(500);
       },
       "500"},
      {"target as received", "GET", "//api/health?x=1",
       [](http::ResponseWriter& w) { w.WriteHeader(301); }, "301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case keeps earlier lines out of the newline count below.
    StderrCapture capture;
    const auto handler = c.handler;
    auto h = loggingMiddleware([handler](http::ResponseWriter& w,
                                         const http::Request&) { handler(w); });
    (void)http::Exchange(h, MakeRequest(c.method, c.target));
    const std::string text = capture.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    const auto rest = StripLogPrefix(text);
    ASSERT_TRUE(rest.has_value()) << text;
    // The trailing space closes the status field, so everything after head is the duration.
    const std::string head =
        c.method + " " + c.target + " 127.0.0.1:5678 " + c.status + " ";
    // Must hold before the substr below, which would throw if the text were shorter than head.
    ASSERT_TRUE(rest->starts_with(head)) << text;
    // A short call: a few hundred ns or µs, in one unit, then the line break.
    const std::string_view elapsed = rest->substr(head.size());
    EXPECT_TRUE(elapsed.ends_with("ns\n") || elapsed.ends_with("\u00b5s\n") ||
                elapsed.ends_with("ms\n"))
        << text;
    // The number starts with a nonzero digit, so "0s" or "0.4ms" would fail.
    EXPECT_TRUE(elapsed.front() >= '1' && elapsed.front() <= '9') << text;
  }
}

// The clock starts at the request's start (the end of its header) when the
// session sets one: time spent before the call, reading a body, counts.
TEST(LoggingMiddlewareTest, DurationRunsFromTheRequestStart) {
  StderrCapture capture;
  auto h =
      loggingMiddleware([](http::ResponseWriter&, const http::Request&) {});
  http::Request r = MakeRequest("POST", "/api/verify");
  // Puts the start 2.5 s in the past, so the logged time begins with "2.5" as long as the call
  // itself takes under 100 ms. Timed from the call instead, it would be far shorter.
  r.start = std::chrono::steady_clock::now() - std::chrono::milliseconds(2500);
  (void)http::Exchange(h, r);
  const std::string text = capture.text();
  const auto rest = StripLogPrefix(text);
  ASSERT_TRUE(rest.has_value()) << text;
  const std::string head = "POST /api/verify 127.0.0.1:5678 200 2.5";
  EXPECT_TRUE(rest->starts_with(head)) << *rest;
  EXPECT_TRUE(rest->ends_with("s\n")) << *rest;
  // "ms" also ends in "s", so the check above would accept milliseconds without this one.
  EXPECT_FALSE(rest->ends_with("ms\n")) << *rest;
}

// An answer the handler deferred is logged when it is finished, with the
// status the client gets and the time until then; never before, and never
// when its session closes first.
TEST(LoggingMiddlewareTest, DeferredAnswerIsLoggedWhenFinished) {
  // Drop has nothing to release. The holder is declared outside the loop, so it outlives both
  // deferrals.
  struct Holder final : http::Deferral::Holder {
    void Drop() noexcept override {}
  } holder;
  auto h = corsMiddleware(
      loggingMiddleware([&](http::ResponseWriter& w, const http::Request&) {
        w.Defer()->Hold(holder);
      }));
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "closed first" : "finished");
    StderrCapture capture;
    http::TestDeferral later;
    later.request = MakeRequest("POST", "/api/verify");
    // The logged duration counts from here, so it covers the 30 ms sleep below.
    later.request.start = std::chrono::steady_clock::now();
    h(later.writer, later.request);
    // The handler has returned by now, yet no line may appear until the answer is finished.
    EXPECT_EQ(capture.text(), "");
    ASSERT_TRUE(later.waiting());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (closes) {
      later.Close();
      EXPECT_EQ(capture.text(), "");
      continue;
    }
    later.Finish([](http::ResponseWriter& w) {
      // Here the line shows 404, the code the client gets, unlike the undeferred "status twice"
      // case, which logs the last code.
      w.WriteHeader(404);
      w.WriteHeader(500);  // the client gets the first
      (void)w.Write("late");
    });
    const std::string text = capture.text();
    const auto rest = StripLogPrefix(text);
    ASSERT_TRUE(rest.has_value()) << text;
    const std::string head = "POST /api/verify 127.0.0.1:5678 404 ";
    ASSERT_TRUE(rest->starts_with(head)) << text;
    EXPECT_TRUE(rest->ends_with("ms\n")) << text;
    // stod stops at the unit, so "30.4ms" reads as 30.4; the check above makes sure the unit is
    // milliseconds.
    EXPECT_GE(std::stod(std::string(rest->substr(head.size()))), 30.0) << text;
    const auto sent = http::Send(later.writer);
    ASSERT_TRUE(sent) << sent.error().message;
    // The CORS header was set before the handler deferred and must survive into the answer
    // finished later.
    EXPECT_EQ(sent->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(sent->body, "late");
  }
}

// A preflight ends in the outer CORS layer and logs nothing. Lower-case "options" is passed inward
// and logged, with 200 although the handler sets no status.
TEST(LoggingMiddlewareTest, PreflightLeavesNoLine) {
  StderrCapture capture;
  auto h = corsMiddleware(
      loggingMiddleware([](http::ResponseWriter&, const http::Request&) {}));
  (void)http::Exchange(h, MakeRequest("OPTIONS", "/api/health"));
  // Checked before the second request, which writes to the same capture.
  EXPECT_EQ(capture.text(), "");
  (void)http::Exchange(h, MakeRequest("options", "/api/health"));
  EXPECT_NE(capture.text().find(" options /api/health 127.0.0.1:5678 200 "),
            std::string::npos);
}

}  // namespace
}  // namespace orvanta::handlers
