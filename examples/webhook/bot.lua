-- The notifier: CI, monitoring or a shell script posts to the bot, and the
-- bot tells its room or a person.
--   curl -H 'Authorization: Bearer change-me' -d 'build 42 passed' http://127.0.0.1:8080/notify
--   curl -H 'Authorization: Bearer change-me' -H 'Content-Type: application/json' \
--        -d '{"to": "alice@localhost", "text": "disk full"}' http://127.0.0.1:8080/notify
-- A plain-text body goes to the room; a JSON one to "to" when it gives one.
local cjson = require('cjson')

BotPass = 'secret'
BotHttp = 8080                -- 127.0.0.1:8080; behind a reverse proxy for the world
BotHttpToken = 'change-me'    -- every request carries: Authorization: Bearer change-me

ROOM = 'lobby@conference.localhost'
NICK = 'notifier'

function onConnect()
  JoinMUC(ROOM .. '/' .. NICK)
end

function onPresence(e)
  -- A new room made by the bot is locked until configured: take the default.
  if e.fromFull == ROOM .. '/' .. NICK and e.xml:find("<status code='201'/>", 1, true) then
    SendStanza("<iq type='set' id='instant-room' to='" .. ROOM .. "'>" ..
               "<query xmlns='http://jabber.org/protocol/muc#owner'>" ..
               "<x xmlns='jabber:x:data' type='submit'/></query></iq>")
  end
end

-- The address and the text of a notification, or nil and why not.
local function notification(req)
  local kind = req.headers['content-type'] or ''
  if not kind:find('^application/json') then return ROOM, req.body end
  local ok, doc = pcall(cjson.decode, req.body)
  if not ok or type(doc) ~= 'table' then return nil, 'the body is not a JSON object' end
  if doc.to ~= nil and type(doc.to) ~= 'string' then return nil, '"to" must be a string' end
  if type(doc.text) ~= 'string' then return nil, '"text" must be a string' end
  return doc.to or ROOM, doc.text
end

function onHttp(req)
  if req.path ~= '/notify' then return nil end    -- 404
  if req.method ~= 'POST' then
    return { status = 405, body = 'POST only\n', headers = { Allow = 'POST' } }
  end
  local to, text = notification(req)
  if not to then return { status = 400, body = text .. '\n' } end
  if text == '' then return { status = 400, body = 'nothing to say\n' } end
  if to == ROOM then
    SendMessage(ROOM, BotDomain, text, 'groupchat')
  else
    SendMessage(to, BotDomain, text, 'chat')
  end
  Count('notifications')
  return 'sent\n'
end
