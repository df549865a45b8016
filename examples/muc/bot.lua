-- The room bot: joins a multi-user chat room and answers two commands there.
--   !ping  answers pong
--   !time  answers the bot's local time
BotPass = 'secret'

ROOM = 'lobby@conference.localhost'
NICK = 'bot'

function onConnect()
  -- Joining is a presence to room/nick. The bot asks the room for no
  -- history, so it never answers commands from before it came in.
  JoinMUC(ROOM .. '/' .. NICK)
end

function onPresence(e)
  -- Status 201 in the answer to the join: the room is new, made by the bot,
  -- which owns it. Until its owner configures it the server keeps it locked
  -- and refuses everybody else; submitting an empty form takes the default
  -- configuration (an instant room).
  if e.fromFull == ROOM .. '/' .. NICK and e.xml:find("<status code='201'/>", 1, true) then
    SendStanza("<iq type='set' id='instant-room' to='" .. ROOM .. "'>" ..
               "<query xmlns='http://jabber.org/protocol/muc#owner'>" ..
               "<x xmlns='jabber:x:data' type='submit'/></query></iq>")
  end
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
