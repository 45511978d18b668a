// The request builders of the message factory. A request is written once into a buffer
// of exactly its size and the message is filled while writing (start line, records,
// totals, header index, value objects), so no parse pass follows.
#include <stdio.h>
#include <string.h>

#include <new>

#include "CKHdrIterator.h"
#include "CKSIPTextWriter.h"
#include "CKSIPWMessageFactory.h"
#include "ksip_header.h"
#include "ksip_method.h"

// The request line holds at most 1023 characters; a longer URI would have to be cut,
// and a cut URI names a wrong target, so such a request is refused.
static const int kMaxRequestUri = 1012;
// A header descriptor keeps 16-bit offsets from the message start and an 8-bit value
// offset: header lines beyond these could not be indexed.
static const int kMaxHeaderEnd = 65535;
// The value offset is the name's length plus 2 for ": ", so a name may have at most 253
// characters.
static const int kMaxValueOffset = 255;

namespace {

// Writes header lines into the message's text and index.
class RequestWriter {
 public:
  // The writer must begin at the message's first character, because Line takes the writer's length
  // as the offset it stores in the index.
  RequestWriter(CKSIPWMessage* message, CKSIPTextWriter& out) : m_message(message), m_out(out) {}

  // One "<name>: <value><more>" line, indexed; the record of where it lies.
  TKSIPHdrRecord Line(int id, const char* name, int name_length, const char* value, int value_length,
                      const char* more = nullptr, int more_length = 0) {
    TKSIPHdrRecord record;
    // Cursor and length are taken before the first Put moves them; both describe the beginning of
    // this line, one as a pointer and one as an offset.
    char* start = m_out.Cursor();
    int offset = static_cast<int>(m_out.Length());
    m_out.Put(name, name_length);
    m_out.Put(": ", 2);
    m_out.Put(value, value_length);
    // The value may come in two pieces that are joined without a separator. CSeq uses this for the
    // number with its space and then the method.
    m_out.Put(more, more_length);
    m_out.Put("\r\n", 2);
    value_length += more_length;
    int line_length = static_cast<int>(CKSIPTextWriter::HeaderLength(name_length, value_length));
    record.start = start;
    record.line_length = line_length;
    record.value = start + name_length + 2;
    record.value_length = value_length;
    // A failed index append (no memory) only leaves the header out of the index.
    m_message->m_headers.Add(id, offset, line_length, name_length, name_length + 2, value_length);
    // Counted even when the index append failed, so the count tells how many lines were written,
    // not how many can be found through the index.
    ++m_message->m_headerCount;
    return record;
  }
  TKSIPHdrRecord Table(int id, const char* value, int value_length, const char* more = nullptr,
                       int more_length = 0) {
    // The descriptor is used without a check, so the id must be one the header table knows.
    // Headers with id 0 carry their own name and go through Line directly.
    const TKSIPHeaderDesc* desc = ksip_header_desc(id);
    return Line(id, desc->name, desc->name_length, value, value_length, more, more_length);
  }

 private:
  CKSIPWMessage* m_message;
  CKSIPTextWriter& m_out;
};

}  // namespace

// Keeps the message's records and totals in step with the extra lines. The totals matter later:
// the response and ACK builders add them up to get exact buffer sizes, so a line left out here
// would make those builders fail.
void CKSIPWMessageFactory::NoteExtraHeader(CKSIPWMessage* m, int id, const TKSIPHdrRecord& record) {
  // Sixteen bits are enough because MakeRequest refuses a header part that ends beyond 65535, and
  // no single line or sum of lines can be longer than that.
  uint16_t line = static_cast<uint16_t>(record.line_length);
  switch (id) {
    // Only the total grows. The record of the top Via was set by MakeRequest before the extra
    // headers, and these Vias lie below it.
    case KSIP_HDR_VIA: m->m_viaTotal = static_cast<uint16_t>(m->m_viaTotal + line); break;
    case KSIP_HDR_CONTACT:
      if (!m->m_contact.IsSet()) m->m_contact = record;
      break;
    case KSIP_HDR_EXPIRES: m->m_expires = record; break;  // the last one of the set
    case KSIP_HDR_MAX_FORWARDS:
      if (!m->m_maxForwards.IsSet()) m->m_maxForwards = record;
      break;
    case KSIP_HDR_RECORD_ROUTE: m->m_recordRouteTotal = static_cast<uint16_t>(m->m_recordRouteTotal + line); break;
    // The record names the first Route, while the total covers all of them, since MakeAck copies
    // each Route line.
    case KSIP_HDR_ROUTE:
      if (!m->m_route.IsSet()) m->m_route = record;
      m->m_routeTotal = static_cast<uint16_t>(m->m_routeTotal + line);
      break;
    case KSIP_HDR_TIMESTAMP:
      if (!m->m_timestamp.IsSet()) m->m_timestamp = record;
      m->m_timestampTotal = static_cast<uint16_t>(m->m_timestampTotal + line);
      break;
    // Other headers need no record here; Line has already put them in the index.
    default: break;
  }
}

