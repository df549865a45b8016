#include "xml/stream_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <gloox/gloox.h>
#include <gloox/tag.h>

#include "xml/xml_text.h"

namespace {

const char kTooMuch[] = "more than 1 MiB in one element or between two stanzas";

// A qualified name split at its colon; false when it has more than one.
bool splitName(std::string_view name, std::string_view& prefix, std::string_view& local) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    prefix = {};
    local = name;
    return true;
  }
  prefix = name.substr(0, colon);
  local = name.substr(colon + 1);
  return local.find(':') == std::string_view::npos;
}

// `reason` followed by where the parser found the fault.
std::string withPosition(const std::string& reason, XML_Size line, XML_Size column) {
  return reason + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Turns a failed allocation inside a parser callback into a stop of the
// parser; feed() throws it again once the parser has returned.
template <typename Body>
void guarded(XML_Parser parser, bool& outOfMemory, Body body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
    XML_StopParser(parser, XML_FALSE);
  }
}

}  // namespace

StreamReader::StreamReader() { reset(); }

StreamReader::~StreamReader() {
  discardElement();
  if (parser_) XML_ParserFree(parser_);
}

void StreamReader::reset() {
  discardElement();
  if (parser_) XML_ParserFree(parser_);
  // The stream is UTF-8 whatever its header declares.
  parser_ = XML_ParserCreate("UTF-8");
  if (!parser_) throw std::bad_alloc();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, onStart, onEnd);
  XML_SetCharacterDataHandler(parser_, onText);
  XML_SetProcessingInstructionHandler(parser_, onProcessingInstruction);
  XML_SetCommentHandler(parser_, onComment);
  XML_SetStartDoctypeDeclHandler(parser_, onDoctype);
  XML_SetEntityDeclHandler(parser_, onEntityDeclaration);
  depth_ = 0;
  streamPrefixes_.clear();
  streamNamespace_.clear();
  text_.clear();
  xml_.clear();
  startTagOpen_ = false;
  read_ = heldFrom_ = 0;
  outOfMemory_ = failed_ = suspended_ = ended_ = false;
  error_.clear();
  reason_.clear();
  errorLine_ = errorColumn_ = 0;
}

void StreamReader::discardElement() {
  delete element_;
  delete ready_;
  element_ = current_ = ready_ = nullptr;
  inFields_ = fieldsReady_ = false;
}

bool StreamReader::feed(const char* data, size_t size, StreamHandler& handler) {
  if (failed_) return false;
  // In slices, so that the parser never holds much more than the limit.
  constexpr size_t kSlice = 64 * 1024;
  Step step = suspended_ ? parse(nullptr, 0) : Step::Done;
  for (;;) {
    while (step == Step::Element) {
      if (fieldsReady_) {
        fieldsReady_ = false;
        if (!handler.handleMessage(message_, xml_)) return true;
      } else {
        std::unique_ptr<gloox::Tag> element(ready_);
        ready_ = nullptr;
        if (!handler.handleElement(element.get(), xml_)) return true;
      }
      step = parse(nullptr, 0);
    }
    if (step == Step::Failed) return false;
    if (size == 0) return true;
    const size_t slice = size < kSlice ? size : kSlice;
    step = parse(data, slice);
    data += slice;
    size -= slice;
  }
}

