// Proxy-style forwarding of the message factory (RFC 3261 section 16.6): a received
// request written anew with a new top Via, an optional Record-Route, a decremented
// Max-Forwards, "received" on the former top Via and the first Route value dropped when
// it names this element; a response forwarded without its top Via value.
//
// A forwarded request is written in two passes of the same code: the first only counts
// (and finds a Max-Forwards refusal), so the out message is touched only once the text
// is known to fit a buffer of exactly its size and the header index.
#include <stdio.h>
#include <string.h>

#include "CKHdrIterator.h"
#include "CKSIPTextWriter.h"
#include "CKSIPWMessageFactory.h"
#include "ksip_header.h"
#include "util/ksip_shared.h"
#include "ksip_text.h"
#include "util/ksip_trace.h"

// A request line of more than 1023 characters is refused rather than cut.
static const int kMaxRequestLine = 1023;
// Bounds the start line plus all header lines. The message keeps its Via, Route, Record-Route and
// Timestamp totals in 16 bits, and as sums of header lines they cannot pass this limit either.
static const int kMaxHeaderEnd = 65535;
static const int kMaxValueOffset = 255;

namespace {

// One set of inputs serves both passes, so that they make the same choices and arrive at the same
// length. The pointers are borrowed and must stay valid until the second pass ends.
struct ForwardInput {
  int flags;
  const CKSIPWMessage* request;
  TKSpan uri;
  const CKSIPWVia* via;
  const char* record_route;
  int record_route_length;
  const TKSIPExtraHeader* headers;
  int count;
  const CKSIPWEndPoint* local;
  const char* const* omit;
  const char* address;
  int address_length;
  // Set when the request has a source address; without one its former top Via is copied unchanged.
  bool received;
  bool quoted;
};

// Writes the lines of one pass; with a message it also fills the index and records.
class ForwardWriter {
 public:
  // A null message makes this the counting pass: lines are measured and checked, but no record or
  // index entry is made.
  ForwardWriter(CKSIPTextWriter& out, CKSIPWMessage* message) : m_out(out), m_message(message) {}

  // Indexes the line written since start; the record of where it lies.
  TKSIPHdrRecord Index(int id, int64_t start, int name_length, int value_offset, int value_length) {
    TKSIPHdrRecord record;
    // The length is what the writer has gained since start, so the whole line, with its line end,
    // must be written before this call.
    int line_length = static_cast<int>(m_out.Length() - start);
    // Checked in the counting pass too, so an oversized name is refused before the out message is
    // touched. A name of 253 characters puts its value at offset 255 and passes; one of 254 gives
    // 256 and does not.
    if (name_length + 2 > kMaxValueOffset || value_offset > kMaxValueOffset) m_unindexable = true;
    if (!m_message) return record;
    char* text = m_message->GetText();
    // The record holds addresses in the new text, while the index entry below holds offsets from
    // its beginning.
    record.start = text + start;
    record.line_length = line_length;
    record.value = record.start + value_offset;
    record.value_length = value_length;
    m_message->m_headers.Add(id, static_cast<int>(start), line_length, name_length, value_offset, value_length);
    ++m_message->m_headerCount;
    return record;
  }
  TKSIPHdrRecord Table(int id, const char* value, int value_length) {
    const TKSIPHeaderDesc* desc = ksip_header_desc(id);
    return Named(id, desc->name, desc->name_length, value, value_length);
  }
  TKSIPHdrRecord Named(int id, const char* name, int name_length, const char* value, int value_length) {
    int64_t start = m_out.Length();
    m_out.PutHeader(name, name_length, value, value_length);
    return Index(id, start, name_length, name_length + 2, value_length);
  }

  CKSIPTextWriter& m_out;
  CKSIPWMessage* m_message;
  bool m_unindexable = false;
};

}  // namespace

