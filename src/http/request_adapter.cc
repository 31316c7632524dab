/*
 * Turns a parsed header into the Request a handler sees, then runs the handler so that an
 * exception ends as a log line and a false result.
 */
#include "http/request_adapter.h"

#include <exception>

#include "http/target.h"
#include "util/log.h"

namespace orvanta::http {

Refusal AdaptRequest(const boost::beast::http::request_header<>& msg,
                     Request& out, HeaderMap& headers) {
  out.method = msg.method_string();
  out.target = msg.target();
  // The "*" branch sets none of these three, so values from an earlier use of `out` would
  // otherwise remain.
  out.prefix = {};
  out.query = {};
  out.hasQuery = false;
  if (out.target == "*") {
    if (out.method != "OPTIONS") {
      return kBadRequest;
    }
    out.rawPath = out.target;
    out.path.assign(1, '*');
  } else {
    auto target = SplitTarget(out.target);
    if (!target) {
      return kBadRequest;
    }
    if (auto ok = DecodePathInto(target->rawPath, out.path); !ok) {
      return kBadRequest;
    }
    out.prefix = target->prefix;
    out.rawPath = target->rawPath;
    out.query = target->query;
    out.hasQuery = target->hasQuery;
  }
  // Reached only once the target is accepted: a refusal returns earlier and leaves the old fields
  // in `headers`.
  headers.Clear();
  for (const auto& f : msg) {
    headers.Add(f.name_string(), f.value());
  }
  out.headers = &headers;
  out.version = msg.version();
  return {};
}

bool CallHandler(const RequestHandler& handler, ResponseWriter& w,
                 const Request& r) {
  try {
    handler(w, r);
    return true;
  } catch (const std::exception& e) {
    Log("http: panic serving " + r.peer + ": " + e.what());
  } catch (...) {
    Log("http: panic serving " + r.peer);
  }
  return false;
}

}  // namespace orvanta::http
