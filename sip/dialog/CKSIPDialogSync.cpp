// The dialog base's lines of a sync record (keys 50 to 75) and their reading back.
#include "CKSIPDialog.h"
#include "CKSIPDialogHAScanner.h"
#include "ksip_dialog_util.h"
#include "sip/stack/message/CKHdrInfo.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

void number_line(CKSString& text, int key, unsigned long value) { text += CKSString::Sprintf("%d=%lu\r\n", key, value); }
void int_line(CKSString& text, int key, int value) { text += CKSString::Sprintf("%d=%d\r\n", key, value); }
// Text lines are never written with an empty value.
void text_line(CKSString& text, int key, const CKSString& value) {
  // The reader must therefore treat a missing key as an empty text.
  if (!value.IsEmpty()) text += CKSString::Sprintf("%d=%s\r\n", key, value.GetString());
}

}  // namespace

// Appends lines of the form key=value to whatever the text already holds; a transport port of 5060
// becomes 68=5060. The keys must match those the record scanner reads, so a key cannot be
// renumbered on one side alone.
int CKSIPDialog::Serialize(CKSString& text) {
  number_line(text, 50, m_optionFlags);
  // These four words are written just when some bit is set, so a missing key has to read back as
  // 0.
  if (m_requestRequire) number_line(text, 51, m_requestRequire);
  if (m_responseRequire) number_line(text, 52, m_responseRequire);
  if (m_requestSupported) number_line(text, 53, m_requestSupported);
  if (m_responseSupported) number_line(text, 54, m_responseSupported);
  text_line(text, 55, m_localTag);
  text_line(text, 56, m_remoteTag);
  // A value that was never parsed yields an empty text here, and text_line then leaves its line
  // out.
  text_line(text, 57, ksip_dialog_value_text(m_remoteTarget));
  text_line(text, 58, ksip_dialog_value_text(m_requestUri));
  text_line(text, 61, ksip_dialog_value_text(m_localEndPoint));
  text_line(text, 62, ksip_dialog_value_text(m_remoteEndPoint));
  text_line(text, 63, ksip_dialog_value_text(m_remoteContactEndPoint));
  text_line(text, 64, m_remoteContactText);
  text_line(text, 65, m_localContactText);
  int_line(text, 66, m_transportType);
  text_line(text, 67, m_transportHost);
  int_line(text, 68, m_transportPort);
  text_line(text, 69, m_viaPrefix);
  int_line(text, 70, m_haWord);
  // One line per route, all with key 71. Their order in the record is the order of the route set,
  // which SIP requires to be kept.
  for (CKXPtr<CKHdrInfo> e(m_routeSet.First()); !e.IsEmpty(); e.Assign(e->m_next))
    text_line(text, 71, ksip_hdrset_value(e.Get()));
  for (CKXPtr<CKHdrInfo> e(m_extraHeaders.First()); !e.IsEmpty(); e.Assign(e->m_next)) {
    CKSString value = ksip_hdrset_value(e.Get());
    // A header with a known id takes its name from the header table; id 0 marks one known just by
    // its stored name.
    CKSString name = e->m_id != 0 ? CKSString(ksip_header_name(e->m_id)) : CKSString(e->m_name.Get(), e->m_nameLength);
    // A header whose value could not be written would pair its name with the next value.
    if (name.IsEmpty() || value.IsEmpty()) continue;
    // Name and value are a pair of neighbouring lines, 72 then 73, so nothing may be written
    // between them.
    text_line(text, 72, name);
    text_line(text, 73, value);
  }
  int_line(text, 74, static_cast<int>(m_localCSeq));
  text_line(text, 75, m_userAgent);
  ksip_trace3("ksip:DLG[%d]:>> SERIALIZE >>\n", m_dialogId);
  return 0;
}

// Takes the values from an already scanned record. Texts and numbers are copied over; URIs and end
// points are parsed again into buffers from the factory. When such a text is empty or does not
// parse, the member keeps its former value.
int CKSIPDialog::Deserialize(CKSIPDialogHAScanner& record, const char*) {
  m_optionFlags = record.m_optionFlags;
  m_requestRequire = record.m_requestRequire;
  m_responseRequire = record.m_responseRequire;
  m_requestSupported = record.m_requestSupported;
  m_responseSupported = record.m_responseSupported;
  m_localTag = record.m_localTag;
  m_remoteTag = record.m_remoteTag;
  const CKSString& target = record.m_remoteTarget;
  ksip_dialog_parse(m_factory, m_remoteTarget, target.GetString(), target.GetLength());
  const CKSString& uri = record.m_requestUri;
  ksip_dialog_parse(m_factory, m_requestUri, uri.GetString(), uri.GetLength());
  const CKSString& local = record.m_localEndPoint;
  ksip_dialog_parse(m_factory, m_localEndPoint, local.GetString(), local.GetLength());
  const CKSString& remote = record.m_remoteEndPoint;
  ksip_dialog_parse(m_factory, m_remoteEndPoint, remote.GetString(), remote.GetLength());
  const CKSString& contact = record.m_remoteContactEndPoint;
  ksip_dialog_parse(m_factory, m_remoteContactEndPoint, contact.GetString(), contact.GetLength());
  m_remoteContactText = record.m_remoteContact;
  m_localContactText = record.m_localContact;
  m_transportType = record.m_transportType;
  m_transportHost = record.m_transportHost;
  m_transportPort = record.m_transportPort;
  m_viaPrefix = record.m_viaPrefix;
  m_haWord = record.m_haWord;
  // SIP wants CSeq numbers to rise within a dialog. Resuming 1000 above the recorded number leaves
  // room for requests sent after the record was written: 42 comes back as 1042.
  m_localCSeq = static_cast<uint32_t>(record.m_localCSeq) + 1000;
  m_userAgent = record.m_userAgent;
  // Appending adds to what is there, so without clearing first a second read would double the
  // routes; the same holds for the extra headers below.
  m_routeSet.Clear();
  ksip_hdrset_append(m_routeSet, record.m_routeSet);
  m_extraHeaders.Clear();
  ksip_hdrset_append(m_extraHeaders, record.m_extraHeaders);
  // Called last, so that the hook finds the members above already restored.
  OnDeserialized();
  ksip_trace3("ksip:DLG[%d]:<< DESERIALIZE <<\n", m_dialogId);
  return 0;
}