StreamReader::Step StreamReader::parse(const char* data, size_t size) {
  suspended_ = false;
  if (data) read_ += size;
  const XML_Status status = data ? XML_Parse(parser_, data, static_cast<int>(size), XML_FALSE)
                                 : XML_ResumeParser(parser_);
  if (outOfMemory_ || (status == XML_STATUS_ERROR && XML_GetErrorCode(parser_) == XML_ERROR_NO_MEMORY)) {
    failed_ = true;
    discardElement();
    throw std::bad_alloc();
  }
  if (status == XML_STATUS_SUSPENDED) {
    suspended_ = true;
    return Step::Element;
  }
  if (status == XML_STATUS_ERROR) {
    if (!failed_) {
      reason_ = XML_ErrorString(XML_GetErrorCode(parser_));
      errorLine_ = XML_GetCurrentLineNumber(parser_);
      errorColumn_ = XML_GetCurrentColumnNumber(parser_);
      error_ = withPosition(reason_, errorLine_, errorColumn_);
    }
    failed_ = true;
    discardElement();
    return Step::Failed;
  }
  // What the parser holds of an unfinished element or of what stands between
  // two stanzas counts too, not only what it has reported.
  if (read_ - heldFrom_ > kMaxHeldBytes) {
    error_ = reason_ = kTooMuch;
    failed_ = true;
    discardElement();
    return Step::Failed;
  }
  return Step::Done;
}

bool StreamReader::complete() const { return !failed_ && depth_ == 0 && read_ > 0; }

void StreamReader::fail(const char* why) {
  error_ = reason_ = why;
  failed_ = true;
  XML_StopParser(parser_, XML_FALSE);
}

bool StreamReader::withinLimit() {
  const size_t upTo = static_cast<size_t>(XML_GetCurrentByteIndex(parser_)) +
                      static_cast<size_t>(XML_GetCurrentByteCount(parser_));
  if (upTo - heldFrom_ <= kMaxHeldBytes) return true;
  fail(kTooMuch);
  return false;
}

void StreamReader::suspendAfterThisEvent() {
  heldFrom_ = static_cast<size_t>(XML_GetCurrentByteIndex(parser_)) +
              static_cast<size_t>(XML_GetCurrentByteCount(parser_));
  XML_StopParser(parser_, XML_TRUE);
}

void StreamReader::closeStartTag() {
  if (!startTagOpen_) return;
  xml_ += '>';
  startTagOpen_ = false;
}

void StreamReader::flushText() {
  if (text_.empty()) return;
  if (inFields_) return flushTextInFields();
  current_->addCData(text_);
  closeStartTag();
  appendEscaped(xml_, text_);
  text_.clear();
}

// True when an element at the top of the stream opens a stream again: named
// stream:stream, or `stream` in the streams namespace, wherever that is
// declared. Were it read as a stanza, everything after it would be its
// children, and the stream would go quiet for ever.
// `ownDefault` is the default namespace the element declares, if it does.
bool StreamReader::isStreamHeader(std::string_view name, std::string_view prefix, std::string_view local,
                                  const std::vector<std::pair<std::string, std::string>>& declared,
                                  const std::string* ownDefault) const {
  if (name == "stream:stream") return true;
  if (local != "stream") return false;
  if (prefix.empty()) return (ownDefault ? *ownDefault : streamNamespace_) == gloox::XMLNS_STREAM;
  for (const auto& [declaredPrefix, uri] : declared)
    if (declaredPrefix == prefix) return uri == gloox::XMLNS_STREAM;
  const auto streamPrefix = streamPrefixes_.find(prefix);
  return streamPrefix != streamPrefixes_.end() && streamPrefix->second == gloox::XMLNS_STREAM;
}

namespace {

// True when an element of a message can be read into the message's fields:
// no prefix on it or its attributes, but xml:lang.
bool isCommonShape(const char* name, const char** attributes) {
  if (std::strchr(name, ':')) return false;
  for (const char** a = attributes; *a; a += 2)
    if (std::strchr(a[0], ':') && std::strcmp(a[0], "xml:lang") != 0) return false;
  return true;
}

}  // namespace

bool StreamHandler::handleMessage(const MessageFields&, const std::string&) { return true; }