// The fixed part of the line, worked out for an empty value, plus the value. A From value of 20
// characters gives 4 + 2 + 2 + 20 = 28.
static int table_line(int id, int64_t value_length) {
  return static_cast<int>(CKSIPTextWriter::HeaderLength(ksip_header_desc(id)->name_length, 0) + value_length);
}

// Works in three stages: check the arguments and compute the exact size, allocate, then clear the
// message and write. Refusals in the first two stages leave the message as it was. Returns the
// length of the whole text, or -1.
int CKSIPWMessageFactory::MakeRequest(CKSIPWMessage* message, int method_id, const CKSIPWURI* uri,
                                      const char* call_id, uint32_t cseq, const CKSIPWEndPoint* from,
                                      const CKSIPWEndPoint* to, const CKSIPWVia* via, const char* content_type,
                                      const char* body, int body_length, const CKHdrSet* headers,
                                      const char* method_text) {
  if (!message || !uri || !call_id || !from || !to || !via) return -1;
  if (!uri->IsParsed() || !from->IsParsed() || !to->IsParsed() || !via->IsParsed()) return -1;
  // The message's own value objects are emptied before they could be copied.
  if (uri == &message->m_uri || from == &message->m_fromValue || from == &message->m_toValue ||
      to == &message->m_fromValue || to == &message->m_toValue || via == &message->m_topVia)
    return -1;
  // Id 0 stands for a method outside the table, whose name must then come in method_text. For
  // other ids method_text is ignored.
  const char* method = method_id != 0 ? ksip_method_name(method_id) : method_text;
  if (!method) return -1;
  int64_t method_length = static_cast<int64_t>(strlen(method));
  // Method and URI share 1012 characters; two spaces, "SIP/2.0" and CR LF add 11, which makes
  // 1023. With INVITE the URI may have 1006.
  if (uri->GetLength() > kMaxRequestUri - method_length) return -1;

  // The largest number has ten digits, which leaves room for the space that later replaces the
  // NUL.
  char cseq_text[16];
  int cseq_length = snprintf(cseq_text, sizeof cseq_text, "%u", cseq);
  bool has_type = content_type && *content_type;
  // A body is sent only together with a content type. Without one it is dropped and Content-Length
  // says 0, whereas a content type without a body is still written.
  bool with_body = body && body_length > 0 && has_type;
  char length_text[16];
  int length_digits = snprintf(length_text, sizeof length_text, "%d", with_body ? body_length : 0);
  int64_t type_length = has_type ? static_cast<int64_t>(strlen(content_type)) : 0;
  int64_t call_id_length = static_cast<int64_t>(strlen(call_id));

  // Method, space, URI, space, "SIP/2.0" and CR LF. INVITE with a URI of 20 characters gives 6 + 1
  // + 20 + 1 + 7 + 2 = 37.
  int64_t request_line = method_length + 1 + uri->GetLength() + 1 + 7 + 2;
  // Each term stands for one line written further down. A header added there needs its term here,
  // or the size check at the end refuses the message. The empty line is not part of this sum.
  int64_t header_end = request_line + table_line(KSIP_HDR_FROM, from->GetLength()) +
                       table_line(KSIP_HDR_TO, to->GetLength()) + table_line(KSIP_HDR_CALL_ID, call_id_length) +
                       table_line(KSIP_HDR_CSEQ, cseq_length + 1 + method_length) +
                       table_line(KSIP_HDR_CONTENT_LENGTH, length_digits) +
                       (has_type ? table_line(KSIP_HDR_CONTENT_TYPE, type_length) : 0) +
                       table_line(KSIP_HDR_VIA, via->GetLength()) + (headers ? headers->TotalLength() : 0);
  // Only headers given by name are tested, as their names come from the caller. This must happen
  // before the message is cleared, so that a refusal costs nothing.
  if (headers) {
    for (CKXPtr<CKHdrInfo> e(headers->First()); !e.IsEmpty(); e.Assign(e->m_next))
      if (e->m_id == 0 && e->m_nameLength + 2 > kMaxValueOffset) return -1;
  }
  // The last header line ends at this offset, so one test covers the offsets of all lines. The
  // body lies behind it and is not limited by it.
  if (header_end > kMaxHeaderEnd) return -1;
  // The 2 is the empty line between headers and body. The next test keeps the size plus its NUL
  // within an int.
  int64_t size = header_end + 2 + (with_body ? body_length : 0);
  if (size >= 0x7FFFFFFF) return -1;

  CKXPtr<char> buffer;
  if (AllocBuffer(buffer, static_cast<int>(size) + 1).IsEmpty()) return -1;

  CKSIPWMessage* m = message;
  // The inputs may lie in the message's own text: keep it until they are copied.
  CKXPtr<char> previous(m->m_buffer);
  // The point of no return: the old contents are gone from here on, and only the final size check
  // can still fail.
  m->Clear();  // the value objects are reset as they take over the given ones
  char* text = buffer.Get();
  // The message holds the buffer from now on. The spans, records and value objects set below point
  // into this text and depend on it.
  m->m_buffer.Assign(buffer);
  m->m_text = text;
  m->m_length = static_cast<int32_t>(size);
  m->m_cursor = text;
  m->m_msgStart = text;
  m->m_request = 1;
  m->m_methodId = method_id;
  m->m_statusCode = 0;
  m->m_versionMajor = 2;
  m->m_versionMinor = 0;
  m->m_cseqNumber = cseq;
  m->m_cseqMethod = method_id;

  // The extra character is for the NUL, which does not count in the message's length.
  CKSIPTextWriter out(text, size + 1);
  // Shares the one writer, so the header lines continue where the request line ends.
  RequestWriter lines(m, out);

  out.Put(method, method_length);
  out.PutChar(' ');
  // Noted before the URI is written, because both the span and the value object need the place of
  // the copy.
  char* uri_text = out.Cursor();
  out.Put(uri->GetText(), uri->GetLength());
  out.Put(" SIP/2.0\r\n", 10);
  m->m_method = TKSpan(text, static_cast<int32_t>(method_length));
  m->m_requestUri = TKSpan(uri_text, uri->GetLength());
  // The given URI is already parsed and its text has just been copied here, so the value is taken
  // over onto the copy and not parsed again. From, To and Via are handled the same way.
  m->m_uri.CopyInto(uri_text, *uri);
  // The block begins after the request line's CR LF. Its length is taken before the empty line is
  // written and so leaves that line out.
  m->m_headerBlock = out.Cursor();

  // The line has to be written first: its record tells the next statement where the value lies in
  // the new text.
  m->m_from = lines.Table(KSIP_HDR_FROM, from->GetText(), from->GetLength());
  m->m_fromValue.CopyInto(m->m_from.value, *from);
  m->m_to = lines.Table(KSIP_HDR_TO, to->GetText(), to->GetLength());
  m->m_toValue.CopyInto(m->m_to.value, *to);
  m->m_callId = lines.Table(KSIP_HDR_CALL_ID, call_id, static_cast<int>(call_id_length));

  // The space replaces the NUL, so from here the text is valid only with its length. For 42 and
  // INVITE the pieces are "42 " and "INVITE".
  cseq_text[cseq_length] = ' ';
  m->m_cseq = lines.Table(KSIP_HDR_CSEQ, cseq_text, cseq_length + 1, method, static_cast<int>(method_length));

  m->m_contentLength = lines.Table(KSIP_HDR_CONTENT_LENGTH, length_text, length_digits);
  if (has_type) m->m_contentType = lines.Table(KSIP_HDR_CONTENT_TYPE, content_type, static_cast<int>(type_length));

  // Written before the extra headers so that it is the top Via; Vias among the extra headers end
  // up beneath it.
  m->m_via = lines.Table(KSIP_HDR_VIA, via->GetText(), via->GetLength());
  // Assigned here, then increased by NoteExtraHeader for each further Via. The sum must equal all
  // Via lines, as responses are sized with it.
  m->m_viaTotal = static_cast<uint16_t>(m->m_via.line_length);
  m->m_topVia.CopyInto(m->m_via.value, *via);

  if (headers) {
    for (CKXPtr<CKHdrInfo> e(headers->First()); !e.IsEmpty(); e.Assign(e->m_next)) {
      // A header with an id is written under the table's name, one with id 0 under the name stored
      // in the set.
      TKSIPHdrRecord record =
          e->m_id != 0 ? lines.Table(e->m_id, e->m_value.Get(), e->m_valueLength)
                       : lines.Line(0, e->m_name.Get(), e->m_nameLength, e->m_value.Get(), e->m_valueLength);
      NoteExtraHeader(m, e->m_id, record);
    }
  }
  // Must be taken before the empty line is put, or the block would include it.
  m->m_headerBlockLength = static_cast<int32_t>(out.Cursor() - m->m_headerBlock);
  out.Put("\r\n", 2);
  if (with_body) {
    m->m_body = out.Cursor();
    m->m_bodyLength = body_length;
    out.Put(body, body_length);
  }
  out.Terminate();
  if (out.Overflowed() || out.Length() != size) {
    // The sizes above and the lines written disagree: never hand out such a text.
    m->Reset();
    return -1;
  }
  // The state is set last, after the size check, so the message counts as parsed only when its
  // text is complete.
  m->m_msgLength = static_cast<int32_t>(size);
  m->m_error = 0;
  m->m_state = KSIP_STATE_PARSED;
  return static_cast<int>(size);
}

