-- wrk script for plain runs: wrk's own requests, plus one machine-readable line at the end.
done = function(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d errors=%d non2xx=%d timeouts=%d\n",
      summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
      e.connect + e.read + e.write, e.status, e.timeout))
end
