#include "script/store/store.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "script/console_lines.h"
#include "script/settings.h"

namespace {

std::unique_ptr<Store> store;

// Where store.sqlite goes when BotStore is not set: the service manager's
// state directory (the first one when it names several), else the bot's
// own directory.
std::string defaultPath() {
  const char* directories = std::getenv("STATE_DIRECTORY");
  if (!directories || !*directories) return "store.sqlite";
  std::string first(directories);
  first = first.substr(0, first.find(':'));
  return first + "/store.sqlite";
}

bool isRedisAddress(const std::string& s) {
  return s.compare(0, 8, "redis://") == 0 || s.compare(0, 13, "redis+unix://") == 0;
}

}  // namespace

bool openStore(const Settings& settings) {
  store.reset();
  if (settings.storeOff) return true;
  std::string error;
  Store* opened = nullptr;
  if (isRedisAddress(settings.store)) {
    opened = openRedisStore(settings.store, settings.domain, error);
  } else {
    // The default place is only checked once the script writes: a bot that
    // keeps nothing runs wherever it ran before.
    const bool byDefault = settings.store.empty();
    opened = openSqliteStore(byDefault ? defaultPath() : settings.store, settings.storeSyncFull, byDefault, error);
  }
  if (!opened) {
    printLineF(LineKind::Error, "\n", "Bad BotStore: %s", error.c_str());
    return false;
  }
  store.reset(opened);
  return true;
}

Store* theStore() { return store.get(); }

void closeStore() { store.reset(); }
