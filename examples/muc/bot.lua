-- The room bot: joins a multi-user chat room and answers two commands there.
--   !ping  answers pong
--   !time  answers the bot's local time
BotPass = 'secret'

ROOM = 'lobby@conference.localhost'
NICK = 'bot'

function onConnect()
  -- The program keeps the room: it joins again after a kick, a restart of
  -- the server or a silent drop, and makes the room an instant one when the
  -- bot is the first in it. The bot asks the room for no history (the
  -- default), so it never answers commands from before it came in. Calling
  -- JoinRoom again on a new connection changes nothing.
  JoinRoom(ROOM, NICK)
end

function onRoomLeft(e)
  print('Out of ' .. e.room .. ': ' .. e.reason)
end

function onMessage(e)
  -- In a room, e.fromFull is room/nick of the speaker, e.fromBare the room.
  if e.type ~= MSG_GROUPCHAT then return nil end
  if e.fromFull == ROOM .. '/' .. NICK then return nil end  -- our own echo
  if e.body == '!ping' then
    -- The reply goes to e.fromBare (the room) by default; type groupchat
    -- makes it a room message.
    return { type = 'groupchat', body = 'pong' }
  elseif e.body == '!time' then
    return { type = 'groupchat', body = os.date('%H:%M:%S') }
  end
end
