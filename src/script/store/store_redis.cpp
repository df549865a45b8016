// The store on a Redis server, which several instances of one bot share:
// every key is kept under "componentbot:<BotDomain>:", a value as JSON text.
// A handling's writes go in one MULTI/EXEC; StoreIncr is INCRBY, at once.
// When the server goes away, calls fail with "store unavailable: <reason>"
// and the connection is tried again, from the bot's loop and on a call, with
// growing waits between the attempts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <hiredis/hiredis.h>
#include <time.h>

#include "script/store/store.h"
#include "script/console_lines.h"

namespace {

// How long a connection or a command may take before the server counts as
// gone, and the waits between attempts to reach it again (the last one
// repeated).
constexpr timeval kTimeout = {2, 0};
constexpr long long kRetryMillis[] = {200, 500, 1000, 2000, 5000, 10000};
constexpr char kUnavailable[] = "store unavailable: ";

long long steadyMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

struct Target {
  std::string host;
  int port = 6379;
  std::string socket;  // a Unix socket instead of host and port
  int db = 0;
};

bool wholeNumber(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (!*text || *end || n < low || n > high) return false;
  out = static_cast<int>(n);
  return true;
}

// Reads redis://HOST[:PORT][/DB] and redis+unix:///PATH[?db=N] with the URL
// parser of libcurl; the second is read as the file: URL of the same path,
// which the parser knows has no host.
bool readAddress(const std::string& address, Target& target, std::string& error) {
  error = "a redis://HOST:PORT/DB or redis+unix:///PATH?db=N address expected, got \"" + address + "\"";
  const bool unixSocket = address.compare(0, 13, "redis+unix://") == 0;
  const std::string urlText = unixSocket ? "file://" + address.substr(13) : address;
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, urlText.c_str(), CURLU_NON_SUPPORT_SCHEME)) return false;
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(url.get(), which, &text, which == CURLUPART_PATH ? CURLU_URLDECODE : 0) == CURLUE_OK && text) {
      value = text;
    }
    curl_free(text);
    return value;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string path = part(CURLUPART_PATH);
  const std::string query = part(CURLUPART_QUERY);
  if (!part(CURLUPART_USER).empty() || !part(CURLUPART_FRAGMENT).empty()) return false;
  if (scheme == "redis") {
    target.host = part(CURLUPART_HOST);
    const std::string port = part(CURLUPART_PORT);
    if (target.host.empty() || !query.empty()) return false;
    if (!port.empty() && !wholeNumber(port.c_str(), 1, 65535, target.port)) return false;
    if (path.size() > 1 && !wholeNumber(path.c_str() + 1, 0, 1 << 20, target.db)) return false;
    // The library keeps an IPv6 address in its brackets.
    if (target.host.front() == '[' && target.host.back() == ']') target.host = target.host.substr(1, target.host.size() - 2);
  } else if (unixSocket && scheme == "file") {
    target.socket = path;
    if (!part(CURLUPART_HOST).empty() || path.size() < 2) return false;
    if (!query.empty() && (query.compare(0, 3, "db=") != 0 || !wholeNumber(query.c_str() + 3, 0, 1 << 20, target.db))) {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

// A glob pattern that matches exactly the keys beginning with `prefix`.
std::string patternFor(const std::string& prefix) {
  std::string pattern;
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + '*';
}

using Reply = std::unique_ptr<redisReply, void (*)(void*)>;

class RedisStore : public Store {
 public:
  RedisStore(Target target, std::string prefix) : target_(std::move(target)), prefix_(std::move(prefix)) {}
  ~RedisStore() override { drop(); }

  // Connects, selects the database and checks that the server answers.
  bool connect(std::string& error) {
    drop();
    context_ = target_.socket.empty() ? redisConnectWithTimeout(target_.host.c_str(), target_.port, kTimeout)
                                      : redisConnectUnixWithTimeout(target_.socket.c_str(), kTimeout);
    if (!context_ || context_->err) {
      error = context_ ? context_->errstr : "out of memory";
      drop();
      return false;
    }
    redisSetTimeout(context_, kTimeout);
    Reply select = command(error, {"SELECT", std::to_string(target_.db)});
    if (!select) return false;
    Reply ping = command(error, {"PING"});
    return ping != nullptr;
  }

  bool get(const std::string& key, std::optional<std::string>& json, std::string& error) override {
    json.reset();
    Reply reply = run(error, {"GET", prefix_ + key});
    if (!reply) return false;
    if (reply->type == REDIS_REPLY_STRING) json.emplace(reply->str, reply->len);
    return true;
  }

  bool keys(const std::string& prefix, size_t limit, std::vector<std::string>& out, std::string& error) override {
    out.clear();
    const std::string pattern = patternFor(prefix_ + prefix);
    std::string cursor = "0";
    do {
      Reply reply = run(error, {"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
      if (!reply) return false;
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return unexpected(error);
      cursor.assign(reply->element[0]->str, reply->element[0]->len);
      const redisReply* found = reply->element[1];
      for (size_t i = 0; i < found->elements; ++i) {
        out.emplace_back(found->element[i]->str + prefix_.size(), found->element[i]->len - prefix_.size());
      }
    } while (cursor != "0" && out.size() <= 2 * limit);
    // A scan may name a key twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.size() > limit) out.resize(limit);
    return true;
  }

  bool addsOnItsOwn() const override { return true; }

  bool add(const std::string& key, long long n, long long& result, std::string& error) override {
    Reply reply = run(error, {"INCRBY", prefix_ + key, std::to_string(n)});
    if (!reply && context_) error = "the value under \"" + key + "\" is not a whole number in range";
    if (!reply) return false;
    if (reply->type != REDIS_REPLY_INTEGER) return unexpected(error);
    result = reply->integer;
    return true;
  }

  long long reconnectDue() const override { return context_ ? -1 : retryAt_; }

  void reconnect() override {
    std::string error;
    reachable(error);
  }

  bool commit(const StoreWrites& writes, std::string& error) override {
    if (writes.empty()) return true;
    if (!reachable(error)) return false;
    // All in one round trip: MULTI, the writes, EXEC; then every answer.
    redisAppendCommand(context_, "MULTI");
    for (const auto& [key, value] : writes) {
      const std::string full = prefix_ + key;
      if (value) {
        redisAppendCommand(context_, "SET %b %b", full.data(), full.size(), value->data(), value->size());
      } else {
        redisAppendCommand(context_, "DEL %b", full.data(), full.size());
      }
    }
    redisAppendCommand(context_, "EXEC");
    bool ok = true;
    for (size_t i = 0; i < writes.size() + 2; ++i) {
      void* answer = nullptr;
      if (redisGetReply(context_, &answer) != REDIS_OK) return lost(error);
      Reply reply(static_cast<redisReply*>(answer), freeReplyObject);
      if (reply->type == REDIS_REPLY_ERROR) {
        if (ok) error = std::string(kUnavailable) + reply->str;
        ok = false;
      } else if (i == writes.size() + 1 && reply->type != REDIS_REPLY_ARRAY) {
        if (ok) error = std::string(kUnavailable) + "the transaction was not carried out";
        ok = false;
      }
    }
    return ok;
  }

 private:
  // One command on the connection as it is; nullptr with `error` set when it
  // failed (the connection is dropped then) or the server refused it.
  Reply command(std::string& error, std::initializer_list<std::string> words) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& word : words) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    Reply reply(static_cast<redisReply*>(
                    redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data())),
                freeReplyObject);
    if (!reply) {
      error = context_->errstr;
      drop();
      return reply;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      error = reply->str;
      return Reply(nullptr, freeReplyObject);
    }
    return reply;
  }

  // A command, connecting first when the connection was lost and the wait
  // since the last attempt is over.
  Reply run(std::string& error, std::initializer_list<std::string> words) {
    if (!reachable(error)) return Reply(nullptr, freeReplyObject);
    Reply reply = command(error, words);
    if (!reply && !context_) lost(error);
    else if (!reply) error = kUnavailable + error;
    return reply;
  }

  bool reachable(std::string& error) {
    if (context_) return true;
    if (steadyMicros() < retryAt_) {
      error = kUnavailable + reason_;
      return false;
    }
    if (!connect(error)) return lost(error);
    printLine(LineKind::Connection, {"Store reachable again."});
    attempts_ = 0;
    return true;
  }

  // The connection is gone with `error`: the next attempt waits.
  bool lost(std::string& error) {
    if (context_ && context_->err) error = context_->errstr;
    drop();
    if (attempts_ == 0) printLineF(LineKind::Error, "\n", "Store unavailable: %s", error.c_str());
    reason_ = error;
    retryAt_ = steadyMicros() + 1000 * kRetryMillis[std::min(attempts_, std::size(kRetryMillis) - 1)];
    ++attempts_;
    error = kUnavailable + reason_;
    return false;
  }

  bool unexpected(std::string& error) {
    error = std::string(kUnavailable) + "unexpected answer from the server";
    return false;
  }

  void drop() {
    if (context_) redisFree(context_);
    context_ = nullptr;
  }

  Target target_;
  std::string prefix_;
  redisContext* context_ = nullptr;
  std::string reason_;
  long long retryAt_ = 0;
  size_t attempts_ = 0;
};

}  // namespace

Store* openRedisStore(const std::string& address, const std::string& domain, std::string& error) {
  Target target;
  if (!readAddress(address, target, error)) return nullptr;
  auto store = std::make_unique<RedisStore>(target, "componentbot:" + domain + ":");
  if (!store->connect(error)) {
    error = address + ": " + error;
    return nullptr;
  }
  return store.release();
}
