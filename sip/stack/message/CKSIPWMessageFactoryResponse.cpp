// The response and ACK builders of the message factory. The header lines a response
// repeats are copied byte for byte from the request's text through its header index,
// in request order. These texts are not indexed; callers parse them when they need to.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CKHdrIterator.h"
#include "CKSIPTextWriter.h"
#include "CKSIPWMessageFactory.h"
#include "ksip_header.h"
#include "ksip_method.h"
#include "ksip_status.h"

// The ACK's request line holds at most 1023 characters; a cut URI would name a wrong
// target, so such an ACK is refused.
static const int kMaxAckUri = 1012 - 3;
// The whole line for a message without a body; its 19 characters are 17 of text and CR LF, without
// the NUL.
static const char kContentLengthZero[] = "Content-Length: 0\r\n";
static const int kContentLengthZeroLength = 19;

namespace {

// The status line of a code: the table's, or "SIP/2.0 <code> " and CR LF.
struct StatusLine {
  // For an unlisted code the text points into the object's own array, so the object must be used
  // in place: a copy would still point into the first one.
  explicit StatusLine(int status) {
    const TKSIPStatusEntry* entry = ksip_status_entry(status);
    if (entry) {
      text = entry->line;
      length = entry->line_length;
    } else {
      // The space after the code is needed even with no reason phrase. Code 299 gives 8 + 3 + 1 +
      // 2 = 14 characters, and even the longest int fits in the array.
      length = snprintf(own, sizeof own, "SIP/2.0 %d \r\n", status);
      text = own;
    }
  }
  const char* text;
  int length;
  char own[32];
};

}  // namespace

// A buffer of capacity characters in out; the writer over it, or false.
static bool take_buffer(CKSIPWMessageFactory& factory, CKXPtr<char>& out, int64_t capacity) {
  // The size is summed in 64 bits; it is refused here before the cast could cut it.
  if (capacity >= 0x7FFFFFFF) return false;
  return !factory.AllocBuffer(out, static_cast<int>(capacity)).IsEmpty();
}

// The written text must be exactly the computed size; otherwise the buffer goes back.
static int finish(CKSIPTextWriter& w, CKXPtr<char>& out, int64_t size) {
  // Success means that the text has the computed length to the character. On a mismatch the caller
  // gets an empty pointer with the -1, never a partial text.
  w.Terminate();
  if (w.Overflowed() || w.Length() != size) {
    out.Release();
    return -1;
  }
  return static_cast<int>(size);
}

// The pointer is tested first, so callers can pass null. A response does not pass either, as it
// cannot be answered.
static bool usable_request(const CKSIPWMessage* request) {
  return request && request->IsParsed() && request->IsRequest();
}

// The line of a single-valued header that its record names: a repeat with the same
// value is accepted by the parser and copied once.
static bool is_recorded_line(const CKSIPWMessage* request, int id, const char* line) {
  // Compares addresses, not contents: a repeated line with the same text lies elsewhere and gives
  // false. The sizes count each of these headers once, so exactly one line may be copied.
  switch (id) {
    case KSIP_HDR_CALL_ID: return line == request->m_callId.start;
    case KSIP_HDR_TO: return line == request->m_to.start;
    case KSIP_HDR_FROM: return line == request->m_from.start;
    case KSIP_HDR_CSEQ: return line == request->m_cseq.start;
    default: return false;
  }
}

// What a response repeats of its request, in the request's order: every Via (the top
// one with received= when an address is given), the recorded From, To (with the local
// tag when one is given), Call-ID and CSeq, and as chosen Record-Route and Timestamp.
struct RepeatedLines {
  // With the defaults the Via lines are copied unchanged, To gets no tag, and Record-Route and
  // Timestamp are left out. Each builder sets only what it wants, and its size sum must say the
  // same.
  const char* received = nullptr;
  bool quoted = false;
  const char* to_tag = nullptr;
  int64_t tag_length = 0;
  bool record_route = false;
  bool timestamp = false;
};

