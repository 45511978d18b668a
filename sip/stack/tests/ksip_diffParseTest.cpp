// The parser against two outside SIP parsers on the same bytes: every message of the
// kept corpus must get the same accept or reject verdict from all three, and for
// accepted messages the same start line, top Via, tags, Call-ID, CSeq, Content-Length
// and body, except for the differences listed with their reasons. The hand-written
// messages of the grammar's rules are held against each outside parser that agrees with
// the rule on them.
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
#include "ksip_conformance_cases.h"

namespace {

// What a parser tells about one message; "" for a field it does not have.
struct View {
  // Stays false on each early return of the three adapters, so a refusal is a View with no fields.
  bool accepted = false;
  std::map<std::string, std::string> fields;
};

std::string str(const char* s) { return s ? s : ""; }
using ksip_conformance::host;
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return s;
}

// As a stream or, for the hand-written cases, as one datagram.
View ours(const std::string& bytes, bool datagram = false) {
  View v;
  std::string text = bytes;
  CKSIPWMessage m;
  int state = datagram ? m.ParseReceived(&text[0], static_cast<int>(text.size()), true)
                       : m.Parse(&text[0], static_cast<int>(text.size()));
  // Any other state counts as a refusal, an unfinished message included.
  if (state != KSIP_STATE_PARSED) return v;
  v.accepted = true;
  // The comparisons walk our fields, so a name that the outside views do not fill would be
  // reported as a difference. That is why the "x." names are dropped here.
  for (const auto& field : ksip_conformance::Fields(m))
    if (field.first.compare(0, 2, "x.") != 0) v.fields[field.first] = field.second;
  return v;
}

// Must use the same key names as ksip_conformance::Fields, as the comparison goes by key. Values
// are copied into the View before the message is freed.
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
    // Only the outside spelling is lowered; ours is compared just as m_schemeText gives it.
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
  // Reset so the From tag does not pass for the To tag when there is no To.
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
  // Built with the length, so a body with NUL bytes is compared whole.
  if (osip_message_get_body(sip, 0, &body) >= 0 && body)
    f["body"] = std::string(body->body, body->length);
  else
    f["body"] = "";
  osip_message_free(sip);
  return v;
}

// The strings belong to msg, so they are all copied before msg_destroy. A message object alone is
// no acceptance: sip_error must be unset and a start line present.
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
  // One of the field names, or "verdict", which excuses the file from the comparison with that
  // parser altogether.
  const char* field;
  // For the reader only; allowed does not look at it.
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
  // An unreadable directory gives an empty list, which the test's minimum of 18 files turns into a
  // failure instead of a pass with nothing compared.
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".sip") == 0) names.push_back(n);
  }
  closedir(dir);
  // readdir promises no order; sorting makes failures appear in the same order on each run.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read(const std::string& name) {
  // Binary mode keeps the CRLF line ends as they are in the file. A file that cannot be opened
  // reads as an empty string.
  std::ifstream in(TEST_SOURCE_DIR "/corpus/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(KsipDiffParse, AgreesWithTwoOutsideParsers) {
  // Both libraries are set up before their first parse. Each test has its own copy of this, so
  // either can be run alone.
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
      // A differing verdict ends the test here, while differing fields below are collected and the
      // loop goes on.
      ASSERT_EQ(mine.accepted, o.view.accepted) << name << " by " << o.parser;
      if (!mine.accepted) continue;
      for (const auto& field : mine.fields) {
        auto it = o.view.fields.find(field.first);
        // "<absent>" and not "", so a field the outside view never set fails even where ours is
        // empty.
        std::string theirs = it == o.view.fields.end() ? "<absent>" : it->second;
        if (allowed(name, o.parser, field.first)) continue;
        EXPECT_EQ(field.second, theirs) << name << ": " << field.first << " by " << o.parser;
      }
    }
  }
  // Without a minimum, three parsers that refuse everything would count as agreeing.
  EXPECT_GE(accepted, 16);
}

namespace {

// One outside parser's view against ours; every difference is a failure.
void expect_same(const std::string& name, const char* parser, const View& mine, const View& theirs) {
  // ASSERT leaves only this function, so the calling test still goes on to its next row.
  ASSERT_EQ(mine.accepted, theirs.accepted) << name << " by " << parser;
  if (!mine.accepted) return;
  for (const auto& field : mine.fields) {
    auto it = theirs.fields.find(field.first);
    EXPECT_EQ(field.second, it == theirs.fields.end() ? "<absent>" : it->second)
        << name << ": " << field.first << " by " << parser;
  }
}

}  // namespace

TEST(KsipDiffParse, RuleCasesWhereThePeersAgree) {
  static bool ready = [] {
    parser_init();
    su_init();
    return true;
  }();
  ASSERT_TRUE(ready);
  int compared = 0;
  for (const auto& c : ksip_conformance::Cases()) {
    View mine = ours(c.text, true);
    // Our verdict is held to the table first; otherwise a peer could agree with us on a verdict
    // that the rule does not give.
    ASSERT_EQ(mine.accepted, c.state == KSIP_STATE_PARSED) << c.name;
    // The bits are tested one by one, so a kBoth row is compared twice and adds 2 to the count.
    if (c.peers & ksip_conformance::kOsip) {
      expect_same(c.name, "osip", mine, osip(c.text));
      ++compared;
    }
    if (c.peers & ksip_conformance::kSofia) {
      expect_same(c.name, "sofia", mine, sofia(c.text));
      ++compared;
    }
  }
  // Guards against the peers column being emptied until hardly anything is compared.
  EXPECT_GE(compared, 20);
}