// Stops at the first header the set does not take and gives -1. The set may then hold some of the
// headers, and both callers drop it.
int CKSIPWMessageFactory::FillHeaderSet(CKHdrSet& set, const TKSIPExtraHeader* headers, int count) {
  for (int i = 0; i < count; ++i) {
    const TKSIPExtraHeader& h = headers[i];
    // Built from pointer and length, because the value may be a piece of a longer text without a
    // NUL, as it is when ReissueRequest fills the array.
    CKSString value(h.value, h.value_length);
    int r = h.id != 0 ? set.AddHeader(h.id, value, true)
                      : set.AddHeaderByName(CKSString(h.name, h.name_length), value, true);
    if (r != 0) return -1;
  }
  return 0;
}

int CKSIPWMessageFactory::MakeRequestWithHeaders(CKSIPWMessage* message, int method_id, const CKSIPWURI* uri,
                                                 const char* call_id, uint32_t cseq, const CKSIPWEndPoint* from,
                                                 const CKSIPWEndPoint* to, const CKSIPWVia* via,
                                                 const char* content_type, const char* body, int body_length,
                                                 const TKSIPExtraHeader* headers, int count,
                                                 const char* method_text) {
  // Without extra headers no set is built, and MakeRequest gets a null one.
  if (!headers || count <= 0)
    return MakeRequest(message, method_id, uri, call_id, cseq, from, to, via, content_type, body, body_length,
                       nullptr, method_text);
  // The set lives until MakeRequest returns, which is long enough: by then its values are copied
  // into the message's text.
  CKHdrSet set(m_manager);
  if (FillHeaderSet(set, headers, count) != 0) return -1;
  return MakeRequest(message, method_id, uri, call_id, cseq, from, to, via, content_type, body, body_length, &set,
                     method_text);
}

