-- A write of one small JSON object to random keys among System_Name_<first> ..
-- System_Name_<first + count - 1>; wrk passes after "--" the count, the method, the path before
-- the key and the first key's number.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  local count = tonumber(args[1])
  local method = args[2]
  local prefix = args[3]
  local first = tonumber(args[4])
  local headers = { ["Content-Type"] = "application/json" }
  local body = '{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}'
  math.randomseed(id * 104729)
  requests = {}
  for key = 0, count - 1 do
    requests[key + 1] = wrk.format(method, prefix .. "System_Name_" .. (first + key), headers, body)
  end
end

function request()
  return requests[math.random(#requests)]
end
