-- POST of one small JSON object to the key History_Key, which holds a long history already.
function init(args)
  local headers = { ["Content-Type"] = "application/json" }
  local body = '{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}'
  req = wrk.format("POST", "/add/History_Key", headers, body)
end

function request()
  return req
end
