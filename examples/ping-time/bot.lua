-- Answers XEP-0199 ping and XEP-0202 entity time, and announces both in
-- service discovery.
BotPass = 'secret'

BotFeatures = { 'urn:xmpp:ping', 'urn:xmpp:time' }

function onIq(e)
  if e.type ~= 'get' then return end             -- results and errors: nothing to do
  if e.ns == 'urn:xmpp:ping' and e.name == 'ping' then
    return ''                                    -- an empty result is the pong
  end
  if e.ns == 'urn:xmpp:time' and e.name == 'time' then
    return "<time xmlns='urn:xmpp:time'><tzo>+00:00</tzo><utc>" .. os.date('!%Y-%m-%dT%H:%M:%SZ') .. '</utc></time>'
  end
  -- nil: anything else gets service-unavailable, as without onIq.
end