// The attributes in their order, a prefix split off at the colon, xml:lang as
// "lang" with the prefix "xml"; the declared prefixes and the default
// namespace apart. False, with `list` still to be freed, for a name with more
// than one colon.
bool StreamReader::readAttributes(const char** attributes, gloox::Tag::AttributeList& list,
                                  std::vector<std::pair<std::string, std::string>>& declared,
                                  std::string& defaultNamespace, bool& hasDefault) {
  bool good = true;
  for (const char** a = attributes; *a && good; a += 2) {
    std::string_view attributePrefix, attributeName;
    good = splitName(a[0], attributePrefix, attributeName);
    auto* attribute = new gloox::Tag::Attribute(std::string(attributeName), a[1]);
    list.push_back(attribute);
    if (!attributePrefix.empty()) attribute->setPrefix(std::string(attributePrefix));
    if (attributePrefix == "xmlns") {
      declared.emplace_back(attributeName, a[1]);
    } else if (attributePrefix.empty() && attributeName == "xmlns") {
      defaultNamespace = a[1];
      hasDefault = true;
    }
  }
  return good;
}

// Builds the element as the library's own parser does: declared prefixes
// known to the element, and the default namespace set last. A child of the
// innermost open element, or the top-level element when none is open.
gloox::Tag* StreamReader::buildTag(std::string_view local, std::string_view prefix,
                                   const gloox::Tag::AttributeList& list,
                                   const std::vector<std::pair<std::string, std::string>>& declared,
                                   const std::string& defaultNamespace) {
  gloox::Tag* tag = current_ ? new gloox::Tag(current_, std::string(local)) : new gloox::Tag(std::string(local));
  if (!current_) element_ = tag;
  current_ = tag;
  if (!prefix.empty()) tag->setPrefix(std::string(prefix));
  // Makes each declared prefix known. The library adds an attribute for it
  // too, which goes again at once: the declaration is already in the list,
  // and each call then walks a list of one, not of every attribute so far.
  for (const auto& [declaredPrefix, uri] : declared) {
    tag->setXmlns(uri, declaredPrefix);
    tag->removeAttribute("xmlns:" + declaredPrefix);
  }
  tag->setAttributes(list);
  tag->setXmlns(defaultNamespace);
  return tag;
}

void StreamReader::start(const char* name, const char** attributes) {
  if (!withinLimit()) return;
  if (++depth_ > kMaxDepth + 1) return fail("elements nested deeper than 256 levels");
  if (fields_ && (inFields_ || (depth_ == 2 && std::strcmp(name, "message") == 0))) {
    if (isCommonShape(name, attributes)) return startInFields(name, attributes);
    if (inFields_) buildRecorded();  // the rest is read as an element
  }
  std::string_view prefix, local;
  if (!splitName(name, prefix, local)) return fail("a name with more than one colon");

  gloox::Tag::AttributeList list;
  std::vector<std::pair<std::string, std::string>> declared;
  std::string defaultNamespace;
  bool hasDefault = false;
  const bool good = readAttributes(attributes, list, declared, defaultNamespace, hasDefault);
  const char* refusal = nullptr;
  if (!good) refusal = "a name with more than one colon";
  else if (depth_ == 2 && isStreamHeader(name, prefix, local, declared, hasDefault ? &defaultNamespace : nullptr))
    refusal = "a second stream header";
  if (refusal) {
    for (auto* attribute : list) delete attribute;
    return fail(refusal);
  }

  flushText();
  if (depth_ <= 2) current_ = nullptr;
  gloox::Tag* tag = buildTag(local, prefix, list, declared, defaultNamespace);

  if (depth_ == 1) {  // the stream header: handled at once, without children
    streamPrefixes_ = {declared.begin(), declared.end()};
    streamNamespace_ = defaultNamespace;
    element_ = current_ = nullptr;
    ready_ = tag;
    xml_.clear();
    suspendAfterThisEvent();
    return;
  }

  // The text form, written as the library writes the element: from its own
  // name and attributes, which the library may have changed (a default
  // namespace takes the place of the first attribute with the local name
  // xmlns), and without an attribute that has no local name.
  if (depth_ == 2) xml_.clear();
  closeStartTag();
  xml_ += '<';
  appendName(*tag);
  for (const gloox::Tag::Attribute* attribute : tag->attributes()) {
    if (attribute->name().empty()) continue;
    xml_ += ' ';
    if (!attribute->prefix().empty()) {
      xml_ += attribute->prefix();
      xml_ += ':';
    }
    xml_ += attribute->name();
    xml_ += "='";
    appendEscaped(xml_, attribute->value());
    xml_ += '\'';
  }
  startTagOpen_ = true;
  if (depth_ == 2 && !prefix.empty() && tag->xmlns(std::string(prefix)).empty()) {
    // A stanza that uses a prefix of the stream's (stream:error) declares it
    // itself, as the library's parser has it.
    const auto streamPrefix = streamPrefixes_.find(prefix);
    if (streamPrefix != streamPrefixes_.end()) {
      const auto& [declaredPrefix, uri] = *streamPrefix;
      tag->setXmlns(uri, declaredPrefix);
      xml_ += " xmlns:" + declaredPrefix + "='";
      appendEscaped(xml_, uri);
      xml_ += '\'';
    }
  }
}

