-- GET of random keys among System_Name_0 .. System_Name_<count - 1>; wrk passes the count after
-- "--".
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  local count = tonumber(args[1])
  math.randomseed(id * 7919)
  requests = {}
  for key = 0, count - 1 do
    requests[key + 1] = wrk.format("GET", "/get/System_Name_" .. key)
  end
end

function request()
  return requests[math.random(#requests)]
end
