-- wrk script: every write carries DEPTH requests (first script argument, default 16), so the
-- server finds them in one read and may answer them in one write. wrk counts each answer.
local depth = 16
local batch

init = function(args)
   depth = tonumber(args[1]) or depth
   batch = string.rep(wrk.format("GET", wrk.path), depth)
end

request = function()
   return batch
end

done = function(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d errors=%d non2xx=%d timeouts=%d\n",
      summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
      e.connect + e.read + e.write, e.status, e.timeout))
end
