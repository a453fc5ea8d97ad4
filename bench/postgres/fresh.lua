-- POST of one small JSON object to a key no request used before.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  counter = 0
  prefix = "/add/Fresh_" .. id .. "_" .. os.time() .. "_"
  headers = { ["Content-Type"] = "application/json" }
  body = '{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}'
end

function request()
  counter = counter + 1
  return wrk.format("POST", prefix .. counter, headers, body)
end