// The header name of a line (up to its first colon) is one of the names to leave out.
static bool omitted_by_name(const char* line, int line_length, const char* const* omit) {
  if (!omit) return false;
  const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(line_length)));
  // The name is compared as the line spells it, ignoring case, and the lengths must agree: "Via"
  // in the list drops "VIA: x" but keeps "v: x". A line without a colon counts as a name in full.
  size_t name_length = static_cast<size_t>(colon ? colon - line : line_length);
  for (; *omit; ++omit)
    if (strlen(*omit) == name_length && ksip_strnicmp(line, *omit, static_cast<int>(name_length)) == 0) return true;
  return false;
}

// One pass over the request; 0, or -1 when Max-Forwards refuses.
static int forward_pass(CKSIPWMessageFactory& factory, const ForwardInput& in, ForwardWriter& lines) {
  CKSIPTextWriter& w = lines.m_out;
  CKSIPWMessage* m = lines.m_message;
  const CKSIPWMessage* request = in.request;

  // The method is copied as text rather than looked up by its id, so a method without a known id
  // is forwarded too.
  w.Put(request->m_method.ptr, request->m_method.len);
  w.PutChar(' ');
  int64_t uri_start = w.Length();
  w.Put(in.uri.ptr, in.uri.len);
  w.Put(" SIP/2.0\r\n", 10);
  if (m) {
    m->m_method = TKSpan(m->GetText(), request->m_method.len);
    m->m_requestUri = TKSpan(m->GetText() + uri_start, in.uri.len);
    m->m_headerBlock = m->GetText() + w.Length();
  }
  int64_t header_block = w.Length();

  // The new Record-Route and Via lines come before all copied ones, which makes in.via the top Via
  // of the result.
  if (in.record_route) {
    TKSIPHdrRecord rr = lines.Table(KSIP_HDR_RECORD_ROUTE, in.record_route, in.record_route_length);
    // A plain assignment is enough, as no other Record-Route line has been written yet; copied
    // ones are added to this total further down.
    if (m) m->m_recordRouteTotal = static_cast<uint16_t>(rr.line_length);
  }
  TKSIPHdrRecord via = lines.Table(KSIP_HDR_VIA, in.via->GetText(), in.via->GetLength());
  if (m) {
    m->m_via = via;
    m->m_viaTotal = static_cast<uint16_t>(via.line_length);
    m->m_topVia.CopyInto(via.value, *in.via);
  }

  bool first_via = true;
  bool first_route = true;
  // Lines are visited in the order of the request's index, so those that stay keep their order,
  // which matters for Via, Route and Record-Route.
  for (CKHdrIterator it(request->MessageStart(), &request->Headers()); it.Found(); it.Next()) {
    int id = it.GetId();
    const char* line = it.GetStart();
    int line_length = it.GetLineLength();
    const char* value = it.GetValue();
    int value_length = it.GetValueLength();
    int value_offset = static_cast<int>(value - line);
    int name_length = it.GetName().len;
    // A skipped line leaves no trace in either pass: it is neither measured nor indexed, and it
    // does not use up first_via or first_route. A Max-Forwards line left out by name is not
    // decremented and cannot refuse the request.
    if ((id == KSIP_HDR_CONTACT && (in.flags & KSIP_FORWARD_NO_CONTACT)) ||
        (id == KSIP_HDR_VIA && (in.flags & KSIP_FORWARD_NO_VIA)) || omitted_by_name(line, line_length, in.omit))
      continue;
    int64_t start = w.Length();
    switch (id) {
      case KSIP_HDR_VIA: {
        int grown = 0;
        if (first_via && in.received) {
          w.PutViaWithReceived(line, line_length, in.address, in.quoted, in.request->RequestedRport());
          // The line grows inside its value, so the same difference is added to the value length.
          // If a line of 60 characters is written as 82, grown is 22 and a value of 53 is indexed
          // as 75.
          grown = static_cast<int>(w.Length() - start - line_length);
        } else {
          w.Put(line, line_length);
        }
        first_via = false;
        TKSIPHdrRecord r = lines.Index(id, start, name_length, value_offset, value_length + grown);
        if (m) m->m_viaTotal = static_cast<uint16_t>(m->m_viaTotal + r.line_length);
        break;
      }
      case KSIP_HDR_MAX_FORWARDS: {
        char scratch[64];
        char* cursor = scratch;
        TKSpan new_line, new_value;
        // The new line goes to a scratch buffer in both passes, because the counting pass has no
        // text to write into. The counting pass meets a refusal first, while the out message is
        // still unchanged.
        if (factory.RewriteMaxForwards(TKSpan(const_cast<char*>(value), value_length), cursor,
                                       scratch + sizeof scratch, new_line, new_value) != 0) {
          if (!m) ksip_trace3("ksip: request cannot be forwarded because of Max-Forwards\n");
          return -1;
        }
        w.Put(scratch, cursor - scratch);
        const char* colon = static_cast<const char*>(memchr(new_line.ptr, ':', static_cast<size_t>(new_line.len)));
        // The spans point into scratch, which is gone after this block, so only their distances
        // from the line start are passed on; Index turns them into addresses in the message.
        TKSIPHdrRecord r = lines.Index(id, start, static_cast<int>(colon ? colon - new_line.ptr : 0),
                                       static_cast<int>(new_value.ptr - new_line.ptr), new_value.len);
        // Each Max-Forwards line is rewritten, but the record keeps the first.
        if (m && !m->m_maxForwards.IsSet()) m->m_maxForwards = r;
        break;
      }
      case KSIP_HDR_ROUTE: {
        TKSpan rest(const_cast<char*>(value), value_length);
        // Only the first Route line kept can lose a value. Later lines are copied whole even when
        // they begin with this element.
        if (first_route) rest = factory.ProcessRoute(rest, in.local);
        first_route = false;
        if (!rest.IsSet()) break;  // the only value named this element
        TKSIPHdrRecord r;
        // ProcessRoute returns a span within the same text, so an unmoved start means that nothing
        // was dropped and the line can be copied as it stands.
        if (rest.ptr == value) {
          w.Put(line, line_length);
          r = lines.Index(id, start, name_length, value_offset, value_length);
        } else {
          // The line is built again around what is left: "Route: <sip:a>, <sip:b>" becomes "Route:
          // <sip:b>" when the first value names this element. The name comes from the header
          // table, so a short name in the request is written in the table's form.
          const TKSIPHeaderDesc* desc = ksip_header_desc(KSIP_HDR_ROUTE);
          w.Put(desc->name, desc->name_length);
          w.Put(": ", 2);
          w.Put(rest.ptr, line + line_length - rest.ptr);  // the rest keeps its line end
          r = lines.Index(id, start, desc->name_length, desc->name_length + 2, rest.len);
        }
        if (m) {
          if (!m->m_route.IsSet()) m->m_route = r;
          m->m_routeTotal = static_cast<uint16_t>(m->m_routeTotal + r.line_length);
        }
        break;
      }
      default: {
        w.Put(line, line_length);
        TKSIPHdrRecord r = lines.Index(id, start, name_length, value_offset, value_length);
        if (!m) break;
        // A repeated header is treated by kind. Contact and Timestamp keep the first record,
        // Expires the last, and Timestamp and Record-Route also add up their line lengths.
        switch (id) {
          case KSIP_HDR_CALL_ID: m->m_callId = r; break;
          case KSIP_HDR_CONTENT_LENGTH: m->m_contentLength = r; break;
          case KSIP_HDR_CONTENT_TYPE: m->m_contentType = r; break;
          case KSIP_HDR_CONTACT:
            if (!m->m_contact.IsSet()) m->m_contact = r;
            break;
          case KSIP_HDR_TO:
            m->m_to = r;
            // r.value is an address in the new text, so this has to follow the Put above that
            // writes the line there.
            m->m_toValue.CopyInto(r.value, request->m_toValue);
            break;
          case KSIP_HDR_FROM:
            m->m_from = r;
            m->m_fromValue.CopyInto(r.value, request->m_fromValue);
            break;
          case KSIP_HDR_CSEQ: m->m_cseq = r; break;
          case KSIP_HDR_EXPIRES: m->m_expires = r; break;
          case KSIP_HDR_TIMESTAMP:
            if (!m->m_timestamp.IsSet()) m->m_timestamp = r;
            m->m_timestampTotal = static_cast<uint16_t>(m->m_timestampTotal + r.line_length);
            break;
          case KSIP_HDR_RECORD_ROUTE:
            m->m_recordRouteTotal = static_cast<uint16_t>(m->m_recordRouteTotal + r.line_length);
            break;
          default: break;
        }
        break;
      }
    }
  }

  // Added headers follow the copied ones, so where a first occurrence is recorded, one from the
  // request wins over one added here. An id of 0 means that the header brings its own name.
  for (int i = 0; i < in.count; ++i) {
    const TKSIPExtraHeader& h = in.headers[i];
    TKSIPHdrRecord r = h.id != 0 ? lines.Table(h.id, h.value, h.value_length)
                                 : lines.Named(0, h.name, h.name_length, h.value, h.value_length);
    if (m) CKSIPWMessageFactory::NoteExtraHeader(m, h.id, r);
  }
  // The block ends before the blank line. ForwardResponse relies on the same limit when it adds
  // headers at the end of a block.
  if (m) m->m_headerBlockLength = static_cast<int32_t>(w.Length() - header_block);
  // Tested before the blank line and body are written, since neither is indexed; a large body
  // therefore does not make a request unindexable.
  if (w.Length() > kMaxHeaderEnd) lines.m_unindexable = true;
  w.Put("\r\n", 2);
  if (request->m_bodyLength != 0) {
    if (m) {
      m->m_body = m->GetText() + w.Length();
      m->m_bodyLength = request->m_bodyLength;
    }
    w.Put(request->m_body, request->m_bodyLength);
  }
  return 0;
}