// How much longer the top Via line gets with its received (and a filled rport): the
// sizes are exact, so the line is written once by a counting writer.
static int64_t top_via_growth(const CKSIPWMessage* request, const char* received, bool quoted) {
  // Gives only the difference, because the Via total already contains the line in its old form. A
  // line of 60 characters that is written with 78 adds 18.
  if (!received) return 0;
  for (CKHdrIterator it(request->MessageStart(), &request->Headers()); it.Found(); it.Next()) {
    if (it.GetId() != KSIP_HDR_VIA) continue;
    // A writer without a buffer, used just to count. It must get the same arguments as the call in
    // put_repeated_lines, or size and text would differ.
    CKSIPTextWriter counter;
    counter.PutViaWithReceived(it.GetStart(), it.GetLineLength(), received, quoted, request->RequestedRport());
    return counter.Length() - it.GetLineLength();
  }
  return 0;
}

// One walk through the header index, which gives the lines in the request's order. What it writes
// must match the sizes the callers have summed from the records and totals.
static void put_repeated_lines(CKSIPTextWriter& w, const CKSIPWMessage* request, const RepeatedLines& r) {
  bool first_via = true;
  for (CKHdrIterator it(request->MessageStart(), &request->Headers()); it.Found(); it.Next()) {
    const char* line = it.GetStart();
    int line_length = it.GetLineLength();
    switch (it.GetId()) {
      case KSIP_HDR_VIA:
        if (first_via && r.received)
          w.PutViaWithReceived(line, line_length, r.received, r.quoted, request->RequestedRport());
        else
          w.Put(line, line_length);
        // Cleared at the first Via whether or not it was changed, so received is added to the top
        // one only.
        first_via = false;
        break;
      case KSIP_HDR_CALL_ID:
      case KSIP_HDR_FROM:
      case KSIP_HDR_CSEQ:
        if (is_recorded_line(request, it.GetId(), line)) w.Put(line, line_length);
        break;
      case KSIP_HDR_TO:
        // A repeated To line is skipped, which also keeps the tag from being written twice.
        if (!is_recorded_line(request, KSIP_HDR_TO, line)) break;
        if (r.to_tag) {
          // The tag belongs directly after the value, in front of the line's end. "To: <sip:a@b>"
          // with the tag "x1" becomes "To: <sip:a@b>;tag=x1", 5 + 2 characters longer, as the
          // callers have counted.
          const char* value_end = it.GetValue() + it.GetValueLength();
          w.Put(line, value_end - line);
          w.Put(";tag=", 5);
          w.Put(r.to_tag, r.tag_length);
          // The rest of the line as it came, with its CR LF.
          w.Put(value_end, line + line_length - value_end);
        } else {
          w.Put(line, line_length);
        }
        break;
      case KSIP_HDR_RECORD_ROUTE:
        if (r.record_route) w.Put(line, line_length);
        break;
      case KSIP_HDR_TIMESTAMP:
        if (r.timestamp) w.Put(line, line_length);
        break;
      // Other headers describe the request alone and are not repeated.
      default: break;
    }
  }
}

