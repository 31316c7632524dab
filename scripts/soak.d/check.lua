-- wrk script: one fixed request, every answer compared with the expected
-- status and body. Environment:
--   METHOD        request method (default GET)
--   BODY_FILE     request body to send (optional)
--   EXPECT_STATUS the status every answer must have
--   EXPECT_FILE   the body every answer must have
-- done() writes one JSON line to stderr, then the first unexpected answer
-- (if any) on a line starting "unexpected: ".

local function slurp(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end

wrk.method = os.getenv("METHOD") or "GET"
local body_file = os.getenv("BODY_FILE")
if body_file and body_file ~= "" then
  wrk.body = slurp(body_file)
  wrk.headers["Content-Type"] = "application/json"
end
local expect_status = tonumber(os.getenv("EXPECT_STATUS"))
local expect_body = slurp(os.getenv("EXPECT_FILE"))

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  answers = 0
  unexpected = 0
  sample = ""
end

function response(status, headers, body)
  answers = answers + 1
  if status ~= expect_status or body ~= expect_body then
    unexpected = unexpected + 1
    if sample == "" then
      sample = status .. " " .. string.sub(body or "", 1, 300)
    end
  end
end

function done(summary, latency, requests)
  local answered, bad, first = 0, 0, ""
  for _, t in ipairs(threads) do
    answered = answered + t:get("answers")
    bad = bad + t:get("unexpected")
    local s = t:get("sample")
    if first == "" and s ~= "" then
      first = s
    end
  end
  local e = summary.errors
  io.stderr:write(string.format(
    '{"requests": %d, "seconds": %.3f, "rps": %.1f, "p50_us": %d, ' ..
    '"p99_us": %d, "max_us": %d, "answers": %d, "unexpected": %d, ' ..
    '"connect_errors": %d, "read_errors": %d, "write_errors": %d, ' ..
    '"timeouts": %d}\n',
    summary.requests, summary.duration / 1e6,
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), latency.max,
    answered, bad, e.connect, e.read, e.write, e.timeout))
  if first ~= "" then
    io.stderr:write("unexpected: " .. string.gsub(first, "[\r\n]", " ") .. "\n")
  end
end
