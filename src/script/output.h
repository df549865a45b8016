// Where what the script sends goes: the component connection, or whatever a
// test or the fuzzer puts in its place.
#pragma once

#include <string>

class Output {
 public:
  // Writes one stanza's text form. False when it was dropped: there is no
  // connection whose handshake the server accepted, or the write ended it.
  virtual bool sendStanza(const std::string& xml) = 0;

  // Puts everything sent so far on the wire, and the console out, before the
  // bot blocks.
  virtual void flush() = 0;

 protected:
  ~Output() = default;
};
