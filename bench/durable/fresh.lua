-- POST of one small JSON object, each request to a key not used before.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  headers = { ["Content-Type"] = "application/json" }
  body = '{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}'
  counter = 0
end

function request()
  counter = counter + 1
  return wrk.format("POST", "/add/fresh_" .. id .. "_" .. counter, headers, body)
end