// Sums the exact size first, then writes the status line, the repeated lines, the extra headers,
// the body's headers and the body. Returns the text's length, or -1 for an unusable request, a
// failed allocation or a size that does not match.
int CKSIPWMessageFactory::MakeResponse(CKXPtr<char>& out, const CKSIPWMessage* request, int status,
                                       const char* body, int body_length, const char* content_type,
                                       const CKHdrSet* headers, const char* to_tag, int flags) {
  if (!usable_request(request)) return -1;
  StatusLine status_line(status);
  // Record-Route is repeated for 2xx and for 180 to 189, the answers that can set up a dialog.
  // With status 100, 183 and 404, only 183 copies it, unless the flag forbids it.
  bool copy_record_route =
      !(flags & KSIP_RESPONSE_NO_RECORD_ROUTE) && ((status >= 200 && status <= 299) || (status >= 180 && status <= 189));
  // Needs body and type together. Without a body the content type is left out as well, unlike in
  // MakeRequest.
  bool with_body = body && body_length > 0 && content_type && *content_type;
  const char* address = request->m_sourceAddress;
  // An empty source address means there is nothing to report, and the top Via is then copied as it
  // is.
  bool received = !(flags & KSIP_RESPONSE_NO_RECEIVED) && address[0] != '\0';
  bool quoted = (flags & KSIP_RESPONSE_QUOTE_RECEIVED) != 0;
  // A To that already has a tag belongs to an existing dialog and must be returned unchanged, so
  // the given tag is used only when there is none.
  bool add_tag = !request->m_toValue.m_paramList.m_tag.IsSet() && to_tag && *to_tag;
  int64_t tag_length = add_tag ? static_cast<int64_t>(strlen(to_tag)) : 0;
  int64_t type_length = with_body ? static_cast<int64_t>(strlen(content_type)) : 0;
  char length_text[16];
  int length_digits = snprintf(length_text, sizeof length_text, "%d", with_body ? body_length : 0);

  // In the body's case 16 is "Content-Length: " and 12 the length of "Content-Type". A body of 150
  // characters needs 16 + 3 + 2 = 21 for its length line. The last 2 is the empty line. A change
  // to what is written below needs the same change here.
  int64_t size = status_line.length + request->m_viaTotal +
                 top_via_growth(request, received ? address : nullptr, quoted) +
                 (copy_record_route ? request->m_recordRouteTotal : 0) + request->m_from.line_length +
                 request->m_to.line_length + (add_tag ? 5 + tag_length : 0) + request->m_callId.line_length +
                 request->m_cseq.line_length + (with_body ? 16 + length_digits + 2 : kContentLengthZeroLength) +
                 (headers ? headers->TotalLength() : 0) +
                 (with_body ? CKSIPTextWriter::HeaderLength(12, static_cast<int>(type_length)) + body_length : 0) + 2;
  // Ten spare characters, as callers have always been given.
  if (!take_buffer(*this, out, size + 10)) return -1;
  // Every copy is bounded by the computed size: a request whose totals disagree with
  // its lines gives -1, never a write past the buffer.
  CKSIPTextWriter w(out.Get(), size + 1);
  w.Put(status_line.text, status_line.length);
  // Filled from the same conditions that the size was computed with; deciding anything anew here
  // could make the two disagree.
  RepeatedLines repeat;
  if (received) repeat.received = address;
  repeat.quoted = quoted;
  if (add_tag) repeat.to_tag = to_tag;
  repeat.tag_length = tag_length;
  repeat.record_route = copy_record_route;
  put_repeated_lines(w, request, repeat);
  if (headers) {
    // These lines have to add up to the set's TotalLength, so they are written in the same form:
    // table name or own name, value, CR LF.
    for (CKXPtr<CKHdrInfo> e(headers->First()); !e.IsEmpty(); e.Assign(e->m_next)) {
      if (e->m_id != 0) {
        const TKSIPHeaderDesc* desc = ksip_header_desc(e->m_id);
        w.PutHeader(desc->name, desc->name_length, e->m_value.Get(), e->m_valueLength);
      } else {
        w.PutHeader(e->m_name.Get(), e->m_nameLength, e->m_value.Get(), e->m_valueLength);
      }
    }
  }
  if (with_body) {
    const TKSIPHeaderDesc* type = ksip_header_desc(KSIP_HDR_CONTENT_TYPE);
    const TKSIPHeaderDesc* length = ksip_header_desc(KSIP_HDR_CONTENT_LENGTH);
    w.PutHeader(type->name, type->name_length, content_type, static_cast<int>(type_length));
    w.PutHeader(length->name, length->name_length, length_text, length_digits);
  } else {
    w.Put(kContentLengthZero, kContentLengthZeroLength);
  }
  w.Put("\r\n", 2);
  if (with_body) w.Put(body, body_length);
  // Compared with the exact size; the spare characters of the buffer do not count.
  return finish(w, out, size);
}

