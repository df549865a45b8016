// The reader of the server's stream. One XML parser (expat) reads every byte
// the server sends and builds the library's own element objects from its
// events, exactly as the library's parser would build them, so that logging,
// the handshake and routing stay the library's. A message of the common shape
// can instead be read straight into the fields the dispatcher needs, with the
// same text form (see readMessagesAsFields()). The limits are counted on the
// parser's own events, so that nothing can hide from them:
// - at most 256 levels below the stream (the library walks its elements
//   recursively, so a deeper one would overflow the stack);
// - at most 1 MiB held at any time: the element being read, or whatever
//   stands between two stanzas (white space and text there are dropped as
//   they are read, never kept);
// - nothing a component stream never carries: a document type, entity
//   declarations, processing instructions, comments, names with more than
//   one colon, a second stream header.
// A stream that breaks any of them is ended like unreadable input.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <expat.h>

#include <gloox/tag.h>

#include "xml/stanza_fields.h"

// Takes what the reader has read, one element at a time.
class StreamHandler {
 public:
  // The stream header (an element without children) or one complete
  // top-level element, with its text form as the library writes it (for the
  // header, ""). Returns false when nothing more is to be read.
  virtual bool handleElement(gloox::Tag* element, const std::string& xml) = 0;
  // A message read into its fields without building an element (only when
  // the reader is told to, see readMessagesAsFields()), with its text form.
  // Returns false when nothing more is to be read.
  virtual bool handleMessage(const MessageFields& message, const std::string& xml);

 protected:
  ~StreamHandler() = default;
};

class StreamReader {
 public:
  static constexpr size_t kMaxHeldBytes = 1 << 20;
  static constexpr int kMaxDepth = 256;  // levels below the stream

  StreamReader();
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Starts a new stream: what was read of the last one is forgotten.
  void reset();

  // From now on a message of the common shape (no prefixes and no namespace
  // declarations but a default namespace and xml:lang, in it or in any
  // element inside it) goes to handleMessage() as its fields, with the same
  // text form, instead of being built as an element: what the dispatcher
  // needs is taken straight from the parser's events. Any other message is
  // built as before. The limits are the same. Stays set across reset().
  void readMessagesAsFields(bool on) { fields_ = on; }

  // Reads the next piece of the stream. The stream header and each complete
  // top-level element go to `handler` one at a time, in order, outside the
  // parser; each is deleted when the handler returns. Once the handler says
  // stop, the rest of the piece is not read.
  // Returns false when the stream is unreadable or breaks a limit; error()
  // then says why, and the reader reads nothing more until reset().
  // A failed allocation throws std::bad_alloc, never from inside the parser.
  bool feed(const char* data, size_t size, StreamHandler& handler);

  // Why the stream was not read, and for a fault the parser found, where:
  // " at line L, column C" follows the reason.
  const std::string& error() const { return error_; }
  // The same in parts: the reason, and the position of a fault the parser
  // found as it counts them (lines from 1, columns from 0, in characters);
  // the line is 0 when the reason is a limit of the reader's own.
  const std::string& reason() const { return reason_; }
  XML_Size errorLine() const { return errorLine_; }
  XML_Size errorColumn() const { return errorColumn_; }

  // True when everything read so far ends where the outermost element ends.
  bool complete() const;

  // True once the outermost element (the server's stream) has ended.
  bool streamEnded() const { return ended_; }