// A message element of the common shape, or an element inside one: the text
// form is written as the library writes the element it would have built
// (for these shapes, its name and its attributes as they came), the fields
// are taken as the dispatcher would take them from it, and the event is
// recorded in case the element has to be built after all.
void StreamReader::startInFields(const char* name, const char** attributes) {
  flushText();
  if (depth_ == 2) {
    inFields_ = true;
    events_.clear();
    recorded_.clear();
    openNames_.clear();
    xml_.clear();
    for (std::string* field : {&message_.from, &message_.to, &message_.id, &message_.type, &message_.lang,
                               &message_.body, &message_.thread, &message_.subject})
      field->clear();
    message_.hasType = message_.history = false;
    childField_ = nullptr;
  }
  // Each name and value is measured once; the recording keeps the zero
  // byte that ends it.
  const size_t nameSize = std::strlen(name);
  const size_t at = recorded_.size();
  size_t count = 0;
  recorded_.append(name, nameSize + 1);
  closeStartTag();
  xml_ += '<';
  xml_.append(name, nameSize);
  for (const char** a = attributes; *a; a += 2, ++count) {
    const size_t keySize = std::strlen(a[0]), valueSize = std::strlen(a[1]);
    recorded_.append(a[0], keySize + 1);
    recorded_.append(a[1], valueSize + 1);
    xml_ += ' ';
    xml_.append(a[0], keySize);
    xml_ += '=';
    xml_ += '\'';
    appendEscaped(xml_, std::string_view(a[1], valueSize));
    xml_ += '\'';
  }
  startTagOpen_ = true;
  events_.push_back({Recorded::Start, at, count});
  openNames_.push_back(at);

  if (depth_ == 2) {
    for (const char** a = attributes; *a; a += 2) {
      const std::string_view key = a[0];
      if (key == "from") message_.from = a[1];
      else if (key == "to") message_.to = a[1];
      else if (key == "id") message_.id = a[1];
      else if (key == "type") message_.type = a[1], message_.hasType = true;
      else if (key == "xml:lang") message_.lang = a[1];
    }
  } else if (depth_ == 3) {  // a child of the message
    bool language = false;
    for (const char** a = attributes; *a; a += 2) {
      const std::string_view key = a[0];
      if (key == "xml:lang" && *a[1]) language = true;
      else if (key == "xmlns" && std::strcmp(a[1], "jabber:x:delay") == 0) message_.history = true;
    }
    const std::string_view child = name;
    childField_ = language              ? nullptr
                  : child == "body"    ? &message_.body
                  : child == "thread"  ? &message_.thread
                  : child == "subject" ? &message_.subject
                                       : nullptr;
    childText_.clear();
  }
}