int CKSIPWMessageFactory::MakeResponseWithHeaders(CKXPtr<char>& out, const CKSIPWMessage* request, int status,
                                                  const TKSIPExtraHeader* headers, int count, const char* body,
                                                  int body_length, const char* content_type, const char* to_tag,
                                                  int flags) {
  if (!headers || count <= 0)
    return MakeResponse(out, request, status, body, body_length, content_type, nullptr, to_tag, flags);
  // Needed only during the call below, which copies the values into the response.
  CKHdrSet set(m_manager);
  if (FillHeaderSet(set, headers, count) != 0) return -1;
  return MakeResponse(out, request, status, body, body_length, content_type, &set, to_tag, flags);
}

// A response with one Contact and no body. The contact text is used as the header's value just as
// given. Flags are 0, so received and, for the fitting codes, Record-Route are written.
int CKSIPWMessageFactory::MakeResponseWithContact(CKXPtr<char>& out, const CKSIPWMessage* request, int status,
                                                  const char* contact, const char* to_tag) {
  if (!contact) return -1;
  // The record only points at the caller's text, which FillHeaderSet copies before this function
  // returns.
  TKSIPExtraHeader record = {KSIP_HDR_CONTACT, nullptr, 0, contact, static_cast<int32_t>(strlen(contact))};
  return MakeResponseWithHeaders(out, request, status, &record, 1, nullptr, 0, nullptr, to_tag, 0);
}

// The 100 answer. It takes no tag parameter, so To goes back as it came; it repeats the Timestamp
// lines and leaves Record-Route out.
int CKSIPWMessageFactory::MakeTrying(CKXPtr<char>& out, const CKSIPWMessage* request) {
  if (!usable_request(request)) return -1;
  StatusLine status_line(100);
  const char* address = request->m_sourceAddress;
  bool received = address[0] != '\0';
  // The Timestamp total is in the sum because repeat.timestamp is set below; the two belong
  // together.
  int64_t size = status_line.length + request->m_viaTotal +
                 top_via_growth(request, received ? address : nullptr, false) +
                 request->m_from.line_length + request->m_to.line_length + request->m_callId.line_length +
                 request->m_cseq.line_length + request->m_timestampTotal + kContentLengthZeroLength + 2;
  if (!take_buffer(*this, out, size + 1)) return -1;
  CKSIPTextWriter w(out.Get(), size + 1);
  w.Put(status_line.text, status_line.length);
  RepeatedLines repeat;
  if (received) repeat.received = address;
  repeat.timestamp = true;
  put_repeated_lines(w, request, repeat);
  w.Put(kContentLengthZero, kContentLengthZeroLength);
  w.Put("\r\n", 2);
  return finish(w, out, size);
}

