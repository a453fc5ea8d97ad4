-- Appended to a request script: prints "latency <p50> <p99> <max>" in microseconds at the end.
function done(summary, latency, requests)
  io.write(string.format("latency %d %d %d\n", latency:percentile(50), latency:percentile(99),
    latency.max))
end
