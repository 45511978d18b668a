/*
 * Checks a SIP text against libosip2 and sofia-sip, and turns a parsed message into lines of text
 * that a test can compare. Three adapters, one per parser, fill a map under the same five keys,
 * and OutsideParsersAgree walks our map and looks each key up in theirs. Describe writes spans as
 * offsets from the message start instead of pointers, so parses of equal text in different buffers
 * give equal lines.
 */
#include "ksip_build_helpers.h"

#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su.h>

#include <string.h>

#include <map>

namespace ksip_test {

namespace {

typedef std::map<std::string, std::string> Fields;

// The C libraries leave a value that is not there null, which std::string cannot be built from.
// Absent and empty therefore compare as equal.
std::string str(const char* s) { return s ? s : ""; }
std::string span(const TKSpan& s) { return s.ptr ? std::string(s.ptr, static_cast<size_t>(s.len)) : ""; }

bool ours(const std::string& bytes, Fields& f) {
  // The parse needs a writable buffer and leaves spans pointing into it, so this copy has to live
  // as long as m. The map receives copies of the bytes.
  std::string text = bytes;
  CKSIPWMessage m;
  if (m.Parse(&text[0], static_cast<int>(text.size())) != KSIP_STATE_PARSED) return false;
  f["call-id"] = span(m.m_callId.Value());
  f["cseq"] = std::to_string(m.m_cseqNumber);
  f["branch"] = span(m.m_topVia.m_paramList.m_branch);
  f["from.tag"] = span(m.m_fromValue.m_paramList.m_tag);
  f["to.tag"] = span(m.m_toValue.m_paramList.m_tag);
  return true;
}

bool osip(const std::string& bytes, Fields& f) {
  osip_message_t* sip = nullptr;
  if (osip_message_init(&sip) != 0) return false;
  if (osip_message_parse(sip, bytes.data(), bytes.size()) != 0) {
    osip_message_free(sip);
    return false;
  }
  char* call_id = nullptr;
  // libosip2 keeps the Call-ID in parts; this call joins them into a string it allocates, which
  // goes back through osip_free.
  if (sip->call_id && osip_call_id_to_str(sip->call_id, &call_id) == 0) {
    f["call-id"] = str(call_id);
    osip_free(call_id);
  }
  // The number is text here, but ours goes through std::to_string, so a built "CSeq: 007" would
  // read "007" against our "7" and be reported as a difference.
  f["cseq"] = sip->cseq ? str(sip->cseq->number) : "";
  osip_via_t* via = nullptr;
  if (osip_message_get_via(sip, 0, &via) >= 0 && via) {
    osip_generic_param_t* branch = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
    f["branch"] = branch ? str(branch->gvalue) : "";
  }
  osip_generic_param_t* tag = nullptr;
  if (sip->from) osip_from_param_get_byname(sip->from, const_cast<char*>("tag"), &tag);
  f["from.tag"] = tag ? str(tag->gvalue) : "";
  // Cleared so that a message without a To cannot report the From tag still held in the variable.
  tag = nullptr;
  if (sip->to) osip_to_param_get_byname(sip->to, const_cast<char*>("tag"), &tag);
  f["to.tag"] = tag ? str(tag->gvalue) : "";
  osip_message_free(sip);
  return true;
}

bool sofia(const std::string& bytes, Fields& f) {
  msg_t* msg = msg_make(sip_default_mclass(), 0, bytes.data(), static_cast<isize_t>(bytes.size()));
  sip_t* sip = msg ? sip_object(msg) : nullptr;
  // sofia-sip can return a message object for text it could not parse, so acceptance also needs
  // the error flag unset and a request or status line present.
  if (!sip || sip->sip_error || (!sip->sip_request && !sip->sip_status)) {
    if (msg) msg_destroy(msg);
    return false;
  }
  f["call-id"] = sip->sip_call_id ? str(sip->sip_call_id->i_id) : "";
  f["cseq"] = sip->sip_cseq ? std::to_string(sip->sip_cseq->cs_seq) : "";
  f["branch"] = sip->sip_via ? str(sip->sip_via->v_branch) : "";
  f["from.tag"] = sip->sip_from ? str(sip->sip_from->a_tag) : "";
  f["to.tag"] = sip->sip_to ? str(sip->sip_to->a_tag) : "";
  msg_destroy(msg);
  return true;
}

// Real differences: sofia-sip's request-line reader refuses extension methods whose
// names begin with the first letter of one of its known methods (P, S, M), and SERVICE
// is one of ours that it does not know.
const char* const kSofiaRefusedMethods[] = {"SERVICE"};

// The blank after the name is part of the match: "SERVICE sip:..." is let through on its first
// eight characters, while "SERVICES sip:..." is not.
bool sofia_refusal_allowed(const std::string& text) {
  for (const char* m : kSofiaRefusedMethods)
    if (text.compare(0, strlen(m) + 1, std::string(m) + " ") == 0) return true;
  return false;
}

}  // namespace

// A four-byte span that starts 12 bytes into the message gives "12+4", and a null one gives
// "absent". The pointer must lie in the buffer that m was parsed from, or the subtraction means
// nothing.
static std::string at(const CKSIPWMessage& m, const char* p, int n) {
  return p ? std::to_string(p - m.MessageStart()) + "+" + std::to_string(n) : "absent";
}
static std::string at(const CKSIPWMessage& m, const TKSpan& s) { return at(m, s.ptr, s.len); }
static std::string at(const CKSIPWMessage& m, const TKSIPHdrRecord& r) {
  return at(m, r.start, r.line_length) + "/" + at(m, r.value, r.value_length);
}

std::vector<std::string> Describe(const CKSIPWMessage& m, bool request_uri_object) {
  std::vector<std::string> d = {
      "length " + std::to_string(m.MessageLength()),
      "request " + std::to_string(m.IsRequest()) + " method " + std::to_string(m.GetMethodId()) + " " +
          at(m, m.m_method),
      "status " + std::to_string(m.GetStatusCode()) + " version " + std::to_string(m.m_versionMajor) + "." +
          std::to_string(m.m_versionMinor),
      "uri " + at(m, m.m_requestUri) + " reason " + at(m, m.m_reason),
      "block " + at(m, m.m_headerBlock, m.m_headerBlockLength) + " body " + at(m, m.m_body, m.m_bodyLength),
      "more " + std::to_string(m.m_moreData) + " count " + std::to_string(m.HeaderCount()),
      "totals " + std::to_string(m.m_viaTotal) + " " + std::to_string(m.m_recordRouteTotal) + " " +
          std::to_string(m.m_routeTotal) + " " + std::to_string(m.m_timestampTotal),
      "via " + at(m, m.m_via), "call-id " + at(m, m.m_callId),
      "cseq " + at(m, m.m_cseq) + " " + std::to_string(m.m_cseqNumber) + " " + std::to_string(m.m_cseqMethod),
      "content-length " + at(m, m.m_contentLength), "content-type " + at(m, m.m_contentType),
      "contact " + at(m, m.m_contact), "from " + at(m, m.m_from), "to " + at(m, m.m_to),
      "timestamp " + at(m, m.m_timestamp), "route " + at(m, m.m_route), "expires " + at(m, m.m_expires),
      "top via " + std::to_string(m.m_topVia.GetState()) + " " + at(m, m.m_topVia.m_host) + " " +
          at(m, m.m_topVia.m_paramList.m_branch) + " " + std::to_string(m.m_topVia.m_nextValue),
      "to object " + at(m, m.m_toValue.m_uriText) + " " + at(m, m.m_toValue.m_paramList.m_tag) + " " +
          at(m, m.m_toValue.m_uri.m_host),
      "from object " + at(m, m.m_fromValue.m_uriText) + " " + at(m, m.m_fromValue.m_paramList.m_tag) + " " +
          at(m, m.m_fromValue.m_display),
  };
  // The span of the request URI's text is described above in either case; the flag leaves out only
  // the parsed m_uri object.
  if (request_uri_object)
    d.push_back("request-uri object " + std::to_string(m.m_uri.GetState()) + " " + at(m, m.m_uri.m_host) + " " +
                at(m, m.m_uri.m_user) + " " + at(m, m.m_uri.m_params) + " " + std::to_string(m.m_uri.m_port));
  TKHdrCursor c;
  // First fills the cursor that Next then moves on, and both return 0 as long as they have found a
  // header.
  for (int r = m.Headers().First(c); r == 0; r = m.Headers().Next(c))
    d.push_back("index " + std::to_string(c.id) + " " + std::to_string(c.header_offset) + " " +
                std::to_string(c.line_length) + " " + std::to_string(c.name_length) + " " +
                std::to_string(c.value_offset) + " " + std::to_string(c.value_length));
  return d;
}

// Counts the line ends that have another line after them, so the start line's own line end stands
// for the first header. "A\r\nB\r\nC\r\n\r\n" gives 2: the ends of A and B count, and the end of C
// begins the empty line and stops the loop. A folded header counts once for each of its physical
// lines.
int HeaderLines(const std::string& text) {
  int lines = 0;
  for (size_t p = text.find("\r\n"); p != std::string::npos && p + 2 < text.size() && text.compare(p, 4, "\r\n\r\n");
       p = text.find("\r\n", p + 2))
    ++lines;
  return lines;
}

::testing::AssertionResult OutsideParsersAgree(const std::string& text) {
  static bool ready = [] {
    parser_init();
    su_init();
    return true;
  }();
  (void)ready;
  Fields mine;
  if (!ours(text, mine)) return ::testing::AssertionFailure() << "our parser refuses:\n" << text;
  struct {
    const char* name;
    bool (*parse)(const std::string&, Fields&);
  } outside[] = {{"libosip2", osip}, {"sofia-sip", sofia}};
  for (const auto& o : outside) {
    Fields theirs;
    if (!o.parse(text, theirs)) {
      // A permitted refusal skips the field comparison too, as there are no fields to compare.
      if (o.parse == sofia && sofia_refusal_allowed(text)) continue;
      return ::testing::AssertionFailure() << o.name << " refuses:\n" << text;
    }
    // Only our keys are walked. Indexing theirs creates an empty string for a key the adapter did
    // not set, such as the branch when libosip2 finds no Via, so that matches an empty value of
    // ours.
    for (const auto& field : mine)
      if (theirs[field.first] != field.second)
        return ::testing::AssertionFailure() << o.name << " reads " << field.first << " \"" << theirs[field.first]
                                             << "\", we read \"" << field.second << "\" in:\n"
                                             << text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ksip_test
