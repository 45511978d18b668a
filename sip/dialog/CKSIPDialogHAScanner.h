// The reader of dialog sync records: "<key>=<value>" lines (CR LF) scanned with the
// stack's line scanner into the fields of the record, with every key's first text
// kept in a key table. The dialog base reads keys 50 to 75, the manager keys 1 to 4,
// the INVITE kinds keys 200 to 208 and the bridged kind keys 400 to 405. Made for one
// record on the stack's thread.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKHashEx.h"
#include "common2/src/base/CKSString.h"
#include "sip/stack/message/CKHdrScanner.h"
#include "sip/stack/message/CKHdrSet.h"

class CKSIPBufferManager;

// Base64 message texts of a record are decoded into at most this many bytes.
#define KSIP_SYNC_MAX_DECODED 8192

class CKSIPDialogHAScanner : public CKHdrScanner {
 public:
  explicit CKSIPDialogHAScanner(CKSIPBufferManager* storage);
  CKSIPDialogHAScanner(const CKSIPDialogHAScanner&) = delete;
  CKSIPDialogHAScanner& operator=(const CKSIPDialogHAScanner&) = delete;
  ~CKSIPDialogHAScanner() override;

  // Answers 0 for every line, known key or not.
  int OnLine(const TKSpan& line, const TKSpan& key, const TKSpan& value) override;
  // The kept text of a key; -1 when the key was never seen.
  int GetText(int key, CKSString& out) const;

  int32_t m_recordKind = 0;        // 1
  int32_t m_dialogId = 0;          // 2
  CKSString m_callId;              // 3
  uint32_t m_kindFlags = 0;        // 4
  uint32_t m_optionFlags = 0;      // 50
  uint32_t m_requestRequire = 0;   // 51
  uint32_t m_responseRequire = 0;  // 52
  uint32_t m_requestSupported = 0;   // 53
  uint32_t m_responseSupported = 0;  // 54
  CKSString m_localTag;            // 55
  CKSString m_remoteTag;           // 56
  CKSString m_remoteTarget;        // 57
  CKSString m_requestUri;          // 58
  CKSString m_localEndPoint;       // 61
  CKSString m_remoteEndPoint;      // 62
  CKSString m_remoteContactEndPoint;  // 63
  CKSString m_remoteContact;       // 64
  CKSString m_localContact;        // 65
  int32_t m_transportType = 0;     // 66
  CKSString m_transportHost;       // 67
  int32_t m_transportPort = 0;     // 68
  CKSString m_viaPrefix;           // 69
  int32_t m_haWord = 0;            // 70
  CKHdrSet m_routeSet;             // 71, one Route entry a line
  CKSString m_pendingName;         // 72
  CKHdrSet m_extraHeaders;         // 73, with the name of the 72 before it
  int32_t m_localCSeq = 0;         // 74
  CKSString m_userAgent;           // 75
  int32_t m_invite200 = 0;
  int32_t m_invite201 = 0;
  int32_t m_invite202 = 0;
  int16_t m_invite203 = 0;
  CKSString m_invite204;           // Base64-decoded
  CKSString m_invite205;           // Base64-decoded
  int64_t m_invite206 = 0;         // monotonic clock minus the age
  int32_t m_invite207 = 0;
  CKSString m_invite208;
  uint32_t m_link400 = 0;
  uint32_t m_link401 = 0;
  uint32_t m_link402 = 0;
  uint32_t m_link403 = 0;
  uint32_t m_link404 = 0;
  CKSString m_link405;
  CKHashEx<int, CKSString> m_keys{20, 0.5f, 1.0f};
};