// A writable copy of a caller's text for the in-place parsers.
static char* writable_copy(CKSString& keep, const char* text, int& length) {
  // The parsed value refers to this copy, so keep has to live at least as long as the value.
  keep = text;
  length = keep.GetLength();
  return keep.GetBuffer(length);
}

// Parses the four texts into local values and passes them on. The message is not touched until all
// four have parsed, so a bad text gives -1 and leaves it unchanged.
int CKSIPWMessageFactory::MakeRequestFromText(CKSIPWMessage* message, int method_id, const char* uri,
                                              const char* call_id, uint32_t cseq, const char* from,
                                              const char* to, const char* via, const char* content_type,
                                              const char* body, int body_length, const TKSIPExtraHeader* headers,
                                              int count, const char* method_text) {
  if (!message || !uri || !call_id || !from || !to || !via) return -1;
  // Declared before the values that are parsed in them, so they are destroyed after those values.
  CKSString uri_copy, from_copy, to_copy, via_copy;
  int n;
  CKSIPWURI uri_value;
  char* p = writable_copy(uri_copy, uri, n);
  if (uri_value.Parse(p, n) != KSIP_STATE_PARSED) return -1;
  CKSIPWEndPoint from_value;
  p = writable_copy(from_copy, from, n);
  if (from_value.Parse(p, n) != KSIP_STATE_PARSED) return -1;
  CKSIPWEndPoint to_value;
  p = writable_copy(to_copy, to, n);
  if (to_value.Parse(p, n) != KSIP_STATE_PARSED) return -1;
  CKSIPWVia via_value;
  p = writable_copy(via_copy, via, n);
  if (via_value.Parse(p, n) != KSIP_STATE_PARSED) return -1;
  return MakeRequestWithHeaders(message, method_id, &uri_value, call_id, cseq, &from_value, &to_value, &via_value,
                                content_type, body, body_length, headers, count, method_text);
}

