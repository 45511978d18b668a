/*
 * Keeps the Via parameters of interest as spans into the parsed text. OnParameter sorts each one
 * by its name code and ignores unknown names; CopyRebased carries the result over to another
 * buffer.
 */
#include "CKSIPWViaParams.h"

#include <string.h>

#include "ksip_text.h"

void CKSIPWViaParams::Clear() {
  CKSIPWGenParams::Clear();
  m_ttl.Clear();
  m_maddr.Clear();
  m_received.Clear();
  m_branch.Clear();
  m_rport.Clear();
  m_hasRport = 0;
}

void CKSIPWViaParams::OnParameter(const TKSpan& name, const TKSpan& value) {
  switch (ksip_param_code(name.ptr, name.len)) {
    case KSIP_PARAM_TTL: m_ttl = value; break;
    case KSIP_PARAM_MADDR: m_maddr = value; break;
    case KSIP_PARAM_RECEIVED: m_received = value; break;
    case KSIP_PARAM_BRANCH: m_branch = value; break;
    default:
      // rport (RFC 3581) has no code of its own in the parameter-name table.
      if (name.len == 5 && memcmp(name.ptr, "rport", 5) == 0) {
        m_rport = value;
        // Recorded apart from the value, because a bare "rport" leaves m_rport unset and would
        // otherwise look like no rport at all.
        m_hasRport = 1;
      }
      break;
  }
}

int CKSIPWViaParams::CopyRebased(char* text, const CKSIPWViaParams& other) {
  // Comes first so that a failed copy returns before the spans are changed.
  if (CopyState(text, other) != 0) return -1;
  m_ttl = other.m_ttl.Rebased(other.m_text, text);
  m_maddr = other.m_maddr.Rebased(other.m_text, text);
  m_received = other.m_received.Rebased(other.m_text, text);
  m_branch = other.m_branch.Rebased(other.m_text, text);
  m_rport = other.m_rport.Rebased(other.m_text, text);
  m_hasRport = other.m_hasRport;
  return 0;
}
