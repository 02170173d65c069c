-- wrk script of bench/run.sh: sends the session cookie, a browser's
-- Accept-Encoding when BENCH_ENCODING is set, a form body when BENCH_BODY is
-- set (a POST), stops each thread after BENCH_LIMIT replies when set, and
-- prints one line that the runner reads:
--   RESULT requests_per_second p50_ms p99_ms mean_ms errors requests
local cookie = os.getenv("BENCH_COOKIE") or ""
local body = os.getenv("BENCH_BODY") or ""
local limit = tonumber(os.getenv("BENCH_LIMIT") or "0")
local encoding = os.getenv("BENCH_ENCODING") or ""

wrk.headers["Cookie"] = "auth=" .. cookie
if encoding ~= "" then wrk.headers["Accept-Encoding"] = encoding end
if body ~= "" then
  wrk.method = "POST"
  wrk.body = body
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end

if limit > 0 then
  local count = 0
  function response(status, headers, reply)
    count = count + 1
    if count >= limit then wrk.thread:stop() end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.3f %.3f %.3f %d %d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.mean / 1000,
    e.connect + e.read + e.write + e.status + e.timeout, summary.requests))
end
