/*
 * Keeps one entry for each pair of own address and room, and moves it between offline, joining,
 * joined and waiting. Script calls, arriving presences, ping answers and the clock lead to the
 * same few steps: join sends the presence, then confirmed or lose settles what came of it and
 * tells the script. A script callback may add or erase rooms, so entries are settled before one
 * runs, and what it is told is copied out first. For timed work the caller asks nextRoomDue and
 * then calls runDueRooms; after a callback it must call runRoomsLeft, or the news of a LeaveRoom
 * stays queued.
 */
#include "script/rooms.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gloox/jid.h>
#include <gloox/tag.h>

#include "script/call.h"
#include "script/clock.h"
#include "script/console_lines.h"
#include "script/iq_requests.h"
#include "script/output.h"
#include "script/room_pings.h"
#include "script/script_text.h"
#include "script/state.h"
#include "xml/xml_text.h"

namespace {

const char kMuc[] = "http://jabber.org/protocol/muc";
const char kMucUser[] = "http://jabber.org/protocol/muc#user";
const char kMucOwner[] = "http://jabber.org/protocol/muc#owner";

// The longest wait between two tries to join a room.
constexpr long long kLongestWaitSeconds = 60;
// Nick conflicts answered with another nick before the bot gives up: nick_,
// then nick__.
constexpr int kNickTries = 2;

// An entry is kept in all four states; only erasing it from `rooms` ends the keeping. An Offline
// room has no due time and waits for roomsConnected, while a Waiting one is picked up by
// runDueRooms.
struct Room {
  enum class State { Offline, Joining, Joined, Waiting };
  std::string room;  // the bare room address
  std::string from;  // who is in it: the domain or a puppet
  std::string nick;  // as asked for
  std::string password;
  int history = 0;
  State state = State::Offline;
  int conflicts = 0;     // nick conflicts in the join under way
  int losses = 0;        // tries since the last confirmed join
  long long due = -1;    // the next try (Waiting), self-ping (Joined) or join sent again (Joining)
  std::string given;     // the nick the room gave, once joined (it may differ: status 210)

