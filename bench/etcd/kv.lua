-- Requests to etcd's JSON gateway for random keys among System_Name_0 .. System_Name_<count - 1>;
-- wrk passes the count and the operation after "--": "put" stores the small document of
-- bench/keys/post.lua under the key, "range" reads the key with a serializable read.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

local function base64(text)
  local out = {}
  for i = 1, #text, 3 do
    local a, b, c = text:byte(i, i + 2)
    local n = a * 65536 + (b or 0) * 256 + (c or 0)
    local chars = 4 - (b == nil and 2 or (c == nil and 1 or 0))
    for j = 1, 4 do
      local index = math.floor(n / 64 ^ (4 - j)) % 64 + 1
      out[#out + 1] = j <= chars and alphabet:sub(index, index) or "="
    end
  end
  return table.concat(out)
end

function init(args)
  local count = tonumber(args[1])
  local operation = args[2]
  local headers = { ["Content-Type"] = "application/json" }
  local value = base64('{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}')
  math.randomseed(id * (operation == "put" and 104729 or 7919))
  requests = {}
  for key = 0, count - 1 do
    local name = base64("System_Name_" .. key)
    local body
    if operation == "put" then
      body = '{"key":"' .. name .. '","value":"' .. value .. '"}'
    else
      body = '{"key":"' .. name .. '","serializable":true}'
    end
    requests[key + 1] = wrk.format("POST", "/v3/kv/" .. operation, headers, body)
  end
end

function request()
  return requests[math.random(#requests)]
end
