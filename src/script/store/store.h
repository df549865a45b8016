// The store: what a script keeps across restarts, as JSON text under string
// keys, in an SQLite file or on a Redis server. There is one per process,
// opened before the bot connects and kept for the process's life: a script
// state that replaces another finds the same store.
//
// A handling's writes are not written at once: they wait in the script
// state's StoreWrites (reads see them there) and go to the store together in
// one commit, before what the handling sent leaves (see store_gate.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct Settings;

// Key -> JSON text, or nullopt for a key deleted.
using StoreWrites = std::map<std::string, std::optional<std::string>>;

// StoreKeys never returns more than this.
constexpr size_t kStoreKeysLimit = 10000;

class Store {
 public:
  virtual ~Store() = default;

  // Each call returns false with `error` set when the store cannot answer.
  virtual bool get(const std::string& key, std::optional<std::string>& json, std::string& error) = 0;

  // The committed keys that begin with `prefix`, sorted; at most `limit`
  // (more are cut off: the caller asks for one past what it accepts).
  virtual bool keys(const std::string& prefix, size_t limit, std::vector<std::string>& out, std::string& error) = 0;

  // True when the store adds to a number by itself, at once and atomically
  // for every process that shares it (Redis); else StoreIncr is a read and a
  // write within the handling.
  virtual bool addsOnItsOwn() const { return false; }
  virtual bool add(const std::string&, long long, long long&, std::string& error) {
    error = "this store does not add by itself";
    return false;
  }

  // Writes all of `writes` in one transaction, durable when it returns true.
  virtual bool commit(const StoreWrites& writes, std::string& error) = 0;

  // A store whose server went away: when the next attempt to reach it is
  // due (microseconds on the monotonic clock), -1 while nothing is to be
  // done; and that attempt, which the bot's loop makes when it is due.
  virtual long long reconnectDue() const { return -1; }
  virtual void reconnect() {}
};

// Opens the store that the settings name (BotStore, BotStoreSync), or none
// for BotStore = false. False, with the line "Bad BotStore: <reason>"
// printed, when it cannot be opened.
bool openStore(const Settings& settings);

// The process's store, or nullptr: none opened, or BotStore = false.
Store* theStore();

// Closes the store (at the end of the process, and in tests).
void closeStore();

// The two backends, for openStore and the tests. `path` is the SQLite file,
// made on the first commit; unless `lenient`, a file that is not there must
// be one that can be made. `full`: synchronous=FULL rather than NORMAL.
// `address` is a redis:// or redis+unix:// address. nullptr, with `error`
// set, when they cannot be opened.
Store* openSqliteStore(const std::string& path, bool full, bool lenient, std::string& error);
Store* openRedisStore(const std::string& address, const std::string& domain, std::string& error);