// Builds the request again with a new top Via. Call-ID, CSeq number, From, To and body are kept,
// and the request's own Vias travel as extra headers beneath the new one. The output must be
// another message, since it is cleared while the request is still being read.
int CKSIPWMessageFactory::ReissueRequest(CKSIPWMessage* out, const CKSIPWMessage* request, const CKSIPWVia* via) {
  if (!out || !request || !via || out == request) return -1;
  if (!request->IsRequest() || !request->IsParsed() || !via->IsParsed()) return -1;
  // The message keeps these as pointer and length inside its text, but the builder measures C
  // strings, so terminated copies are needed.
  CKSString call_id(request->m_callId.value, request->m_callId.value_length);
  CKSString content_type(request->m_contentType.value, request->m_contentType.value_length);
  CKSString method(request->m_method.ptr, request->m_method.len);
  CKSString uri_copy(request->m_requestUri.ptr, request->m_requestUri.len);
  int uri_length = uri_copy.GetLength();
  CKSIPWURI uri;
  if (uri.Parse(uri_copy.GetBuffer(uri_length), uri_length) != KSIP_STATE_PARSED) return -1;

  int count = 0;
  // Sized for all headers, which is an upper bound because the loop skips some.
  TKSIPExtraHeader* records = request->m_headerCount > 0
                                  ? new (std::nothrow) TKSIPExtraHeader[static_cast<size_t>(request->m_headerCount)]
                                  : nullptr;
  if (request->m_headerCount > 0 && !records) return -1;
  // Stops at the end of the index or when the array is full, whichever comes first; the count and
  // the index are kept separately.
  for (CKHdrIterator it(request->MessageStart(), &request->Headers()); it.Found() && count < request->m_headerCount;
       it.Next()) {
    int id = it.GetId();
    // MakeRequest writes these lines itself, so passing them on would put them in the message
    // twice.
    if (id == KSIP_HDR_CALL_ID || id == KSIP_HDR_CONTENT_LENGTH || id == KSIP_HDR_CONTENT_TYPE ||
        id == KSIP_HDR_TO || id == KSIP_HDR_FROM || id == KSIP_HDR_CSEQ)
      continue;
    // Name and value point into the request's text and are not copied here, so the request must
    // stay unchanged until the builder returns.
    TKSIPExtraHeader& r = records[count++];
    r.id = id;
    // Only a header without an id needs its name. The others are written under the table's name,
    // whatever form they had in the request.
    TKSpan name = id == 0 ? it.GetName() : TKSpan();
    r.name = name.ptr;
    r.name_length = name.len;
    r.value = it.GetValue();
    r.value_length = it.GetValueLength();
  }
  // When no extra header is left the count is 0 and the call takes the path without a set. The
  // method text matters only if the method id is 0.
  int result = MakeRequestWithHeaders(out, request->GetMethodId(), &uri, call_id.GetString(), request->m_cseqNumber,
                                      &request->m_fromValue, &request->m_toValue, via, content_type.GetString(),
                                      request->m_body, request->m_bodyLength, records, count, method.GetString());
  // Freed only after the call, which reads the array. There is no return between the allocation
  // check and this line.
  delete[] records;
  return result;
}
