-- For the tests only: a message "forget ROOM NICK" to the MUC service makes
-- the room forget that occupant without telling anybody, as a room does that
-- lost an occupant in a restart or a network split.
local muc = module:depends("muc")

module:hook("message/host", function(event)
	local body = event.stanza:get_child_text("body")
	local room_jid, nick = (body or ""):match("^forget (%S+) (%S+)$")
	if not room_jid then return end
	local room = muc.get_room_from_jid(room_jid)
	local occupant = room and room:get_occupant_by_nick(room_jid .. "/" .. nick)
	if occupant then
		occupant.role = nil -- no live session left: save_occupant drops it
		room:save_occupant(occupant)
		module:log("info", "forgot %s/%s", room_jid, nick)
	end
	return true
end, 10)
