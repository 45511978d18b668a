// The common base of every parsed value of the stack (message, URI, name-addr, Via,
// parameter lists, SDP body): parse state, the text it was parsed from, a working
// cursor, the last error, and optionally a counted reference to the buffer that the
// text lies in. Runs on the stack's thread; nothing is locked.
#pragma once
#include <stdint.h>

#include "util/CKXPtr.h"
#include "TKSpan.h"

enum {
  KSIP_STATE_EMPTY = 0,
  KSIP_STATE_PARSED = 1,
  KSIP_STATE_INCOMPLETE = 2,
  KSIP_STATE_ERROR = 3,
};

class CKSIPWBase {
 public:
  CKSIPWBase() {}
  CKSIPWBase(const CKSIPWBase& other) = default;
  CKSIPWBase& operator=(const CKSIPWBase& other) = default;

  // Clears the class's own parsed fields and the last error.
  virtual void Clear() = 0;
  virtual ~CKSIPWBase() {}
  // Parses a span of text; the new parse state.
  virtual int Parse(char* text, int length) = 0;
  // Parse on the buffer's text, then share that buffer (count + 1) so that the text
  // lives as long as this object.
  virtual int ParseShared(const CKXPtr<char>& buffer, int length);
  // Back to the never-parsed state: fields zeroed, buffer released, then Clear.
  virtual void Reset();

  // Records a parse error and counts it in the stack statistics.
  void SetError(int code);

  int GetState() const { return m_state; }
  int GetError() const { return m_error; }
  char* GetText() const { return m_text; }
  int GetLength() const { return m_length; }
  bool IsParsed() const { return m_state == KSIP_STATE_PARSED; }
  // The counted buffer the text lies in; empty when the caller owns the text.
  const CKXPtr<char>& GetBuffer() const { return m_buffer; }

 protected:
  // The builders write a message's text and fill it as parsed, without a parse pass.
  friend class CKSIPWMessageFactory;

  // The base part of Reset: fields zeroed and the buffer released, without Clear.
  void ResetFields() {
    m_state = KSIP_STATE_EMPTY;
    m_text = nullptr;
    m_length = 0;
    m_cursor = nullptr;
    m_error = 0;
    m_buffer.Release();
  }
  // Stores a text to parse; the buffer handle is dropped (the caller owns the text).
  void TakeText(char* text, int length) {
    m_buffer.Release();
    m_text = text;
    m_length = length;
    m_cursor = text;
  }
  // Copies another parsed value's text into the shared buffer, or takes text the caller
  // already holds a copy of, so that the caller can rebase the other value's parts onto it.
  bool TakeCopyOf(const CKXPtr<char>& buffer, const CKSIPWBase& other);
  bool TakePlaceOf(char* text, const CKSIPWBase& other);
  int Fail(int code) {
    SetError(code);
    m_state = KSIP_STATE_ERROR;
    return m_state;
  }

  int32_t m_state = KSIP_STATE_EMPTY;
  char* m_text = nullptr;
  int32_t m_length = 0;
  char* m_cursor = nullptr;
  int32_t m_error = 0;
  CKXPtr<char> m_buffer;
};
