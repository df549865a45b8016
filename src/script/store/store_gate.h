// The gate between the script and the component connection that keeps the
// store's promise: no answer leaves before the state it reports is kept.
// While the handling in hand has written nothing to the store, a stanza goes
// straight on, as it always did. Once it has, what is sent is held, in order,
// until the commit; release() then commits every write waiting in the script
// state and sends what was held. The bot calls it once the events of a read
// are handled, so that the stanzas of one read share one commit; Sleep calls
// it through flush() before it pauses.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "script/output.h"

class StoreGate : public Output {
 public:
  // `accepting` tells whether `next` takes stanzas now: what a held
  // stanza's sender is told.
  StoreGate(Output& next, std::function<bool()> accepting) : next_(next), accepting_(std::move(accepting)) {}

  bool sendStanza(const std::string& xml) override;
  void flush() override;

  // Commits and sends what was held. When the commit fails, the writes and
  // the held stanzas are dropped, with a line that says so.
  void release();

 private:
  Output& next_;
  std::function<bool()> accepting_;
  std::vector<std::string> held_;
};
