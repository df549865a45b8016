// Turns any byte string from the script into text that XML 1.0 can carry, so
// that one stray byte never costs a whole body or attribute, nor the stream.
#pragma once

#include <string>
#include <string_view>

// Returns `text` with every byte sequence that is not UTF-8, every C0 control
// other than tab, line feed and carriage return, every surrogate and U+FFFE and
// U+FFFF replaced by U+FFFD. Everything else is copied as it is.
std::string xmlText(std::string_view text);

// Appends `text`, mended as xmlText() does, with the five characters XML
// reserves written as entities: the form of an attribute value or element text.
void appendEscapedXmlText(std::string& out, std::string_view text);

// Appends `text` with only the five reserved characters written as entities,
// exactly as the XMPP library writes element text and attribute values; for
// text that is known to be good XML already (what the stream reader read).
// The library's own gloox::util::appendEscaped writes the same a byte at a
// time; this one looks at sixteen bytes at a time, so that a long body of
// plain text costs little more than its copy.
void appendEscaped(std::string& out, std::string_view text);