int CKSIPWMessageFactory::ForwardRequest(int flags, CKSIPWMessage* out, const CKSIPWMessage* request,
                                         const CKSIPWURI* uri, const CKSIPWVia* via, const char* record_route,
                                         const TKSIPExtraHeader* headers, int count, const CKSIPWEndPoint* local,
                                         const char* const* omit) {
  // The out message is reset before the text is written, so it can be neither the request being
  // read nor, in the next check, the holder of the Via to be written.
  if (!out || !request || !via || out == request) return -1;
  if (!request->IsRequest() || !request->IsParsed() || !via->IsParsed() || via == &out->m_topVia) return -1;
  if (uri && !uri->IsParsed()) return -1;
  if (count > 0 && !headers) return -1;
  ForwardInput in;
  in.flags = flags;
  in.request = request;
  // Without a new URI the request keeps its own. A local endpoint that is not parsed is treated
  // below as none, and then no Route value is dropped.
  in.uri = uri ? TKSpan(uri->GetText(), uri->GetLength()) : request->m_requestUri;
  in.via = via;
  in.record_route = record_route;
  in.record_route_length = record_route ? static_cast<int>(strlen(record_route)) : 0;
  in.headers = headers;
  in.count = count > 0 ? count : 0;
  in.local = local && local->IsParsed() ? local : nullptr;
  in.omit = omit;
  in.address = request->m_sourceAddress;
  in.address_length = static_cast<int>(strlen(in.address));
  in.received = in.address_length > 0;
  in.quoted = (flags & KSIP_FORWARD_QUOTE_RECEIVED) != 0;
  // The 11 characters are the space after the method and " SIP/2.0" with its line end. For
  // "INVITE" the URI may have 1006 characters: 6 + 1006 + 11 = 1023.
  if (static_cast<int64_t>(request->m_method.len) + in.uri.len + 11 > kMaxRequestLine) return -1;

  CKSIPTextWriter counter;
  ForwardWriter sizing(counter, nullptr);
  if (forward_pass(*this, in, sizing) != 0 || sizing.m_unindexable) return -1;
  int64_t size = counter.Length();
  // One more character is needed for the closing NUL, and size + 1 must still fit an int.
  if (size >= 0x7FFFFFFF) return -1;

  CKXPtr<char> buffer;
  // The buffer is obtained before Reset, so when none can be had the out message is left as it
  // was.
  if (AllocBuffer(buffer, static_cast<int>(size) + 1).IsEmpty()) return -1;
  CKSIPWMessage* m = out;
  m->Reset();
  m->m_buffer.Assign(buffer);
  // Text and start must be in place before the second pass, which derives every record address
  // from them.
  m->m_text = buffer.Get();
  m->m_length = static_cast<int32_t>(size);
  m->m_cursor = m->m_text;
  m->m_msgStart = m->m_text;
  m->m_request = 1;
  m->m_methodId = request->m_methodId;
  m->m_versionMajor = 2;
  m->m_versionMinor = 0;
  // The CSeq line is only copied and recorded by the pass, not parsed, so its number and method
  // are taken over from the request.
  m->m_cseqNumber = request->m_cseqNumber;
  m->m_cseqMethod = request->m_methodId;

  CKSIPTextWriter w(m->m_text, size + 1);
  ForwardWriter writing(w, m);
  int result = forward_pass(*this, in, writing);
  w.Terminate();
  // Both passes must agree to the character. RewriteMaxForwards is virtual, so an override that
  // answers differently the second time ends here, with the message reset instead of half filled.
  if (result != 0 || w.Overflowed() || w.Length() != size) {
    m->Reset();
    return -1;
  }
  m->m_msgLength = static_cast<int32_t>(size);
  m->m_error = 0;
  // The state is set last, once text, index and records are complete.
  m->m_state = KSIP_STATE_PARSED;
  return 0;
}

