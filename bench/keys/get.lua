-- GET of random keys among System_Name_0 .. System_Name_<count - 1>; wrk passes after "--" the
-- count, and optionally the path before the key (default "/get/"), the text after it (default
-- none, also written "-") and how many requests go out pipelined at a time (default 1).
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  local count = tonumber(args[1])
  local prefix = args[2] or "/get/"
  local suffix = args[3] or "-"
  if suffix == "-" then
    suffix = ""
  end
  depth = tonumber(args[4] or "1")
  math.randomseed(id * 7919)
  requests = {}
  for key = 0, count - 1 do
    requests[key + 1] = wrk.format("GET", prefix .. "System_Name_" .. key .. suffix)
  end
end

function request()
  if depth == 1 then
    return requests[math.random(#requests)]
  end
  local batch = {}
  for i = 1, depth do
    batch[i] = requests[math.random(#requests)]
  end
  return table.concat(batch)
end
