// A SIP message kept as its text plus an index of spans into it: the start line, every
// header (CKHdrStorage), the single-valued headers the stack needs at once, the body,
// and in-place parsed request URI, top Via, To and From. Created and recycled by the
// message factory; counted references, the last Release hands it back to its owner.
// Runs on the stack's thread; nothing is locked.
#pragma once
#include <stdint.h>

#include "CKHdrStorage.h"
#include "CKSIPWBase.h"
#include "CKSIPWEndPoint.h"
#include "CKSIPWURI.h"
#include "CKSIPWVia.h"
#include "util/CKXAllocator.h"

#define KSIP_SOURCE_ADDRESS_SIZE 50
// The parser waits for a start line of at most this many characters.
#define KSIP_MAX_PENDING_START_LINE 16000

// An optional object that sees every parsed header; nonzero refuses the message.
class CKSIPWHeaderHandler {
 public:
  virtual int OnHeader(int id, const TKSpan& line, const TKSpan& name, const TKSpan& value) = 0;

 protected:
  ~CKSIPWHeaderHandler() {}
};

// Where one single-valued header lies.
struct TKSIPHdrRecord {
  char* start = nullptr;
  int32_t line_length = 0;
  char* value = nullptr;
  int32_t value_length = 0;

  bool IsSet() const { return start != nullptr; }
  TKSpan Value() const { return TKSpan(value, value_length); }
};

class CKSIPWMessage : public CKSIPWBase {
 public:
  CKSIPWMessage();
  CKSIPWMessage(const CKSIPWMessage&) = delete;
  CKSIPWMessage& operator=(const CKSIPWMessage&) = delete;

  void Clear() override;
  ~CKSIPWMessage() override;
  int Parse(char* text, int length) override;
  // Parse for a message received from a peer: a request must carry Max-Forwards too
  // (RFC 3261 section 8.1.1.6; the builders leave that header to their callers). A
  // datagram is the whole message, so a body shorter than its Content-Length refuses
  // the message instead of waiting for more text.
  int ParseReceived(char* text, int length, bool datagram);
  void Reset() override;
  virtual void SetOwner(CKXAllocator<CKSIPWMessage>* owner) { m_owner = owner; }
  virtual int GetRefCount() { return m_refCount; }
  virtual int AddRef() { return ++m_refCount; }
  virtual int Release();
  // other must be parsed; this message's text already holds a copy of other's message
  // text, starting with other's message start.
  virtual int CopyFrom(const CKSIPWMessage& other);
  virtual int CopyFromShared(const CKXPtr<char>& buffer, const CKSIPWMessage* other);
  virtual int CopyInto(char* buffer, const CKSIPWMessage* other);
  virtual int Clone(const CKSIPWMessage* other);
  virtual void Recycle();
  // Per-header hook of the parser; nonzero fails the parse.
  virtual int OnHeader(int id, const TKSpan& line, const TKSpan& name, const TKSpan& value) { return 0; }

  // Forwarding support: dropping the top Via value.
  int TopViaRemovedLength() const;
  int TopViaValueLength() const;
  void CopyViaWithoutTop(char*& out, const char*& in) const;

  // The peer address (at most 49 characters; a longer one leaves it unchanged) and,
  // for a datagram, the port it came from (0 over a stream).
  void SetSource(const char* address, int local_port, int source_port = 0);
  // The port a response goes to for an "rport" without a value in the top Via (RFC
  // 3581): the datagram's source port; 0 when not asked for or over a stream.
  int RequestedRport() const;

  bool IsRequest() const { return m_request != 0; }
  int GetMethodId() const { return m_methodId; }
  int GetStatusCode() const { return m_statusCode; }
  const CKHdrStorage& Headers() const { return m_headers; }
  int HeaderCount() const { return m_headerCount; }
  char* MessageStart() const { return m_msgStart; }
  int MessageLength() const { return m_msgLength; }
  bool HasMoreData() const { return m_moreData != 0; }
  // A refused message (state 3) that was well framed but broke a rule: the status and
  // reason phrase its sender is owed when it is a request (0 and null otherwise, and
  // for texts that are no message at all).
  int AnswerStatus() const { return m_state == KSIP_STATE_ERROR ? m_answerStatus : 0; }
  const char* AnswerReason() const { return m_state == KSIP_STATE_ERROR ? m_answerReason : nullptr; }
  // A refused message whose length is still known, so that a stream goes on after it.
  bool RefusedInFrame() const {
    return m_state == KSIP_STATE_ERROR && m_answerStatus != 0 && !m_lengthRefused && m_msgLength > 0;
  }
  TKSpan Body() const { return TKSpan(m_body, m_bodyLength); }

