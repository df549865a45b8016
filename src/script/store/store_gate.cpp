/*
 * Queues stanzas behind uncommitted writes: sendStanza() fills held_, and release() commits the
 * state's storeWrites before passing the queue to next_.
 */
#include "script/store/store_gate.h"

#include <cstdio>

#include "script/console_lines.h"
#include "script/state.h"
#include "script/store/store.h"

bool StoreGate::sendStanza(const std::string& xml) {
  // A non-empty queue holds later stanzas too, so none overtakes it.
  if (held_.empty() && stateData(L).storeWrites.empty()) return next_.sendStanza(xml);
  held_.push_back(xml);
  return accepting_();
}

void StoreGate::flush() {
  release();
  next_.flush();
}

void StoreGate::release() {
  StoreWrites& writes = stateData(L).storeWrites;
  if (!writes.empty()) {
    Store* store = theStore();
    std::string error = "no store";
    const bool kept = store && store->commit(writes, error);
    // Cleared on failure too, or the next release() would commit these writes again.
    writes.clear();
    if (!kept) {
      printLineF(LineKind::Error, "\n", "Store commit failed, %zu stanzas not sent: %s", held_.size(), error.c_str());
      held_.clear();
      return;
    }
  }
  for (const std::string& xml : held_) next_.sendStanza(xml);
  held_.clear();
}