 private:
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attributes);
  static void XMLCALL onEnd(void* self, const XML_Char* name);
  static void XMLCALL onText(void* self, const XML_Char* text, int length);
  static void XMLCALL onProcessingInstruction(void* self, const XML_Char*, const XML_Char*);
  static void XMLCALL onComment(void* self, const XML_Char*);
  static void XMLCALL onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int);
  static void XMLCALL onEntityDeclaration(void* self, const XML_Char*, int, const XML_Char*, int,
                                          const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*);

  void start(const char* name, const char** attributes);
  bool readAttributes(const char** attributes, gloox::Tag::AttributeList& list,
                      std::vector<std::pair<std::string, std::string>>& declared, std::string& defaultNamespace,
                      bool& hasDefault);
  gloox::Tag* buildTag(std::string_view local, std::string_view prefix, const gloox::Tag::AttributeList& list,
                       const std::vector<std::pair<std::string, std::string>>& declared,
                       const std::string& defaultNamespace);
  void startInFields(const char* name, const char** attributes);
  void endInFields();
  void flushTextInFields();
  void buildRecorded();
  bool isStreamHeader(std::string_view name, std::string_view prefix, std::string_view local,
                      const std::vector<std::pair<std::string, std::string>>& declared,
                      const std::string* ownDefault) const;
  void end();
  void appendName(const gloox::Tag& tag);
  void text(const char* text, int length);
  void flushText();
  void closeStartTag();
  bool withinLimit();
  void suspendAfterThisEvent();
  void fail(const char* why);
  // Parses `size` bytes, or resumes the parser when `data` is null.
  enum class Step { Done, Element, Failed };
  Step parse(const char* data, size_t size);
  void discardElement();

  XML_Parser parser_ = nullptr;
  int depth_ = 0;                // open elements, the stream's own included
  gloox::Tag* element_ = nullptr;  // the top-level element being built
  gloox::Tag* current_ = nullptr;  // the innermost open element of it
  gloox::Tag* ready_ = nullptr;    // a finished element, waiting for the handler
  std::map<std::string, std::string, std::less<>> streamPrefixes_;  // declared on the stream
  std::string streamNamespace_;  // the stream's default namespace
  std::string text_;             // character data not yet added to current_
  std::string xml_;              // the text form of element_ so far
  bool startTagOpen_ = false;    // xml_ ends inside the innermost start tag
  size_t read_ = 0;              // bytes handed to the parser so far
  size_t heldFrom_ = 0;          // where what the reader still holds begins
  bool outOfMemory_ = false;
  bool failed_ = false;
  bool suspended_ = false;       // stopped after an element, to be resumed
  bool ended_ = false;           // the outermost element has ended
  std::string reason_;
  XML_Size errorLine_ = 0, errorColumn_ = 0;
  std::string error_;

  // Reading a message into its fields.
  bool fields_ = false;          // messages of the common shape are read so
  bool inFields_ = false;        // the top-level element is being read so
  bool fieldsReady_ = false;     // a message read so waits for the handler
  MessageFields message_;
  std::string* childField_ = nullptr;  // the field the open child of the message fills
  std::string childText_;              // its text so far
  // What was read of the message, so that it can still be built as an
  // element when a part of it is not of the common shape: for each start,
  // the name and the attributes, each ended by a zero byte; each text; each
  // end.
  struct Recorded {
    enum Kind : char { Start, Text, End } kind;
    size_t at, size;  // in recorded_; for a start, size counts the attributes
  };
  std::vector<Recorded> events_;
  std::string recorded_;
  std::vector<size_t> openNames_;  // where the names of the open elements begin in recorded_
};

// Reads `xml` as element content: the elements it holds, in order, each built
// as the stream reader builds a stanza. Returns false, with the reason in
// `error`, when it is not well-formed, holds what a stream may not carry, or
// uses namespaces in a way a server refuses: a prefix used where it is not
// declared (only xml is known from the start), a prefix undeclared again, a
// reserved prefix or namespace bound otherwise, a name that is not a
// qualified name, two attributes with one name in one namespace.
// Text between the elements is dropped. Positions count from the start of
// `xml`.
bool readElements(const std::string& xml, std::vector<std::unique_ptr<gloox::Tag>>& elements, std::string& error);

// Reads a script's text (a stanza for SendStanza, an onIq answer) as
// readElements() does, after mending it as xmlText() does: bytes that are not
// UTF-8 and control characters stand for U+FFFD rather than refuse the text.
// Positions count the characters of `text`, each ill-formed sequence as one.
bool readScriptElements(std::string_view text, std::vector<std::unique_ptr<gloox::Tag>>& elements,
                        std::string& error);
