-- POST of one small JSON object, every request to the one key given after "--".
function init(args)
  local headers = { ["Content-Type"] = "application/json" }
  local body = '{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}'
  req = wrk.format("POST", "/add/" .. args[1], headers, body)
end

function request()
  return req
end
