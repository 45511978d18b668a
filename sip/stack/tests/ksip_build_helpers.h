// Test helpers of the builder tests: values parsed from texts the helper keeps, a
// message parsed from a copy of a text, and the check of a built text against two
// outside SIP parsers.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/CKSIPWMessage.h"

namespace ksip_test {

// A value object (URI, name-addr, Via) parsed in place on its own copy of a text.
template <class T>
class Parsed {
 public:
  explicit Parsed(const std::string& text) : m_text(text) {
    m_value.Parse(m_text.empty() ? nullptr : &m_text[0], static_cast<int>(m_text.size()));
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  T* get() { return &m_value; }
  T* operator->() { return &m_value; }
  T& operator*() { return m_value; }

 private:
  std::string m_text;
  T m_value;
};

// A message parsed from its own copy of a text (with an optional source address).
class ParsedMessage {
 public:
  explicit ParsedMessage(const std::string& text, const char* source = nullptr) : m_text(text) {
    m_message.Parse(&m_text[0], static_cast<int>(m_text.size()));
    if (source) m_message.SetSource(source, 5060);
  }
  ParsedMessage(const ParsedMessage&) = delete;
  ParsedMessage& operator=(const ParsedMessage&) = delete;
  CKSIPWMessage* get() { return &m_message; }
  CKSIPWMessage* operator->() { return &m_message; }

 private:
  std::string m_text;
  CKSIPWMessage m_message;
};

// The message's text as a string (message start to message length).
inline std::string Text(const CKSIPWMessage& m) {
  return m.MessageStart() ? std::string(m.MessageStart(), static_cast<size_t>(m.MessageLength())) : "";
}

// Every field a parse produces (start line, spans, records, totals, value objects, the
// index), positions relative to the message start; the request-URI object only when
// asked.
std::vector<std::string> Describe(const CKSIPWMessage& m, bool request_uri_object = true);
// The header lines of a message text (up to the empty line).
int HeaderLines(const std::string& text);

// Success when libosip2 and sofia-sip both accept the text and find the Call-ID, the
// CSeq number, the top Via branch and the From and To tags that our parser finds.
::testing::AssertionResult OutsideParsersAgree(const std::string& text);

}  // namespace ksip_test
