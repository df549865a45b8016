-- The IQ bot of the benchmark: every message is answered only once an IQ
-- request (a ping to the sender) has had its answer, so each reply the load
-- generator counts is one SendIq round trip (loadgen --answer-iqs 1).
BotPass = 'secret'

function onMessage(e)
  if e.type == MSG_ERROR then return end
  local to, body = e.fromFull, e.body
  SendIq("<iq type='get' to='" .. to .. "'><ping xmlns='urn:xmpp:ping'/></iq>", function(answer)
    if answer.type == 'result' then SendMessage(to, nil, body, 'chat') end
  end)
end