  // Owner and count.
  CKXAllocator<CKSIPWMessage>* m_owner = nullptr;
  int32_t m_refCount = 0;

  char m_sourceAddress[KSIP_SOURCE_ADDRESS_SIZE];
  int32_t m_localPort = 0;
  int32_t m_sourcePort = 0;  // datagrams only

  char* m_msgStart = nullptr;
  int32_t m_msgLength = 0;
  int16_t m_request = 0;
  int32_t m_methodId = 0;
  TKSpan m_method;
  uint16_t m_statusCode = 0;
  int16_t m_versionMajor = 0;
  int16_t m_versionMinor = 0;
  TKSpan m_requestUri;
  TKSpan m_reason;
  char* m_headerBlock = nullptr;
  int32_t m_headerBlockLength = 0;
  char* m_body = nullptr;
  int32_t m_bodyLength = 0;
  int16_t m_moreData = 0;
  int16_t m_headerCount = 0;
  CKHdrStorage m_headers;
  uint16_t m_viaTotal = 0;
  uint16_t m_recordRouteTotal = 0;
  uint16_t m_routeTotal = 0;

  TKSIPHdrRecord m_via;
  TKSIPHdrRecord m_callId;
  TKSIPHdrRecord m_cseq;
  uint32_t m_cseqNumber = 0;
  int32_t m_cseqMethod = 0;
  TKSIPHdrRecord m_contentLength;
  TKSIPHdrRecord m_contentType;
  TKSIPHdrRecord m_contact;
  TKSIPHdrRecord m_from;
  TKSIPHdrRecord m_to;
  TKSIPHdrRecord m_timestamp;
  uint16_t m_timestampTotal = 0;
  TKSIPHdrRecord m_route;
  TKSIPHdrRecord m_expires;
  TKSIPHdrRecord m_maxForwards;  // the first

  // The first rule a parsed message broke: its error code and the answer it is owed;
  // the parse goes on to the end of the headers so that the answer can be built.
  int32_t m_refusedError = 0;
  int32_t m_answerStatus = 0;
  const char* m_answerReason = nullptr;
  int16_t m_lengthRefused = 0;  // the Content-Length was refused: the framing is lost
  int16_t m_receiveMode = 0;    // ParseReceived: 1 stream, 2 datagram; 0 Parse

  // Parser work area: the header being scanned.
  int16_t m_lineCount = 0;
  char* m_nameStart = nullptr;
  int32_t m_nameLength = 0;
  char* m_valueStart = nullptr;
  uint16_t m_valueLength = 0;
  uint16_t m_lineLength = 0;
  int32_t m_headerId = 0;
  TKSpan m_hookLine;
  TKSpan m_hookName;
  TKSpan m_hookValue;

  CKSIPWURI m_uri;
  CKSIPWVia m_topVia;
  CKSIPWEndPoint m_toValue;
  CKSIPWEndPoint m_fromValue;

  CKSIPWHeaderHandler* m_pHeaderHandler = nullptr;

 protected:
  // Clear without the parsed values, which Reset resets instead of clearing twice.
  void ClearOwn();
  int DoParse();
  int ParseRequestLine(char* text, int remaining);
  int ParseStatusLine(char* text, int remaining);
  int ScanHeader(char* text, int remaining);
  int ProcessSingleHeader();
  // Records the first broken rule; the parse goes on.
  void Refuse(int error, int status, const char* reason);
  // A failure that leaves no message to answer.
  int FailHard(int error);
  // A single-valued header again: 0 for its first occurrence, 1 for a repeat (refused
  // unless the value is the same).
  int CheckRepeat(const TKSIPHdrRecord& first, int error, const char* reason);
  // number, white space and method; false when the value breaks that form.
  bool ParseCSeq();
  void CheckRequestLine();
  void CheckRegisterContact();
};
