-- The presence tracker: remembers who is online and tells on request.
--   send it "who" to hear who it has seen come and go.
-- A contact appears here once it sends the bot a presence (directed to
-- bot.localhost, or to any address at it).
BotPass = 'secret'

local online = {}  -- bare address -> full address last seen

function onPresence(e)
  if e.ntype == PRE_AVAILABLE then
    online[e.fromBare] = e.fromFull
    -- Answer with our own presence, so the contact sees the bot online too.
    SendPresence(e.fromFull, nil, 'tracking', e.to)
  elseif e.ntype == PRE_UNAVAILABLE or e.ntype == PRE_ERROR then
    online[e.fromBare] = nil
  end
end

function onMessage(e)
  if e.type == MSG_ERROR then return nil end
  if e.body == 'who' then
    local names = {}
    for bare in pairs(online) do names[#names + 1] = bare end
    table.sort(names)
    if #names == 0 then return { body = 'nobody is online' } end
    return { body = 'online: ' .. table.concat(names, ', ') }
  end
  return { body = 'send "who" to hear who is online' }
end
