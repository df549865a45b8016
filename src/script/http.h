// The script's side of the HTTP listener: HttpRespond and Count, and the
// reading of what onHttp returns. The listener itself belongs to the
// process (it outlives a script state); it answers through HttpAnswers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

struct HttpResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them unless the script gave one
};

enum class HttpReturn { Response, Later, NotFound };

// Inside protected code: reads the value on top of the stack as onHttp's
// return (`later` allowed) or HttpRespond's answer. A string is 200 with
// that body; a table {status, body, headers} that answer; true (with
// `later`) is Later; nil or false is NotFound. Anything else raises the
// error that names what was wrong.
HttpReturn readHttpResponse(lua_State* L, bool later, HttpResponse& response);

// What answers a request that onHttp kept: the listener.
class HttpAnswers {
 public:
  // Answers the request `id` that the state `owner` kept. False when it is
  // no longer waiting (answered, timed out, its client gone) or another
  // state kept it.
  virtual bool answer(lua_State* owner, long long id, const HttpResponse& response) = 0;

 protected:
  ~HttpAnswers() = default;
};

// The process's listener, or nullptr.
void setHttpAnswers(HttpAnswers* answers);

// Installs HttpRespond and Count when BotHttp is set: a script without it
// sees no new names.
void installHttp(lua_State* L);
