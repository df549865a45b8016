// The store in an SQLite file: one table, `store(key, value)`, the value as
// JSON text, so that the sqlite3 shell reads and writes it as well. WAL mode:
// a commit is one append to the log, and with synchronous=NORMAL it survives
// the process being killed; FULL also survives the machine going down.
#include <memory>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include "script/store/store.h"

namespace {

constexpr int kBusyMillis = 5000;  // another process holding the write lock

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class SqliteStore : public Store {
 public:
  SqliteStore(std::string path, bool full) : path_(std::move(path)), full_(full) {}
  ~SqliteStore() override { close(); }

  // Opens the file, making it when `create`.
  bool open(bool create, std::string& error) {
    if (db_) return true;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) return fail(error);
    sqlite3_busy_timeout(db_, kBusyMillis);
    const std::string setUp = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                              (full_ ? "FULL" : "NORMAL") +
                              "; CREATE TABLE IF NOT EXISTS store (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);";
    if (sqlite3_exec(db_, setUp.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        !prepare("SELECT value FROM store WHERE key = ?1", get_) ||
        !prepare("SELECT key FROM store WHERE key >= ?1 ORDER BY key", keys_) ||
        !prepare("INSERT OR REPLACE INTO store (key, value) VALUES (?1, ?2)", put_) ||
        !prepare("DELETE FROM store WHERE key = ?1", delete_)) {
      return fail(error);
    }
    return true;
  }

  bool get(const std::string& key, std::optional<std::string>& json, std::string& error) override {
    json.reset();
    if (!db_ && !exists()) return true;  // nothing written yet
    if (!open(false, error)) return false;
    Reset reset{get_};
    bind(get_, 1, key);
    const int step = sqlite3_step(get_);
    if (step == SQLITE_ROW) json = column(get_);
    else if (step != SQLITE_DONE) return fail(error);
    return true;
  }

  bool keys(const std::string& prefix, size_t limit, std::vector<std::string>& out, std::string& error) override {
    out.clear();
    if (!db_ && !exists()) return true;
    if (!open(false, error)) return false;
    Reset reset{keys_};
    bind(keys_, 1, prefix);
    int step = SQLITE_DONE;
    while (out.size() < limit && (step = sqlite3_step(keys_)) == SQLITE_ROW) {
      std::string key = column(keys_);
      if (key.compare(0, prefix.size(), prefix) != 0) return true;  // past the keys with the prefix
      out.push_back(std::move(key));
    }
    if (out.size() < limit && step != SQLITE_DONE) return fail(error);
    return true;
  }

  bool commit(const StoreWrites& writes, std::string& error) override {
    if (writes.empty()) return true;
    if (!open(true, error)) return false;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error);
    for (const auto& [key, value] : writes) {
      sqlite3_stmt* statement = value ? put_ : delete_;
      Reset reset{statement};
      bind(statement, 1, key);
      if (value) bind(statement, 2, *value);
      if (sqlite3_step(statement) != SQLITE_DONE) {
        fail(error);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(error);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    return true;
  }

  bool exists() const { return access(path_.c_str(), F_OK) == 0; }

  // Once open, failures are reported as the store being unavailable.
  void nowInUse() { inUse_ = "store unavailable: "; }

 private:
  // Resets a statement when the block that used it ends.
  struct Reset {
    sqlite3_stmt* statement;
    ~Reset() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  };

  bool prepare(const char* sql, sqlite3_stmt*& statement) {
    return sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK;
  }

  static void bind(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }

  static std::string column(sqlite3_stmt* statement) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
  }

  // Takes the library's message; a store that failed to open is closed again
  // so that the next call tries afresh.
  bool fail(std::string& error) {
    error = inUse_ + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    if (!get_ || !keys_ || !put_ || !delete_) close();
    return false;
  }

  void close() {
    for (sqlite3_stmt* statement : {get_, keys_, put_, delete_}) sqlite3_finalize(statement);
    get_ = keys_ = put_ = delete_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
  }

  std::string path_;
  bool full_;
  std::string inUse_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* keys_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
};

}  // namespace

Store* openSqliteStore(const std::string& path, bool full, bool lenient, std::string& error) {
  auto store = std::make_unique<SqliteStore>(path, full);
  if (store->exists()) {
    if (!store->open(false, error)) {
      error = path + ": " + error;
      return nullptr;
    }
  } else if (!lenient && access(directoryOf(path).c_str(), W_OK | X_OK) != 0) {
    error = path + ": the directory cannot be written";
    return nullptr;
  }
  store->nowInUse();
  return store.release();
}