int CKSIPWMessageFactory::RewriteMaxForwards(const TKSpan& header_value, char*& out, char* out_end, TKSpan& line,
                                             TKSpan& value) {
  // A value that is no number counts as 0.
  const char* p = header_value.ptr;
  const char* end = p ? p + header_value.len : p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = p < end && *p == '-';
  if (p < end && (*p == '+' || *p == '-')) ++p;
  int64_t n = 0;
  // Digits stop counting once n reaches 0x7FFFFFFF, so n stays below 22 thousand million and a
  // digit string of any length cannot overflow the 64 bits.
  for (; p < end && *p >= '0' && *p <= '9'; ++p)
    if (n < 0x7FFFFFFF) n = n * 10 + (*p - '0');
  if (negative) n = -n;
  if (n - 1 < 1) return -1;
  const TKSIPHeaderDesc* desc = ksip_header_desc(KSIP_HDR_MAX_FORWARDS);
  char text[64];
  int length = snprintf(text, sizeof text, "%s: %lld\r\n", desc->name, static_cast<long long>(n - 1));
  if (length <= 0 || length > out_end - out) return -1;
  memcpy(out, text, static_cast<size_t>(length));
  // Neither span includes the line end, but out moves past it. "Max-Forwards: 69" with its line
  // end has 18 characters: the line span is 16 long and the value span 18 - 12 - 4 = 2.
  line = TKSpan(out, length - 2);
  value = TKSpan(out + desc->name_length + 2, length - desc->name_length - 4);
  out += length;
  return 0;
}

