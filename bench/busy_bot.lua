-- The busy bot of the benchmark: real work per message, as a command bot
-- does it (patterns, a table per user, string.format), and then the echo that
-- the load generator checks.
BotPass = 'secret'

local users = {}

function onMessage(e)
  if e.type == MSG_ERROR then return end
  local user = users[e.fromBare]
  if not user then
    user = { messages = 0, words = 0, letters = {} }
    users[e.fromBare] = user
  end
  user.messages = user.messages + 1
  for word in e.body:gmatch('%S+') do
    user.words = user.words + 1
    local first = word:sub(1, 1):lower()
    user.letters[first] = (user.letters[first] or 0) + 1
  end
  local command, argument = e.body:match('^!(%a+)%s*(.-)%s*$')
  local number = tonumber(e.body:match('%d+')) or 0
  local summary = string.format('%s: %d messages, %d words, command %s(%s), %05.1f%%',
                                e.fromBare, user.messages, user.words, command or '-', argument or '',
                                (number % 1000) / 10)
  user.last = summary:upper():gsub('%s+', ' ')
  return { body = e.body }
end
