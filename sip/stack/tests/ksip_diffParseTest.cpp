// The parser against two outside SIP parsers on the same bytes: every message of the
// kept corpus must get the same accept or reject verdict from all three, and for
// accepted messages the same start line, top Via, tags, Call-ID, CSeq, Content-Length
// and body, except for the differences listed with their reasons.
#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "message/CKSIPWMessage.h"
#include "message/ksip_method.h"

namespace {

// What a parser tells about one message; "" for a field it does not have.
struct View {
  bool accepted = false;
  std::map<std::string, std::string> fields;
};

std::string str(const char* s) { return s ? s : ""; }
std::string span(const TKSpan& s) { return s.ptr ? std::string(s.ptr, static_cast<size_t>(s.len)) : ""; }
std::string host(std::string h) {  // IPv6 references compare without brackets
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return s;
}

View ours(const std::string& bytes) {
  View v;
  std::string text = bytes;
  CKSIPWMessage m;
  if (m.Parse(&text[0], static_cast<int>(text.size())) != KSIP_STATE_PARSED) return v;
  v.accepted = true;
  auto& f = v.fields;
  if (m.IsRequest()) {
    f["method"] = span(m.m_method);
    f["uri.scheme"] = span(m.m_uri.m_schemeText);
    f["uri.user"] = span(m.m_uri.m_user);
    f["uri.host"] = host(span(m.m_uri.m_host));
    f["uri.port"] = m.m_uri.m_port ? std::to_string(m.m_uri.m_port) : "";
  } else {
    f["status"] = std::to_string(m.GetStatusCode());
  }
  f["via.host"] = host(span(m.m_topVia.m_host));
  f["via.port"] = std::to_string(m.m_topVia.m_port);
  f["via.branch"] = span(m.m_topVia.m_paramList.m_branch);
  f["from.tag"] = span(m.m_fromValue.m_paramList.m_tag);
  f["to.tag"] = span(m.m_toValue.m_paramList.m_tag);
  f["call-id"] = span(m.m_callId.Value());
  f["cseq.number"] = std::to_string(m.m_cseqNumber);
  f["cseq.method"] = ksip_method_name(m.m_cseqMethod);
  if (m.m_cseqMethod == 0) {  // an extension method: its own text
    TKSpan cseq = m.m_cseq.Value();
    std::string value = span(cseq);
    f["cseq.method"] = value.substr(value.find_last_of(" \t\r\n") + 1);
  }
  f["content-length"] = m.m_contentLength.IsSet() ? std::to_string(m.m_bodyLength) : "";
  f["body"] = span(m.Body());
  return v;
}

View osip(const std::string& bytes) {
  View v;
  osip_message_t* sip = nullptr;
  if (osip_message_init(&sip) != 0) return v;
  if (osip_message_parse(sip, bytes.data(), bytes.size()) != 0) {
    osip_message_free(sip);
    return v;
  }
  v.accepted = true;
  auto& f = v.fields;
  if (MSG_IS_REQUEST(sip)) {
    f["method"] = str(sip->sip_method);
    f["uri.scheme"] = lower(str(sip->req_uri ? sip->req_uri->scheme : nullptr));
    f["uri.user"] = str(sip->req_uri ? sip->req_uri->username : nullptr);
    f["uri.host"] = host(str(sip->req_uri ? sip->req_uri->host : nullptr));
    f["uri.port"] = str(sip->req_uri ? sip->req_uri->port : nullptr);
  } else {
    f["status"] = std::to_string(sip->status_code);
  }
  osip_via_t* via = nullptr;
  if (osip_message_get_via(sip, 0, &via) >= 0 && via) {
    f["via.host"] = host(str(via->host));
    f["via.port"] = via->port ? str(via->port) : "5060";
    osip_generic_param_t* branch = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
    f["via.branch"] = branch ? str(branch->gvalue) : "";
  }
  osip_generic_param_t* tag = nullptr;
  if (sip->from) osip_from_param_get_byname(sip->from, const_cast<char*>("tag"), &tag);
  f["from.tag"] = tag ? str(tag->gvalue) : "";
  tag = nullptr;
  if (sip->to) osip_to_param_get_byname(sip->to, const_cast<char*>("tag"), &tag);
  f["to.tag"] = tag ? str(tag->gvalue) : "";
  char* call_id = nullptr;
  if (sip->call_id && osip_call_id_to_str(sip->call_id, &call_id) == 0) {
    f["call-id"] = str(call_id);
    osip_free(call_id);
  }
  f["cseq.number"] = sip->cseq ? str(sip->cseq->number) : "";
  f["cseq.method"] = sip->cseq ? str(sip->cseq->method) : "";
  f["content-length"] = sip->content_length ? str(sip->content_length->value) : "";
  osip_body_t* body = nullptr;
  if (osip_message_get_body(sip, 0, &body) >= 0 && body)
    f["body"] = std::string(body->body, body->length);
  else
    f["body"] = "";
  osip_message_free(sip);
  return v;
}

View sofia(const std::string& bytes) {
  View v;
  msg_t* msg = msg_make(sip_default_mclass(), 0, bytes.data(), static_cast<isize_t>(bytes.size()));
  sip_t* sip = msg ? sip_object(msg) : nullptr;
  if (!sip || sip->sip_error || (!sip->sip_request && !sip->sip_status)) {
    if (msg) msg_destroy(msg);
    return v;
  }
  v.accepted = true;
  auto& f = v.fields;
  if (sip->sip_request) {
    const url_t* url = sip->sip_request->rq_url;
    f["method"] = str(sip->sip_request->rq_method_name);
    f["uri.scheme"] = lower(str(url->url_scheme));
    f["uri.user"] = str(url->url_user);
    f["uri.host"] = host(str(url->url_host));
    f["uri.port"] = str(url->url_port);
  } else {
    f["status"] = std::to_string(sip->sip_status->st_status);
  }
  if (sip->sip_via) {
    f["via.host"] = host(str(sip->sip_via->v_host));
    f["via.port"] = sip->sip_via->v_port ? str(sip->sip_via->v_port) : "5060";
    f["via.branch"] = str(sip->sip_via->v_branch);
  }
  f["from.tag"] = sip->sip_from ? str(sip->sip_from->a_tag) : "";
  f["to.tag"] = sip->sip_to ? str(sip->sip_to->a_tag) : "";
  f["call-id"] = sip->sip_call_id ? str(sip->sip_call_id->i_id) : "";
  f["cseq.number"] = sip->sip_cseq ? std::to_string(sip->sip_cseq->cs_seq) : "";
  f["cseq.method"] = sip->sip_cseq ? str(sip->sip_cseq->cs_method_name) : "";
  f["content-length"] = sip->sip_content_length ? std::to_string(sip->sip_content_length->l_length) : "";
  f["body"] = sip->sip_payload ? std::string(sip->sip_payload->pl_data, sip->sip_payload->pl_len) : "";
  msg_destroy(msg);
  return v;
}

// Real differences: (corpus file, outside parser, field) and why.
struct Allowed {
  const char* file;
  const char* parser;
  const char* field;
  const char* reason;
};

static const Allowed kAllowed[] = {
    {"vodo.sip", "osip", "uri.user", "osip keeps a URI of a scheme it does not know as opaque text; vodo is the secure scheme here"},
    {"vodo.sip", "osip", "uri.host", "osip keeps a URI of a scheme it does not know as opaque text; vodo is the secure scheme here"},
};

bool allowed(const std::string& file, const std::string& parser, const std::string& field) {
  for (const Allowed& a : kAllowed)
    if (file == a.file && parser == a.parser && field == a.field) return true;
  return false;
}

std::vector<std::string> corpus() {
  std::vector<std::string> names;
  DIR* dir = opendir(TEST_SOURCE_DIR "/corpus");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".sip") == 0) names.push_back(n);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string read(const std::string& name) {
  std::ifstream in(TEST_SOURCE_DIR "/corpus/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(KsipDiffParse, AgreesWithTwoOutsideParsers) {
  static bool ready = [] {
    parser_init();
    su_init();
    return true;
  }();
  ASSERT_TRUE(ready);
  std::vector<std::string> names = corpus();
  ASSERT_GE(names.size(), 18u);
  int accepted = 0;
  for (const std::string& name : names) {
    std::string bytes = read(name);
    View mine = ours(bytes);
    accepted += mine.accepted;
    struct {
      const char* parser;
      View view;
    } others[] = {{"osip", osip(bytes)}, {"sofia", sofia(bytes)}};
    for (const auto& o : others) {
      if (allowed(name, o.parser, "verdict")) continue;
      ASSERT_EQ(mine.accepted, o.view.accepted) << name << " by " << o.parser;
      if (!mine.accepted) continue;
      for (const auto& field : mine.fields) {
        auto it = o.view.fields.find(field.first);
        std::string theirs = it == o.view.fields.end() ? "<absent>" : it->second;
        if (allowed(name, o.parser, field.first)) continue;
        EXPECT_EQ(field.second, theirs) << name << ": " << field.first << " by " << o.parser;
      }
    }
  }
  EXPECT_GE(accepted, 16);
}
