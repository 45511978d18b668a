// The message factory: a stack of 100-message chunks of recycled messages, the buffer
// manager through which the builders take text buffers, the identifier prefixes and
// counters of Call-IDs, tags and branches, and the builders of every SIP text a stack
// sends (requests, responses, ACK, forwarded messages; their code lies in the
// CKSIPWMessageFactory*.cpp files by kind). One per stack instance, on the stack's
// thread.
#pragma once
#include <stdint.h>

#include "CKHdrSet.h"
#include "CKSIPBufferManager.h"
#include "CKSIPWMessage.h"
#include "common2/src/base/CKSString.h"
#include "util/CKXInitializedObjectPool.h"
#include "util/CKXPtrCOM.h"
#include "TKSIPExtraHeader.h"

#define KSIP_MESSAGE_CHUNK 100
#define KSIP_ID_PREFIX_SIZE 48
// "z9hG4bK", a GUID text and the NUL.
#define KSIP_UNIQUE_BRANCH_SIZE 44

// Response builder flags.
#define KSIP_RESPONSE_QUOTE_RECEIVED 1
#define KSIP_RESPONSE_NO_RECORD_ROUTE 2
#define KSIP_RESPONSE_NO_RECEIVED 4
// Request forwarding flags.
#define KSIP_FORWARD_QUOTE_RECEIVED 1
#define KSIP_FORWARD_NO_CONTACT 2
#define KSIP_FORWARD_NO_VIA 4

// One identifier generator: a GUID text made at construction and a counter from 1.
struct TKSIPIdGenerator {
  char prefix[KSIP_ID_PREFIX_SIZE];
  int32_t counter;
};

class CKSIPWMessageFactory : public CKXInitializedObjectPool<CKSIPWMessage, KSIP_MESSAGE_CHUNK> {
 public:
  explicit CKSIPWMessageFactory(CKSIPBufferManager* manager);
  CKSIPWMessage* Take() override;
  // Recycles the message and pushes it back; null is ignored.
  void Put(CKSIPWMessage* message) override;
  ~CKSIPWMessageFactory() override;
  virtual CKXPtr<char>& AllocBuffer(CKXPtr<char>& out, int size);

  // A message holding exactly one reference in out, owned by this factory; out stays
  // empty when none can be taken.
  void NewMessage(CKXPtrCOM<CKSIPWMessage>& out);

  int MessagesOut() const { return m_messagesOut; }
  CKSIPBufferManager* BufferManager() const { return m_manager; }

  // Identifiers: "<prefix>-<n>@<host>", "<prefix>-<n>" and "z9hG4bK<prefix>-<n>", each
  // with a counter of its own.
  void GenerateCallId(CKSString& out);
  void GenerateTag(CKSString& out);
  void GenerateBranch(CKSString& out);
  // "z9hG4bK" and a brand-new GUID text into at least KSIP_UNIQUE_BRANCH_SIZE
  // characters; 0, or -1 for a null buffer or when no GUID can be had.
  int GenerateUniqueBranch(char* buffer);
  // A new GUID text (36 characters and a NUL); 0 or -1.
  int GenerateGuidText(char* buffer);
  // Null is ignored.
  void SetHostName(const char* name);
  const CKSString& HostName() const { return m_hostName; }
  // The Via value "<sent-by>;branch=<new branch>" in a buffer of its own, parsed into
  // out; 0, or -1 for a null text, no buffer or a failed parse.
  int MakeVia(CKSIPWVia& out, const char* sent_by);
  // endpoint (parsed) with ";tag=<tag>" appended, parsed into out; 0, or -1 with out
  // untouched for an unparsed endpoint or an empty tag, or -1 when the text fails.
  int AddTag(const CKSIPWEndPoint& endpoint, CKSIPWEndPoint& out, const char* tag);
  // As AddTag, but an existing tag value is replaced by the new one.
  int SetTag(const CKSIPWEndPoint& endpoint, CKSIPWEndPoint& out, const char* tag);

  // Requests. The message gets the whole text in a new buffer and is parsed at once
  // (state 1): start line, records, totals, header index and value objects. Returns the
  // message length, or -1 with the message unchanged for missing or unparsed inputs,
  // a method id 0 without method text, a request URI too long for the request line,
  // header lines beyond the indexable range, or no buffer.
  int MakeRequest(CKSIPWMessage* message, int method_id, const CKSIPWURI* uri, const char* call_id,
                  uint32_t cseq, const CKSIPWEndPoint* from, const CKSIPWEndPoint* to, const CKSIPWVia* via,
                  const char* content_type, const char* body, int body_length, const CKHdrSet* headers,
                  const char* method_text);
  int MakeRequestWithHeaders(CKSIPWMessage* message, int method_id, const CKSIPWURI* uri, const char* call_id,
                             uint32_t cseq, const CKSIPWEndPoint* from, const CKSIPWEndPoint* to,
                             const CKSIPWVia* via, const char* content_type, const char* body, int body_length,
                             const TKSIPExtraHeader* headers, int count, const char* method_text);
  int MakeRequestFromText(CKSIPWMessage* message, int method_id, const char* uri, const char* call_id,
                          uint32_t cseq, const char* from, const char* to, const char* via,
                          const char* content_type, const char* body, int body_length,
                          const TKSIPExtraHeader* headers, int count, const char* method_text);
  // The request again with via written as its new top Via; its own Via lines follow.
  int ReissueRequest(CKSIPWMessage* out, const CKSIPWMessage* request, const CKSIPWVia* via);