void StreamReader::flushTextInFields() {
  events_.push_back({Recorded::Text, recorded_.size(), text_.size()});
  recorded_ += text_;
  // The message and the child it reads are the two open elements: the text
  // is that child's own.
  if (openNames_.size() == 2 && childField_) childText_ += text_;
  closeStartTag();
  appendEscaped(xml_, text_);
  text_.clear();
}

void StreamReader::endInFields() {
  flushText();
  if (startTagOpen_) {
    xml_ += "/>";
    startTagOpen_ = false;
  } else {
    xml_ += "</";
    xml_ += recorded_.c_str() + openNames_.back();
    xml_ += '>';
  }
  openNames_.pop_back();
  events_.push_back({Recorded::End, 0, 0});
  const int depth = depth_--;
  if (depth == 3 && childField_) {
    childField_->swap(childText_);  // the last such child counts
    childField_ = nullptr;
  } else if (depth == 2) {
    inFields_ = false;
    fieldsReady_ = true;
    suspendAfterThisEvent();
  }
}

// Builds what has been read of the message as the element it is, as start()
// and flushText() would have built it; its text form is written already.
void StreamReader::buildRecorded() {
  inFields_ = false;
  current_ = nullptr;
  std::vector<const char*> attributes;
  for (const Recorded& event : events_) {
    const char* at = recorded_.data() + event.at;
    if (event.kind == Recorded::Text) {
      current_->addCData(std::string(at, event.size));
    } else if (event.kind == Recorded::End) {
      current_ = current_->parent();
    } else {
      const char* name = at;
      attributes.clear();
      at += std::strlen(at) + 1;
      for (size_t i = 0; i < 2 * event.size; ++i, at += std::strlen(at) + 1) attributes.push_back(at);
      attributes.push_back(nullptr);
      gloox::Tag::AttributeList list;
      std::vector<std::pair<std::string, std::string>> declared;
      std::string defaultNamespace;
      bool hasDefault = false;
      readAttributes(attributes.data(), list, declared, defaultNamespace, hasDefault);
      buildTag(name, {}, list, declared, defaultNamespace);
    }
  }
}

void StreamReader::appendName(const gloox::Tag& tag) {
  if (!tag.prefix().empty()) {
    xml_ += tag.prefix();
    xml_ += ':';
  }
  xml_ += tag.name();
}

void StreamReader::end() {
  // Expat still reports the end of an empty element whose start failed.
  if (failed_ || !withinLimit()) return;
  if (inFields_) return endInFields();
  const int depth = depth_--;
  if (depth == 1) {
    ended_ = true;  // the connection decides what follows
    return;
  }
  flushText();
  if (startTagOpen_) {
    xml_ += "/>";
    startTagOpen_ = false;
  } else {
    xml_ += "</";
    appendName(*current_);
    xml_ += '>';
  }
  if (depth == 2) {
    ready_ = element_;
    element_ = current_ = nullptr;
    suspendAfterThisEvent();
  } else {
    current_ = current_->parent();
  }
}

void StreamReader::text(const char* text, int length) {
  if (!withinLimit()) return;
  if (depth_ < 2) return;  // between stanzas: counted, and dropped
  text_.append(text, static_cast<size_t>(length));
}

void XMLCALL StreamReader::onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
  auto* reader = static_cast<StreamReader*>(self);
  guarded(reader->parser_, reader->outOfMemory_, [&] { reader->start(name, attributes); });
}

void XMLCALL StreamReader::onEnd(void* self, const XML_Char*) {
  auto* reader = static_cast<StreamReader*>(self);
  guarded(reader->parser_, reader->outOfMemory_, [&] { reader->end(); });
}

void XMLCALL StreamReader::onText(void* self, const XML_Char* text, int length) {
  auto* reader = static_cast<StreamReader*>(self);
  guarded(reader->parser_, reader->outOfMemory_, [&] { reader->text(text, length); });
}

