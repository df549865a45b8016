-- The echo bot of the benchmark with 50 HTTP requests always in flight
-- against a local server that answers each after 100 ms: every answer
-- starts the next request, so the transfers share the loop with the echo
-- for the whole run.
BotPass = 'secret'

local url = '%(url)s'

local function again()
  HttpRequest({ url = url }, again)
end

function onConnect()
  for _ = 1, 50 do again() end
end

function onMessage(e) return {body = e.body} end