int CKSIPWMessageFactory::MakeRefusal(CKXPtr<char>& out, const CKSIPWMessage* request, int status,
                                      const char* reason, const char* to_tag) {
  // A refused request has a parsed top Via whenever it can be answered at all; the
  // other lines it repeats are copied as they came, when it has them.
  if (!request || !request->IsRequest() || !request->m_via.IsSet() || !request->m_topVia.IsParsed() || !reason ||
      status < 300 || status > 699)
    return -1;
  int64_t reason_length = static_cast<int64_t>(strlen(reason));
  // A CR or LF in the reason would end the status line early and turn the rest into a header line.
  if (reason_length > 200 || memchr(reason, '\r', static_cast<size_t>(reason_length)) ||
      memchr(reason, '\n', static_cast<size_t>(reason_length)))
    return -1;
  char code[8];
  // The range check above guarantees three digits, which the size sum and the Put of 3 characters
  // rely on.
  snprintf(code, sizeof code, "%03d", status);
  const char* address = request->m_sourceAddress;
  bool received = address[0] != '\0';
  // Whether a tag is missing is known only if the To value was parsed, so an unparsed To is
  // repeated without adding one.
  bool add_tag = request->m_to.IsSet() && request->m_toValue.IsParsed() &&
                 !request->m_toValue.m_paramList.m_tag.IsSet() && to_tag && *to_tag;
  int64_t tag_length = add_tag ? static_cast<int64_t>(strlen(to_tag)) : 0;
  // The status line is written by hand here: 8 for "SIP/2.0 ", 3 for the code, 1 space, the reason
  // and CR LF. "Busy Here" gives 8 + 3 + 1 + 9 + 2 = 23. A header the request lacks must count 0,
  // as no line is copied for it.
  int64_t size = 8 + 3 + 1 + reason_length + 2 + request->m_viaTotal +
                 top_via_growth(request, received ? address : nullptr, false) + request->m_from.line_length +
                 request->m_to.line_length + (add_tag ? 5 + tag_length : 0) + request->m_callId.line_length +
                 request->m_cseq.line_length + kContentLengthZeroLength + 2;
  if (!take_buffer(*this, out, size + 1)) return -1;
  CKSIPTextWriter w(out.Get(), size + 1);
  w.Put("SIP/2.0 ", 8);
  w.Put(code, 3);
  w.Put(" ", 1);
  w.Put(reason, reason_length);
  w.Put("\r\n", 2);
  RepeatedLines repeat;
  if (received) repeat.received = address;
  if (add_tag) repeat.to_tag = to_tag;
  repeat.tag_length = tag_length;
  // Record-Route and Timestamp keep their default of false, so they appear neither in the size nor
  // in the text.
  put_repeated_lines(w, request, repeat);
  w.Put(kContentLengthZero, kContentLengthZeroLength);
  w.Put("\r\n", 2);
  return finish(w, out, size);
}

// Builds the ACK for a final answer from 300 to 699 to an INVITE. It belongs to the INVITE's own
// transaction, so nearly everything comes from the request; only To is taken from the response.
int CKSIPWMessageFactory::MakeAck(CKXPtr<char>& out, const CKSIPWMessage* response, const CKSIPWMessage* request) {
  if (!usable_request(request) || !response || !response->IsParsed() || response->IsRequest()) return -1;
  int status = response->GetStatusCode();
  // The ACK for a 2xx is a transaction of its own under RFC 3261 and is not built here.
  if (status < 300 || status > 699 || request->GetMethodId() != KSIP_METHOD_INVITE) return -1;
  const TKSpan& uri = request->m_requestUri;
  if (uri.len > kMaxAckUri) return -1;
  char cseq_text[16];
  int cseq_length = snprintf(cseq_text, sizeof cseq_text, "%u", request->m_cseqNumber);

  // Both iterators stand on the first line of their header and are not moved, so the size and the
  // writing below use the same line. Further lines of these headers are not copied.
  CKHdrIterator max_forwards(request->MessageStart(), &request->Headers(), KSIP_HDR_MAX_FORWARDS);
  CKHdrIterator user_agent(request->MessageStart(), &request->Headers(), KSIP_HDR_USER_AGENT);
  int64_t request_line = 4 + uri.len + 1 + 7 + 2;
  // The name has 4 characters and " ACK" another 4. For 42 the line is 4 + 2 + 6 + 2 = 14, the
  // same as the 6 + 2 + 6 written below.
  int64_t cseq_line = CKSIPTextWriter::HeaderLength(4, cseq_length + 4);
  // The Route total must equal the sum of the lines that the Route loop copies, or finish refuses
  // the text.
  int64_t size = request_line + request->m_via.line_length + request->m_from.line_length +
                 response->m_to.line_length + request->m_callId.line_length + cseq_line + request->m_routeTotal +
                 (max_forwards.Found() ? max_forwards.GetLineLength() : 0) +
                 (user_agent.Found() ? user_agent.GetLineLength() : 0) + kContentLengthZeroLength + 2;
  if (!take_buffer(*this, out, size + 1)) return -1;
  CKSIPTextWriter w(out.Get(), size + 1);
  w.Put("ACK ", 4);
  w.Put(uri.ptr, uri.len);
  w.Put(" SIP/2.0\r\n", 10);
  // Only the top Via, unchanged: its branch is what ties the ACK to the INVITE.
  w.Put(request->m_via.start, request->m_via.line_length);
  w.Put(request->m_from.start, request->m_from.line_length);
  // Taken from the response because the tag added by the answering side is found only there.
  w.Put(response->m_to.start, response->m_to.line_length);
  w.Put(request->m_callId.start, request->m_callId.line_length);
  // The number stays that of the INVITE; only the method changes.
  w.Put("CSeq: ", 6);
  w.Put(cseq_text, cseq_length);
  w.Put(" ACK\r\n", 6);
  // The Route lines go out in their old order, so the ACK takes the same path as the INVITE.
  for (CKHdrIterator it(request->MessageStart(), &request->Headers(), KSIP_HDR_ROUTE); it.Found(); it.Next())
    w.Put(it.GetStart(), it.GetLineLength());
  if (max_forwards.Found()) w.Put(max_forwards.GetStart(), max_forwards.GetLineLength());
  if (user_agent.Found()) w.Put(user_agent.GetStart(), user_agent.GetLineLength());
  w.Put(kContentLengthZero, kContentLengthZeroLength);
  w.Put("\r\n", 2);
  return finish(w, out, size);
}

