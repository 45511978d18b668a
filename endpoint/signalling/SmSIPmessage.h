// A SIP message kept or shown by the endpoint: parses its own copy of a text (or the
// caller's bytes in place) and, with a label, keeps a trace list of its first line, its
// headers in message order and its body ("content", line ends as "|").
#pragma once

#include <string>

#include "common2/src/base/CKSString.h"
#include "core/SmDoNotCopy.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/util/CKXPtrCOM.h"

typedef struct XKVList XKVList;

class SmSIPmessage : public CKSIPWMessage, private SmDoNotCopy {
 public:
  // With a label the message's text is loaded (copied first when copy is set); without
  // one the message is shared: its text is used in place and no trace list is built.
  SmSIPmessage(const char* label, CKSIPWMessage* message, bool copy);
  SmSIPmessage(const char* label, const std::string& text, bool copy);
  SmSIPmessage(const char* label, const char* bytes, int length, bool copy);
  ~SmSIPmessage() override;

  void Load(const char* label, const char* bytes, int length, bool copy);
  // The method id of a request or the status code of a response.
  int KindCode() const;
  // The method name or the status code in decimal.
  void KindText(CKSString& out) const;
  // The first trace-list value under the name (case ignored, "-" equal to "_"), or null.
  const char* GetHeader(const char* name) const;
  XKVList* TraceList() const { return m_trace; }
  // Hands the trace list to the caller (a history record); the message keeps none.
  XKVList* TakeTraceList() {
    XKVList* t = m_trace;
    m_trace = nullptr;
    return t;
  }
  bool BodyIsSDP() const { return m_body_is_sdp != 0; }

 private:
  XKVList* m_trace = nullptr;
  uint8_t m_body_is_sdp = 0;
  CKXPtrCOM<CKSIPWMessage> m_shared;
  char* m_copy = nullptr;
};

// The method id of a request or the status code of a response.
int sm_message_kind_code(const CKSIPWMessage* message);
