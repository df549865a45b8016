-- The karma bot: "coffee++" and "coffee--" count a thing up and down,
-- "!karma coffee" says where it stands. The counts are kept in the store, so
-- they survive a restart: by default in store.sqlite, in the service's state
-- directory (or next to this file when run by hand).
--
-- Several instances of this bot behind one server count together when they
-- share a Redis server; uncomment the line below (and give each instance the
-- same BotDomain):
-- BotStore = 'redis://127.0.0.1:6379/0'
BotPass = 'secret'

local function keyOf(thing)
  return 'karma:' .. thing:lower()
end

function onMessage(e)
  if e.type == MSG_ERROR or e.body == '' then
    return nil
  end
  local thing, sign = e.body:match('^%s*(%S-)([+-])%2%s*$')
  if thing and thing ~= '' then
    -- Atomic, also across instances that share a Redis store.
    local n = StoreIncr(keyOf(thing), sign == '+' and 1 or -1)
    return { body = thing .. ' is now at ' .. n }
  end
  local asked = e.body:match('^%s*!karma%s+(%S+)%s*$')
  if asked then
    return { body = asked .. ' is at ' .. (StoreGet(keyOf(asked)) or 0) }
  end
  return nil
end