// The builder's text copied to the C heap for callers outside the stack's buffers.
static int copy_out(char** out, int result, const CKXPtr<char>& text) {
  // An error is passed through, and the caller's pointer is then left as it was. On success the
  // caller owns the copy and must release it with free.
  if (result <= 0) return result;
  if (text.IsEmpty()) return -1;
  // One more than the length for the NUL, which the returned length does not count.
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(result) + 1));
  if (!copy) return -1;
  memcpy(copy, text.Get(), static_cast<size_t>(result));
  copy[result] = '\0';
  *out = copy;
  return result;
}

int CKSIPWMessageFactory::MakeResponseCopy(char** out, const CKSIPWMessage* request, int status,
                                           const TKSIPExtraHeader* headers, int count, const char* body,
                                           int body_length, const char* content_type, const char* to_tag,
                                           int flags) {
  if (!out || !request) return -1;
  // Holds the built text only until copy_out has duplicated it; the caller's copy does not depend
  // on it.
  CKXPtr<char> text;
  int result =
      MakeResponseWithHeaders(text, request, status, headers, count, body, body_length, content_type, to_tag, flags);
  return copy_out(out, result, text);
}

int CKSIPWMessageFactory::MakeResponseWithContactCopy(char** out, const CKSIPWMessage* request, int status,
                                                      const char* contact, const char* to_tag) {
  // The contact is not tested here, because MakeResponseWithContact refuses a null one and its -1
  // comes back through copy_out.
  if (!out || !request) return -1;
  CKXPtr<char> text;
  int result = MakeResponseWithContact(text, request, status, contact, to_tag);
  return copy_out(out, result, text);
}

int CKSIPWMessageFactory::MakeTryingCopy(char** out, const CKSIPWMessage* request) {
  if (!out || !request) return -1;
  CKXPtr<char> text;
  int result = MakeTrying(text, request);
  return copy_out(out, result, text);
}

// The response comes before the request, as in MakeAck. Both have the same type, so the compiler
// would not notice a swap; MakeAck would answer it with -1.
int CKSIPWMessageFactory::MakeAckCopy(char** out, const CKSIPWMessage* response, const CKSIPWMessage* request) {
  if (!out || !response || !request) return -1;
  CKXPtr<char> text;
  int result = MakeAck(text, response, request);
  return copy_out(out, result, text);
}
