/*
 * Parsing does the lookup: m_list hands parameters to OnParam, which keeps the first match that
 * has a value.
 */
#include "CKSIPWParamHelper.h"

#include "ksip_text.h"

CKSIPWParamHelper::CKSIPWParamHelper() { m_list.SetHandler(this); }

int CKSIPWParamHelper::GetParameter(const TKSpan& params, const char* name, CKSString& out) {
  if (!name) return -1;
  if (!m_found) {
    // Must be set before Parse, because OnParam compares against it.
    m_name = name;
    if (m_list.Parse(params.ptr, params.len) != KSIP_STATE_PARSED) return -1;
  }
  if (!m_found) return -1;
  out = m_value;
  return 0;
}

void CKSIPWParamHelper::OnParam(const TKSpan& name, const TKSpan& value) {
  // A match without a value is passed over, so a later duplicate can still supply one.
  if (m_found || !value.IsSet()) return;
  if (name.len == m_name.GetLength() && ksip_strnicmp(name.ptr, m_name.GetString(), name.len) == 0) {
    m_value = CKSString(value.ptr, value.len);
    m_found = true;
  }
}