int CKSIPWMessageFactory::MatchFirstRoute(const TKSpan& route_value, const CKSIPWEndPoint& local) {
  if (!route_value.ptr || route_value.len <= 0 || !local.IsParsed()) return 0;
  const char* comma = static_cast<const char*>(memchr(route_value.ptr, ',', static_cast<size_t>(route_value.len)));
  // The first value ends at the first comma, the same cut that ProcessRoute makes when it drops
  // the value.
  int length = static_cast<int>(comma ? comma - route_value.ptr : route_value.len);
  // Parsed in a copy: the URI parser rewrites the scheme in place, and the request's
  // text is not this operation's to change.
  CKSString copy(route_value.ptr, length);
  CKSIPWEndPoint first;
  if (first.Parse(copy.GetBuffer(length), length) != KSIP_STATE_PARSED) return 0;
  return first.m_uri.IsEqual(local.m_uri) && ksip_span_equal(first.m_display, local.m_display) ? 1 : 0;
}

// Line ends count as white space, so a value folded onto a new line after the comma is skipped to
// its first real character.
static bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

TKSpan CKSIPWMessageFactory::ProcessRoute(const TKSpan& route_value, const CKSIPWEndPoint* local) {
  if (!local || !MatchFirstRoute(route_value, *local)) return route_value;
  char* end = route_value.ptr + route_value.len;
  char* comma = static_cast<char*>(memchr(route_value.ptr, ',', static_cast<size_t>(route_value.len)));
  if (!comma) return TKSpan();
  char* rest = comma + 1;
  while (rest < end && is_white(*rest)) ++rest;
  // A comma with nothing but white space behind it leaves no value, so the caller drops the line
  // as if the matched value had stood alone.
  if (rest == end) return TKSpan();
  return TKSpan(rest, static_cast<int32_t>(end - rest));
}

