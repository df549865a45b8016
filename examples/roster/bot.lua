-- Accepts every subscription request and subscribes back, so that the bot
-- shows up in its users' rosters both ways.
BotPass = 'secret'

local function presence(kind, to)
  to = to:gsub('&', '&amp;'):gsub("'", '&apos;'):gsub('<', '&lt;')
  SendStanza(string.format("<presence type='%s' to='%s'/>", kind, to))
end

function onSubscription(e)
  if e.type == 'subscribe' then
    presence('subscribed', e.fromBare)
    presence('subscribe', e.fromBare)
  elseif e.type == 'unsubscribe' then
    presence('unsubscribed', e.fromBare)
  end
end