  // Responses and ACK: the text in a new buffer in out (not indexed); its length, or -1.
  int MakeResponse(CKXPtr<char>& out, const CKSIPWMessage* request, int status, const char* body,
                   int body_length, const char* content_type, const CKHdrSet* headers, const char* to_tag,
                   int flags);
  int MakeResponseWithHeaders(CKXPtr<char>& out, const CKSIPWMessage* request, int status,
                              const TKSIPExtraHeader* headers, int count, const char* body, int body_length,
                              const char* content_type, const char* to_tag, int flags);
  int MakeResponseWithContact(CKXPtr<char>& out, const CKSIPWMessage* request, int status, const char* contact,
                              const char* to_tag);
  int MakeTrying(CKXPtr<char>& out, const CKSIPWMessage* request);
  // The answer to a request the parser refused (state 3 with a parsed top Via): the
  // status line "SIP/2.0 <status> <reason>", the Via lines ("received" on the first when
  // the source is set), the From, To (with to_tag when it has none), Call-ID and CSeq
  // lines it has, and Content-Length 0. status 300 to 699; the length, or -1.
  int MakeRefusal(CKXPtr<char>& out, const CKSIPWMessage* request, int status, const char* reason,
                  const char* to_tag);
  // The ACK of a non-2xx final response to an INVITE.
  int MakeAck(CKXPtr<char>& out, const CKSIPWMessage* response, const CKSIPWMessage* request);
  // The same texts copied into a block of the C heap that the caller frees with free().
  int MakeResponseCopy(char** out, const CKSIPWMessage* request, int status, const TKSIPExtraHeader* headers,
                       int count, const char* body, int body_length, const char* content_type,
                       const char* to_tag, int flags);
  int MakeResponseWithContactCopy(char** out, const CKSIPWMessage* request, int status, const char* contact,
                                  const char* to_tag);
  int MakeTryingCopy(char** out, const CKSIPWMessage* request);
  int MakeAckCopy(char** out, const CKSIPWMessage* response, const CKSIPWMessage* request);

  // Proxy-style forwarding. omit is a null-terminated list of header names to leave
  // out (or null). 0, or -1.
  int ForwardRequest(int flags, CKSIPWMessage* out, const CKSIPWMessage* request, const CKSIPWURI* uri,
                     const CKSIPWVia* via, const char* record_route, const TKSIPExtraHeader* headers, int count,
                     const CKSIPWEndPoint* local, const char* const* omit);
  // The response without its top Via value, with a Via line and headers added; the
  // text length, or -1.
  int ForwardResponse(CKXPtr<char>& out, const CKSIPWMessage* response, const char* via,
                      const TKSIPExtraHeader* headers, int count);
  // Writes the decremented Max-Forwards line of a request's Max-Forwards header
  // (value span) at out, within out_end; reports the line and value spans written.
  // -1 when the request must not be forwarded or the line does not fit.
  virtual int RewriteMaxForwards(const TKSpan& header_value, char*& out, char* out_end, TKSpan& line,
                                 TKSpan& value);
  // 1 when the first Route value of a Route header value names local (URI and display
  // name; parameters play no part), else 0.
  int MatchFirstRoute(const TKSpan& route_value, const CKSIPWEndPoint& local);
  // The part of a first Route line's value that stays after dropping a first value that
  // names local: the whole value when it does not match, an absent span when nothing
  // is left.
  TKSpan ProcessRoute(const TKSpan& route_value, const CKSIPWEndPoint* local);

  // The records appended to set in array order; -1 when one cannot be added.
  static int FillHeaderSet(CKHdrSet& set, const TKSIPExtraHeader* headers, int count);
  // The records and totals one added header line sets in a built request: Via, Record-
  // Route, Route and Timestamp totals, the first Contact, Route and Timestamp, the last
  // Expires.
  static void NoteExtraHeader(CKSIPWMessage* message, int id, const TKSIPHdrRecord& record);

  int32_t m_messagesOut = 0;
  CKSIPBufferManager* m_manager;
  TKSIPIdGenerator m_callIdGen;
  TKSIPIdGenerator m_tagGen;
  TKSIPIdGenerator m_branchGen;
  CKSString m_hostName;
};