  // The nick of the join under way, or the one the room gave.
  std::string currentNick() const {
    // With the nick "bot" and two conflicts this is "bot__". Once `given` is set the conflicts no
    // longer matter.
    return given.empty() ? nick + std::string(static_cast<size_t>(conflicts), '_') : given;
  }
  std::string occupant() const { return room + '/' + currentNick(); }
};

// Keyed by (from, room), both as the address library writes them.
using Key = std::pair<std::string, std::string>;
// One room can be kept for several senders, each with its own entry and state. In a std::map a
// reference to a Room stays good until that very entry is erased.
std::map<Key, Room> rooms;

// What onRoomLeft is told.
struct Left {
  std::string room, nick, from, reason, condition;
};
// What LeaveRoom left for after the callback that called it.
std::vector<Left> leftLater;

// Brings an address into the form the keys have, so that one written in another case still finds
// its room.
std::string normalised(const std::string& address) { return gloox::JID(address).full(); }

// False when the state has no output as well as when the stanza was dropped; join takes both as
// being offline.
bool send(lua_State* L, const gloox::Tag& tag) {
  Output* out = stateData(L).output;
  return out && out->sendStanza(tag.xml());
}

// -1 means that self-pings are off (a setting of zero or less), so callers test for > 0. A setting
// of 0.5 gives 500000.
long long pingMicros(lua_State* L) {
  const double seconds = stateData(L).settings.roomPing;
  return seconds > 0 ? static_cast<long long>(seconds * 1e6) : -1;
}

// Leaves `conflicts` and `losses` alone, so it serves a first try, a try under the next nick and a
// repeat alike; the callers set the counts.
void join(lua_State* L, Room& r) {
  gloox::Tag presence("presence");
  presence.addAttribute("to", r.occupant());
  presence.addAttribute("from", r.from);
  // A tag made with a parent belongs to it and is deleted with it, so the children made here need
  // no delete.
  auto* muc = new gloox::Tag(&presence, "x");
  muc->setXmlns(kMuc);
  new gloox::Tag(muc, "history", "maxstanzas", std::to_string(r.history));
  if (!r.password.empty()) new gloox::Tag(muc, "password", r.password);
  printLineF(LineKind::Event, "\n", "Joining room %s as %s.", r.room.c_str(), r.currentNick().c_str());
  // After a failed send the room is Offline without a due time: the next connection brings it
  // back, not the clock.
  r.state = send(L, presence) ? Room::State::Joining : Room::State::Offline;
  // A join that gets no answer at all is sent again when a self-ping would go.
  const long long ping = pingMicros(L);
  r.due = r.state == Room::State::Joining && ping > 0 ? clockMicros() + ping : -1;
}

// Pushes a new event table with room, nick and from.
void pushRoomEvent(lua_State* L, const std::string& room, const std::string& nick, const std::string& from) {
  // Sized for the three fields set here and the two a caller may add to the table, which stays on
  // top of the stack.
  lua_createtable(L, 0, 5);
  pushScriptText(L, room);
  lua_setfield(L, -2, "room");
  pushScriptText(L, nick);
  lua_setfield(L, -2, "nick");
  pushScriptText(L, from);
  lua_setfield(L, -2, "from");
}

// The argument points to a Left that tellLeft owns for the length of the call. A script that
// defines no onRoomLeft is no error.
int callOnRoomLeft(lua_State* L) {
  const auto* left = static_cast<const Left*>(lua_touserdata(L, 1));
  pushGlobalQuietly(L, "onRoomLeft");
  if (!lua_isfunction(L, -1)) return 0;
  pushRoomEvent(L, left->room, left->nick, left->from);
  pushScriptText(L, left->reason);
  lua_setfield(L, -2, "reason");
  if (!left->condition.empty()) {
    pushScriptText(L, left->condition);
    lua_setfield(L, -2, "condition");
  }
  lua_call(L, 1, 0);
  return 0;
}

struct Joined {
  std::string room, nick, from;
  bool created;
};

int callOnRoomJoined(lua_State* L) {
  const auto* joined = static_cast<const Joined*>(lua_touserdata(L, 1));
  pushGlobalQuietly(L, "onRoomJoined");
  if (!lua_isfunction(L, -1)) return 0;
  pushRoomEvent(L, joined->room, joined->nick, joined->from);
  lua_pushboolean(L, joined->created);
  lua_setfield(L, -2, "created");
  lua_call(L, 1, 0);
  return 0;
}

// Takes its own copy, since onRoomLeft may leave or join again the very room it is told of.
void tellLeft(lua_State* L, Left left) {
  printLineF(LineKind::Event, "\n", "Left room %s: %s", left.room.c_str(), left.reason.c_str());
  ScriptCall call(L, "onRoomLeft");
  call.run(callOnRoomLeft, &left);
}

// The bot is out of room `key`: kept and tried again after the next wait, or
// forgotten. Then onRoomLeft.
void lose(lua_State* L, const Key& key, const char* reason, const std::string& condition, bool again) {
  const auto found = rooms.find(key);
  if (found == rooms.end()) return;
  Room& r = found->second;
  // Filled before `given` is cleared and the entry perhaps erased, so that the script hears the
  // nick the bot really had.
  Left left{r.room, r.currentNick(), r.from, reason, condition};
  r.given.clear();
  if (again) {
    // The wait doubles with each loss: 1, 2, 4, 8, 16 and 32 s, then 64 cut to 60. The inner min
    // stops the shift at 6, however long a room keeps failing.
    const long long wait = std::min(kLongestWaitSeconds, 1LL << std::min(r.losses, 6));
    ++r.losses;
    // The next try starts again from the nick asked for, without underscores.
    r.conflicts = 0;
    r.state = Room::State::Waiting;
    r.due = clockMicros() + wait * 1000000;
  } else {
    rooms.erase(found);
  }
  // Comes last, because the callback may erase this entry; `r` must not be used after it.
  tellLeft(L, std::move(left));
}

// The codes stay text, as the attributes have them. A presence without the muc#user element gives
// an empty list.
std::vector<std::string> statusCodes(const gloox::Tag& presence) {
  std::vector<std::string> codes;
  const gloox::Tag* x = presence.findChild("x", "xmlns", kMucUser);
  if (!x) return codes;
  for (const gloox::Tag* child : x->children()) {
    if (child->name() == "status") codes.push_back(child->findAttribute("code"));
  }
  return codes;
}

bool has(const std::vector<std::string>& codes, const char* code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Takes the default configuration of a room the bot has just made, so that
// the server unlocks it for everybody else.
void makeInstant(lua_State* L, const Room& r) {
  gloox::Tag iq("iq");
  iq.addAttribute("type", "set");
  iq.addAttribute("to", r.room);
  iq.addAttribute("from", r.from);
  auto* query = new gloox::Tag(&iq, "query");
  query->setXmlns(kMucOwner);
  auto* form = new gloox::Tag(query, "x", "type", "submit");
  form->setXmlns("jabber:x:data");
  // Copied for the answer, which may come after the room was left and its entry erased.
  const std::string room = r.room;
  sendIqRequest(L, iq.xml(), kDefaultIqTimeout, [room](const IqAnswer& answer) {
    // A timeout and a lost connection end up here too, with their own condition. The room stays
    // joined either way.
    if (answer.type != "result") printLineF(LineKind::Warning, "\n", "Room %s kept its configuration: %s", room.c_str(), answer.condition.c_str());
  });
}

// Setting `losses` to 0 makes the next loss wait 1 s again. `r` is last read before the callback
// runs, since that may erase the entry.
void confirmed(lua_State* L, const Key& key, const std::string& nick, bool created) {
  Room& r = rooms.at(key);
  const long long ping = pingMicros(L);
  r.state = Room::State::Joined;
  r.given = nick;
  r.losses = 0;
  r.due = ping > 0 ? clockMicros() + ping : -1;
  if (created) makeInstant(L, r);
  printLineF(LineKind::Event, "\n", "Joined room %s as %s.", r.room.c_str(), nick.c_str());
  Joined joined{r.room, nick, r.from, created};
  ScriptCall call(L, "onRoomJoined");
  call.run(callOnRoomJoined, &joined);
}

// Called only while Joining. With the nick "bot", the first conflict tries "bot_", the second
// "bot__", and the third forgets the room.
void refused(lua_State* L, const Key& key, const std::string& condition) {
  Room& r = rooms.at(key);
  if (condition == "conflict" && r.conflicts < kNickTries) {
    ++r.conflicts;  // the same room at once, under the next nick
    join(L, r);
    return;
  }
  // Waiting would not free the nick or correct the password, so these two end the keeping. Other
  // errors may pass: they are tried again, and the script gets the condition beside the reason
  // "error".
  if (condition == "conflict" || condition == "not-authorized") {
    lose(L, key, condition.c_str(), std::string(), false);
    return;
  }
  lose(L, key, "error", condition, true);
}

// Sorts the bot's own unavailable presence by status code. A ban or a removal forgets the room; a
// kick, a shutdown or no known code keeps it for another try.
void selfUnavailable(lua_State* L, const Key& key, const gloox::Tag& presence) {
  const std::vector<std::string> codes = statusCodes(presence);
  const gloox::Tag* x = presence.findChild("x", "xmlns", kMucUser);
  if (has(codes, "303")) {  // a change of nick, not a departure
    const gloox::Tag* item = x ? x->findChild("item") : nullptr;
    // From here on the bot's own presences come under the new nick, and handleRoomPresence would
    // not recognise them by the old one.
    if (item && !item->findAttribute("nick").empty()) rooms.at(key).given = item->findAttribute("nick");
    return;
  }
  if (has(codes, "301")) lose(L, key, "banned", std::string(), false);
  else if (has(codes, "307")) lose(L, key, "kicked", std::string(), true);
  else if (has(codes, "321") || has(codes, "322") || (x && x->findChild("destroy")))
    lose(L, key, "removed", std::string(), false);
  else if (has(codes, "332")) lose(L, key, "shutdown", std::string(), true);
  else lose(L, key, "dropped", std::string(), true);  // out, for a reason the room did not give
}

// Call it only while pings are on: pingMicros would otherwise give -1 and the next due time would
// already be past. With a ping every 10 s the answer has 10 s, with one every 300 s it has 30.
void sendPing(lua_State* L, Room& r) {
  r.due = clockMicros() + pingMicros(L);
  // An answer that has not come by the next ping is not coming.
  sendRoomPing(L, r.from, r.occupant(), std::min(kDefaultIqTimeout, stateData(L).settings.roomPing));
}

// The address to join as: `from` when given, else the domain; "" when it is
// not at the component's domain. All the script's text is mended first.
std::string joiner(const char* from) {
  if (!from) return componentDomain();
  const gloox::JID jid(xmlText(from));
  // The domain itself and any address at it pass; a subdomain does not.
  if (!jid || jid.server() != gloox::JID(componentDomain()).server()) return std::string();
  return jid.full();
}

int failWith(lua_State* L, const char* why) {
  lua_pushnil(L);
  lua_pushstring(L, why);
  return 2;
}

}  // namespace

// True means that the room is kept, not that it is joined: the outcome comes later through
// onRoomJoined or onRoomLeft, and without a connection the join waits for one. For a room already
// kept, a second call changes the password and history of later joins but not the nick, and sends
// nothing.
int lcJoinRoom(lua_State* L) {
  const char* room = scriptText(L, 1);
  const char* nick = scriptText(L, 2);
  const char* from = nullptr;
  const char* password = nullptr;
  lua_Number history = 0;
  if (lua_istable(L, 3)) {
    lua_getfield(L, 3, "from");
    lua_getfield(L, 3, "password");
    lua_getfield(L, 3, "history");
    from = lua_isnil(L, -3) ? nullptr : scriptText(L, -3);
    password = lua_isnil(L, -2) ? nullptr : scriptText(L, -2);
    // A value that is not a number becomes -1, which the range test then refuses; a numeric text
    // such as "20" counts as 20.
    history = lua_isnil(L, -1) ? 0 : lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
    if ((!lua_isnil(L, -3) && !from) || (!lua_isnil(L, -2) && !password)) return failWith(L, "options.from and options.password must be text");
    // Written as a negated range so that NaN fails too. The upper bound keeps the later cast to
    // int in range; the cast drops a fraction, so 10.5 becomes 10.
    if (!(history >= 0 && history < 1e9)) return failWith(L, "options.history must be a number >= 0");
  } else if (!lua_isnoneornil(L, 3)) {
    return failWith(L, "options must be a table");
  }
  if (!room || !nick || !*nick) return failWith(L, "a room address and a nick expected");
  // Set inside the try block and reported after it, when the C++ strings made there are gone,
  // because the Lua calls in failWith can raise an error themselves.
  const char* why = nullptr;
  try {
    const gloox::JID jid(xmlText(room));
    // The nick is checked as part of a full address and stored as that address gives it, the form
    // in which handleRoomPresence compares it with a sender's resource.
    const gloox::JID occupant(jid.bare() + '/' + xmlText(nick));
    const std::string who = joiner(from);
    if (!jid || jid.username().empty() || !jid.resource().empty() || !occupant) {
      why = "not a bare room address, or not a nick";
    } else if (who.empty()) {
      why = "options.from must be an address at the component's domain";
    } else {
      auto [found, made] = rooms.try_emplace(Key(who, jid.bare()));
      Room& r = found->second;
      if (made) {
        r.room = jid.bare();
        r.from = who;
        r.nick = occupant.resource();
      }
      r.password = password ? xmlText(password) : std::string();
      r.history = static_cast<int>(history);
      if (made) join(L, r);
    }
  } catch (const std::bad_alloc&) {
    why = "not enough memory";
  }
  if (why) return failWith(L, why);
  lua_pushboolean(L, true);
  return 1;
}

// Forgets the room at once, in whatever state it is. The script is still inside a callback here,
// so onRoomLeft is only queued, for runRoomsLeft.
int lcLeaveRoom(lua_State* L) {
  const char* room = scriptText(L, 1);
  const char* from = lua_isnoneornil(L, 2) ? nullptr : scriptText(L, 2);
  if (!room || (!lua_isnoneornil(L, 2) && !from)) return failWith(L, "a room address expected");
  const std::string who = joiner(from);
  const auto found = rooms.find(Key(who, gloox::JID(xmlText(room)).bare()));
  if (who.empty() || found == rooms.end()) return failWith(L, "not a kept room");
  const Room& r = found->second;
  gloox::Tag presence("presence", "type", "unavailable");
  presence.addAttribute("to", r.occupant());
  presence.addAttribute("from", r.from);
  // The result does not matter: without a connection the room is forgotten all the same.
  send(L, presence);
  // Must come before the erase, which ends `r`.
  leftLater.push_back(Left{r.room, r.currentNick(), r.from, "left", std::string()});
  rooms.erase(found);
  lua_pushboolean(L, true);
  return 1;
}

// Lists the rooms kept for one sender in every state, also those not joined yet, with the nick in
// use or being tried. An address outside the domain gives an empty table.
int lcRooms(lua_State* L) {
  const char* from = lua_isnoneornil(L, 1) ? nullptr : scriptText(L, 1);
  const std::string who = joiner(from);
  lua_newtable(L);
  for (const auto& [key, r] : rooms) {
    if (key.first != who) continue;
    pushScriptText(L, r.room);
    pushScriptText(L, r.currentNick());
    lua_rawset(L, -3);
  }
  return 1;
}

void installRooms(lua_State* L) {
  lua_register(L, "JoinRoom", lcJoinRoom);
  lua_register(L, "LeaveRoom", lcLeaveRoom);
  lua_register(L, "Rooms", lcRooms);
}

void handleRoomPresence(lua_State* L, const gloox::Tag& presence) {
  if (rooms.empty()) return;
  const gloox::JID sender(presence.findAttribute("from"));
  // The key needs both addresses, so a presence sent to a puppet touches only that puppet's entry.
  const Key key(normalised(presence.findAttribute("to")), sender.bare());
  const auto found = rooms.find(key);
  if (found == rooms.end()) return;
  Room& r = found->second;
  const std::string& type = presence.findAttribute("type");
  if (type == "error") {
    // Outside a join, an error is no answer to one and changes nothing.
    if (r.state == Room::State::Joining) refused(L, key, errorCondition(presence));
    return;
  }
  const std::vector<std::string> codes = statusCodes(presence);
  // Our own occupant: the nick asked for, or another one the room gave.
  const bool self = sender.resource() == r.currentNick() || (has(codes, "110") && has(codes, "210"));
  // Presences of other occupants end here, as do those of the room itself, which carry no nick.
  if (!self || sender.resource().empty()) return;
  if (type == "unavailable") {
    // In the other states the bot already counts as out, so the script is not told a second time.
    if (r.state == Room::State::Joined || r.state == Room::State::Joining) selfUnavailable(L, key, presence);
  } else if (type.empty() && has(codes, "110") && r.state != Room::State::Joined) {
    // The room may have given another nick than asked (status 210).
    confirmed(L, key, sender.resource(), has(codes, "201"));
  }
}

// Only Out has an effect. The room may have been left, lost or given another nick since the ping
// went out, so the answer must still fit a joined room and its present nick; otherwise a late one
// would end a newer stay.
void roomPingAnswered(lua_State* L, const std::string& from, const std::string& occupant, RoomPingAnswer answer) {
  const gloox::JID jid(occupant);
  const Key key(from, jid.bare());
  const auto found = rooms.find(key);
  if (found == rooms.end() || found->second.state != Room::State::Joined ||
      found->second.currentNick() != jid.resource() || answer != RoomPingAnswer::Out) {
    return;
  }
  lose(L, key, "dropped", std::string(), true);
}

void roomsConnected(lua_State* L) {
  std::vector<Key> offline;
  for (const auto& [key, r] : rooms) {
    // A room in Joining is passed over, since its join has just been sent, for instance by a
    // JoinRoom in onConnect. A Waiting room does not sit out its wait.
    if (r.state == Room::State::Offline || r.state == Room::State::Waiting) offline.push_back(key);
  }
  for (const Key& key : offline) {
    const auto found = rooms.find(key);
    if (found != rooms.end()) join(L, found->second);
  }
}

// Resets every entry first and runs the callbacks afterwards from copies, so a callback can change
// `rooms` without upsetting the loop. `losses` stays, so the waits go on growing until a join is
// confirmed.
void roomsDisconnected(lua_State* L) {
  std::vector<Left> lost;
  for (auto& [key, r] : rooms) {
    if (r.state == Room::State::Joined) lost.push_back(Left{r.room, r.currentNick(), r.from, "disconnected", std::string()});
    r.state = Room::State::Offline;
    r.due = -1;
    r.conflicts = 0;
    r.given.clear();
  }
  for (Left& left : lost) tellLeft(L, std::move(left));
}

long long nextRoomDue() {
  long long next = -1;
  for (const auto& [key, r] : rooms) {
    if (r.due >= 0 && (next < 0 || r.due < next)) next = r.due;
  }
  return next;
}

void runRoomsLeft(lua_State* L) {
  if (leftLater.empty()) return;
  std::vector<Left> left;
  // An onRoomLeft that calls LeaveRoom itself adds to the emptied list, which is left for the next
  // call, and not to the one being walked.
  left.swap(leftLater);
  for (Left& l : left) tellLeft(L, std::move(l));
}

void runDueRooms(lua_State* L) {
  // Read once, so that all rooms are measured against the same moment.
  const long long now = clockMicros();
  std::vector<Key> due;
  for (const auto& [key, r] : rooms) {
    if (r.due >= 0 && r.due <= now) due.push_back(key);
  }
  for (const Key& key : due) {
    const auto found = rooms.find(key);
    // Looked up again because an earlier room's turn may have erased this one or moved its time.
    if (found == rooms.end() || found->second.due < 0 || found->second.due > now) continue;
    Room& r = found->second;
    // A Joining room that is due got no answer, so the join is repeated under the same nick. A
    // joined room whose pings were turned off loses its due time, or nextRoomDue would go on
    // naming a moment already past.
    if (r.state == Room::State::Waiting || r.state == Room::State::Joining) join(L, r);
    else if (r.state == Room::State::Joined && pingMicros(L) > 0) sendPing(L, r);
    else r.due = -1;
  }
}