int CKSIPWMessageFactory::ForwardResponse(CKXPtr<char>& out, const CKSIPWMessage* response, const char* via,
                                          const TKSIPExtraHeader* headers, int count) {
  // The topmost Via value is what gets removed, so a response without a Via cannot be forwarded.
  if (!response || response->IsRequest() || !response->IsParsed() || !response->m_via.IsSet()) return -1;
  if (count > 0 && !headers) return -1;
  const TKSIPHeaderDesc* via_desc = ksip_header_desc(KSIP_HDR_VIA);
  int via_length = via ? static_cast<int>(strlen(via)) : 0;
  int64_t added = 0;
  for (int i = 0; i < count; ++i) {
    int name_length = headers[i].id != 0 ? ksip_header_desc(headers[i].id)->name_length : headers[i].name_length;
    added += CKSIPTextWriter::HeaderLength(name_length, headers[i].value_length);
  }
  // The exact length is worked out before anything is written. A response of 500 characters that
  // loses 60, gains a Via line of 40 and one header of 30 needs 510, plus the NUL.
  int64_t size = static_cast<int64_t>(response->m_msgLength) - response->TopViaRemovedLength() +
                 (via ? CKSIPTextWriter::HeaderLength(via_desc->name_length, via_length) : 0) + added;
  if (size >= 0x7FFFFFFF) return -1;
  if (AllocBuffer(out, static_cast<int>(size) + 1).IsEmpty()) return -1;

  const char* text = response->m_msgStart;
  const char* first_via = response->m_via.start;
  const char* block_end = response->m_headerBlock + response->m_headerBlockLength;
  const char* message_end = text + response->m_msgLength;
  CKSIPTextWriter w(out.Get(), size + 1);
  // Everything ahead of the first Via line is copied unchanged, and a new Via line then takes the
  // place where that line began.
  w.Put(text, first_via - text);
  if (via) w.PutHeader(via_desc->name, via_desc->name_length, via, via_length);
  // The first Via line without its top value (nothing when it held one value); it
  // writes at most the line's own length.
  const char* in = first_via;
  // The copy below writes through a bare pointer that the writer cannot check, so room for the
  // line is confirmed beforehand.
  if (w.Room() < response->m_via.line_length) {
    out.Release();
    return -1;
  }
  char* cursor = w.Cursor();
  // Both pointers are passed by reference: cursor shows how much was written, which Advance
  // reports to the writer, and in shows where copying of the header block goes on.
  response->CopyViaWithoutTop(cursor, in);
  w.Advance(cursor - w.Cursor());
  w.Put(in, block_end - in);
  for (int i = 0; i < count; ++i) {
    const TKSIPExtraHeader& h = headers[i];
    if (h.id != 0) {
      const TKSIPHeaderDesc* desc = ksip_header_desc(h.id);
      w.PutHeader(desc->name, desc->name_length, h.value, h.value_length);
    } else {
      w.PutHeader(h.name, h.name_length, h.value, h.value_length);
    }
  }
  // The blank line and the body follow the added headers; in any other order those headers would
  // land in the body.
  w.Put(block_end, message_end - block_end);
  w.Terminate();
  // A length other than the computed one means that sizing and writing disagree, and the buffer is
  // released so that no partial text reaches the caller.
  if (w.Overflowed() || w.Length() != size) {
    out.Release();
    return -1;
  }
  return static_cast<int>(size);
}
