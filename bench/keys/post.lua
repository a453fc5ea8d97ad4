-- POST of one small JSON object to random keys among System_Name_0 .. System_Name_<count - 1>;
-- wrk passes the count after "--".
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  local count = tonumber(args[1])
  local headers = { ["Content-Type"] = "application/json" }
  local body = '{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}'
  math.randomseed(id * 104729)
  requests = {}
  for key = 0, count - 1 do
    requests[key + 1] = wrk.format("POST", "/add/System_Name_" .. key, headers, body)
  end
end

function request()
  return requests[math.random(#requests)]
end
