-- wrk script for latency at a moderate, fixed rate: after each answer a connection waits a
-- random 5..15 ms (10 ms on average) before its next request, so C connections offer about
-- C * 100 requests/s. The random wait keeps the connections from firing in lock-step bursts.
-- The next request waits for the previous answer (a closed loop): a server that stalls gets
-- fewer requests, which lowers the achieved rate, so the caller checks that rate.
local minDelayMs = 5
local maxDelayMs = 15
local threadCount = 0

setup = function(thread)
   threadCount = threadCount + 1
   thread:set("seed", threadCount)
end

init = function(args)
   math.randomseed(os.time() * 1000 + (seed or 0))
end

delay = function()
   return math.random(minDelayMs, maxDelayMs)
end

done = function(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d errors=%d non2xx=%d timeouts=%d\n",
      summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
      e.connect + e.read + e.write, e.status, e.timeout))
end