void XMLCALL StreamReader::onProcessingInstruction(void* self, const XML_Char*, const XML_Char*) {
  static_cast<StreamReader*>(self)->fail("a processing instruction");
}

void XMLCALL StreamReader::onComment(void* self, const XML_Char*) {
  static_cast<StreamReader*>(self)->fail("a comment");
}

void XMLCALL StreamReader::onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<StreamReader*>(self)->fail("a document type declaration");
}

void XMLCALL StreamReader::onEntityDeclaration(void* self, const XML_Char*, int, const XML_Char*, int,
                                               const XML_Char*, const XML_Char*, const XML_Char*,
                                               const XML_Char*) {
  static_cast<StreamReader*>(self)->fail("an entity declaration");
}

namespace {

// Reads `wrapped` once more with namespace processing, as an XMPP server reads
// what the bot sends: every prefix declared on the element that uses it or
// one around it, none undeclared again, the reserved prefixes and names
// left alone, every name with something on either side of its colon, no two
// attributes with the same name in the same namespace. The reader itself
// does not check this, as the library's parser does not.
bool namespaceWellFormed(const std::string& wrapped, std::string& reason, XML_Size& line, XML_Size& column) {
  // The separator is one that no XML text can hold, since expat refuses a
  // namespace name that holds it.
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS("UTF-8", '\x01'),
                                                                            XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  constexpr size_t kSlice = 64 * 1024;
  XML_Status status = XML_STATUS_OK;
  for (size_t at = 0; status == XML_STATUS_OK && at < wrapped.size(); at += kSlice) {
    const size_t slice = std::min(kSlice, wrapped.size() - at);
    status = XML_Parse(parser.get(), wrapped.data() + at, static_cast<int>(slice), at + slice == wrapped.size());
  }
  if (status == XML_STATUS_OK) return true;
  const XML_Error code = XML_GetErrorCode(parser.get());
  if (code == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
  // The text was read without namespace processing already, so a token
  // that is bad now is a name with its colon in the wrong place.
  reason = code == XML_ERROR_INVALID_TOKEN ? "a name that is not a qualified name" : XML_ErrorString(code);
  line = XML_GetCurrentLineNumber(parser.get());
  column = XML_GetCurrentColumnNumber(parser.get());
  return false;
}

}  // namespace

bool readElements(const std::string& xml, std::vector<std::unique_ptr<gloox::Tag>>& elements, std::string& error) {
  struct Keep : StreamHandler {
    std::vector<std::unique_ptr<gloox::Tag>>* elements;
    bool header = true;
    bool handleElement(gloox::Tag* element, const std::string&) override {
      if (header) {
        header = false;  // the wrapper below
      } else {
        elements->emplace_back(element->clone());
      }
      return true;
    }
  } keep;
  keep.elements = &elements;
  // Only the prefix xml is known to the text: the wrapper declares none.
  static const std::string open = "<content>";
  const std::string wrapped = open + xml + "</content>";
  // Positions on the first line count from the start of `xml`.
  auto refuse = [&](const std::string& reason, XML_Size line, XML_Size column) {
    if (line == 1) column = column > open.size() ? column - open.size() : 0;
    error = line == 0 ? reason : withPosition(reason, line, column);
    return false;
  };
  StreamReader reader;
  if (!reader.feed(wrapped.data(), wrapped.size(), keep))
    return refuse(reader.reason(), reader.errorLine(), reader.errorColumn());
  if (!reader.complete()) return refuse("not well-formed: the text ends inside an element", 0, 0);
  std::string reason;
  XML_Size line = 0, column = 0;
  if (!namespaceWellFormed(wrapped, reason, line, column)) return refuse(reason, line, column);
  return true;
}

bool readScriptElements(std::string_view text, std::vector<std::unique_ptr<gloox::Tag>>& elements,
                        std::string& error) {
  // Mending keeps every line break and puts one character for one, so the
  // positions in the mended text are those in the script's.
  return readElements(xmlText(text), elements, error);
}
