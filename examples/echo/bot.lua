-- The echo bot: answers every chat message with the same text.
--
-- The server must know this component under its domain and this secret.
-- The domain is BotDomain; without it (as here) the build's default, which
-- is bot.localhost unless componentbot was built with another.
BotPass = 'secret'

function onConnect()
  print('Echo bot ready.')
end

-- e.body is the text, e.fromFull and e.fromBare the sender, e.type one of
-- the MSG_ codes. Returning a table sends one message back: to the sender's
-- bare address and of type chat, unless the table says otherwise.
function onMessage(e)
  -- Never answer error messages: two bots answering each other's errors
  -- would loop for ever. Empty messages (chat states, receipts) get nothing.
  if e.type == MSG_ERROR or e.body == '' then
    return nil
  end
  return { body = e.body }
end
