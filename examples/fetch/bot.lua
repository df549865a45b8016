-- The status bot: "!status URL" answers with the status code and the size
-- of what that URL serves. The page is fetched without blocking: while it
-- comes, everyone else is answered at once.
BotPass = 'secret'

function onMessage(e)
  if e.type == MSG_ERROR or e.body == '' then return end
  local url = e.body:match('^!status%s+(%S+)$')
  if not url then
    return { body = 'Say "!status URL".' }
  end
  local who = e.fromFull
  local id, why = HttpRequest({ url = url, follow = true, timeout = 20 }, function(r)
    if r.error ~= '' then
      SendMessage(who, nil, url .. ': ' .. r.error, 'chat')
    else
      SendMessage(who, nil, string.format('%s: %d, %d bytes', url, r.status, #r.body), 'chat')
    end
  end)
  if not id then
    return { body = 'Cannot fetch ' .. url .. ': ' .. why }
  end
end
