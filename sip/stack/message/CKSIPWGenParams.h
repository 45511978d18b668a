// A list of header parameters (name or name=value, introduced by a separator) parsed
// in place one at a time; subclasses pick out what they need in OnParameter, and an
// attached handler sees every parameter too.
#pragma once
#include <stdint.h>

#include "CKSIPWBase.h"
#include "CKSIPWGenParamHandler.h"

class CKSIPWGenParams : public CKSIPWBase {
 public:
  explicit CKSIPWGenParams(char separator = ';');
  CKSIPWGenParams(const CKSIPWGenParams& other) = default;
  CKSIPWGenParams& operator=(const CKSIPWGenParams& other) = default;

  void Clear() override;
  ~CKSIPWGenParams() override {}
  // The text starts with one introducing character (the separator, or "?" for URI
  // headers), which is skipped whatever it is. State 1 when every parameter parsed.
  int Parse(char* text, int length) override;
  virtual void OnParameter(const TKSpan& name, const TKSpan& value) {}
  // Takes text as this list's text with other's length, separator and count; -1 when
  // text is missing or other is not parsed.
  virtual int CopyState(char* text, const CKSIPWGenParams& other);

  void SetHandler(CKSIPWGenParamHandler* handler) { m_handler = handler; }
  char GetSeparator() const { return m_separator; }
  int GetCount() const { return m_count; }
  int GetItems() const { return m_items; }

 protected:
  // One parameter at p (a separator); the consumed length, or -1.
  int ParseOne(char* p, char* end);

  char m_separator;
  int32_t m_count = 0;
  TKSpan m_name;
  TKSpan m_value;
  int32_t m_items = 0;
  CKSIPWGenParamHandler* m_handler = nullptr;
};
