/*
 * Turns Lua values into HTTP responses and gives the script HttpRespond and Count. A late answer
 * goes from lcHttpRespond() through a ScriptCall to respondFromRef(), where readHttpResponse()
 * checks it; the result then goes to the HttpAnswers object that setHttpAnswers() stored. Mistakes
 * in a value are raised as Lua errors, so reading needs protected mode. installHttp() looks at the
 * port setting, which has to be in place before it runs.
 */
#include "script/http.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "script/call.h"
#include "script/console_lines.h"
#include "script/metrics.h"
#include "script/state.h"

namespace {

// Borrowed; while it is null, HttpRespond returns false.
HttpAnswers* answers = nullptr;

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The explicit length 3 keeps the null character in the set: without it the literal would end just
// before it.
bool isHeaderValue(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A string field of the table at `table`; false when it is nil.
bool stringField(lua_State* L, int table, const char* name, std::string& out) {
  lua_getfield(L, table, name);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "response field '%s': string expected, got %s", name, luaL_typename(L, -1));
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  out.assign(text, length);
  lua_pop(L, 1);
  return true;
}

void readHeaders(lua_State* L, int table, HttpResponse& response) {
  lua_getfield(L, table, "headers");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  if (!lua_istable(L, -1)) luaL_error(L, "response field 'headers': table expected, got %s", luaL_typename(L, -1));
  const int headers = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, headers)) {
    // The types are checked before lua_tolstring because that call turns a number key into a
    // string in place, which confuses lua_next.
    if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING) {
      luaL_error(L, "response headers: string names and values expected, got %s = %s", luaL_typename(L, -2),
                 luaL_typename(L, -1));
    }
    size_t nameLength = 0, valueLength = 0;
    const char* name = lua_tolstring(L, -2, &nameLength);
    const char* value = lua_tolstring(L, -1, &valueLength);
    const std::string_view n(name, nameLength), v(value, valueLength);
    if (!isToken(n)) luaL_error(L, "response headers: '%s' is not a header name", name);
    if (!isHeaderValue(v)) luaL_error(L, "response header '%s': a value without line ends expected", name);
    response.headers.emplace_back(n, v);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

void addContentType(HttpResponse& response) {
  for (const auto& header : response.headers) {
    // Names are compared in lower case, so a script's own "content-type" also keeps the default
    // away.
    if (lowered(header.first) == "content-type") return;
  }
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
}

int lcHttpRespond(lua_State* L);
int lcCount(lua_State* L);

struct Respond {
  long long id;
  int ref;
  HttpResponse response;
  bool answered = false;
};

int respondFromRef(lua_State* L) {
  auto* respond = static_cast<Respond*>(lua_touserdata(L, 1));
  // ScriptCall passes a single light userdata, so the script's value travels by registry
  // reference.
  lua_rawgeti(L, LUA_REGISTRYINDEX, respond->ref);
  readHttpResponse(L, false, respond->response);
  return 0;
}

int lcHttpRespond(lua_State* L) {
  if (lua_type(L, 1) != LUA_TNUMBER || !answers) {
    lua_pushboolean(L, 0);
    return 1;
  }
  Respond respond{static_cast<long long>(lua_tonumber(L, 1)), LUA_NOREF, {}};
  // A missing answer becomes nil here, so HttpRespond(7) fails in readHttpResponse() and request 7
  // is answered 500.
  lua_settop(L, 2);
  respond.ref = luaL_ref(L, LUA_REGISTRYINDEX);
  bool ok;
  {
    // A mistake in the answer is reported as HttpRespond's, and the request
    // is answered 500.
    ScriptCall call(L, "HttpRespond");
    ok = call.run(respondFromRef, &respond);
  }
  luaL_unref(L, LUA_REGISTRYINDEX, respond.ref);
  // The whole response is replaced, since a failed read may have left a body or some headers in
  // it.
  if (!ok) respond.response = HttpResponse{500, "", {}};
  addContentType(respond.response);
  lua_pushboolean(L, answers->answer(L, respond.id, respond.response));
  return 1;
}

int lcCount(lua_State* L) {
  // A missing number counts as 1, the string "2" as 2, and anything not numeric becomes -1, which
  // the test below refuses. That test is written as !(n >= 0) so that NaN fails too.
  const double n = lua_isnoneornil(L, 2) ? 1 : lua_isnumber(L, 2) ? lua_tonumber(L, 2) : -1;
  size_t length = 0;
  const char* name = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &length) : nullptr;
  if (!name || !(n >= 0) || std::isinf(n) || !countScript(std::string_view(name, length), n)) {
    printLine(LineKind::Warning, {"Count: a name of letters, digits and _ and a number of at least 0 expected"});
  }
  return 0;
}

}  // namespace

HttpReturn readHttpResponse(lua_State* L, bool later, HttpResponse& response) {
  // The absolute index stays right while fields are pushed above the value.
  const int value = lua_gettop(L);
  response = HttpResponse{};
  switch (lua_type(L, value)) {
    case LUA_TNONE:
    case LUA_TNIL:
      // Without later, nil and booleans leave the switch and end in the error below.
      if (later) return HttpReturn::NotFound;
      break;
    case LUA_TBOOLEAN:
      if (later) return lua_toboolean(L, value) ? HttpReturn::Later : HttpReturn::NotFound;
      break;
    case LUA_TSTRING:
    case LUA_TNUMBER: {
      size_t length = 0;
      const char* text = lua_tolstring(L, value, &length);
      response.body.assign(text, length);
      addContentType(response);
      return HttpReturn::Response;
    }
    case LUA_TTABLE: {
      lua_getfield(L, value, "status");
      if (!lua_isnil(L, -1)) {
        // A status that is not a number becomes 0 and fails the range test; 200.5 fails the floor
        // test.
        const lua_Number n = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
        if (!(n >= 100 && n <= 599 && std::floor(n) == n)) {
          luaL_error(L, "response field 'status': a whole number from 100 to 599 expected");
        }
        response.status = static_cast<int>(n);
      }
      lua_pop(L, 1);
      // The result is ignored: without a body field the body stays empty.
      stringField(L, value, "body", response.body);
      readHeaders(L, value, response);
      addContentType(response);
      return HttpReturn::Response;
    }
    default:
      break;
  }
  luaL_error(L, "a string or a response table expected, got %s", luaL_typename(L, value));
  // luaL_error does not return; this line only satisfies the compiler.
  return HttpReturn::NotFound;
}

void setHttpAnswers(HttpAnswers* a) { answers = a; }

void installHttp(lua_State* L) {
  if (stateData(L).settings.httpPort == 0) return;
  lua_pushcfunction(L, lcHttpRespond);
  lua_setglobal(L, "HttpRespond");
  lua_pushcfunction(L, lcCount);
  lua_setglobal(L, "Count");
}
