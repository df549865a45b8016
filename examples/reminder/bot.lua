-- The reminder bot: "!remind 5 tea" answers "Reminder: tea" five seconds
-- later, while everything else is answered at once.
BotPass = 'secret'

function onMessage(e)
  if e.type == MSG_ERROR or e.body == '' then return end
  local seconds, what = e.body:match('^!remind%s+(%d+%.?%d*)%s+(.+)$')
  if seconds then
    local who = e.fromFull
    -- After runs the function later, between stanzas: the bot stays responsive.
    After(tonumber(seconds), function()
      SendMessage(who, nil, 'Reminder: ' .. what, 'chat')
    end)
    return { body = string.format('I will remind you in %s s.', seconds) }
  end
  return { body = 'Say "!remind SECONDS TEXT".' }
end
