// Fuzz target: a WWW-Authenticate (or received Authorization) value. A challenge that
// is answered gives an Authorization value that reads back with the same parameters
// and no others, and that a server verifies; a challenge written from the parsed
// realm and nonce reads back with them.
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>

#include "common2/src/base/tests/fuzz/fuzz_check.h"
#include "common2/src/base/xkvlist.h"
#include "message/SIPOX_Auth.h"

namespace {

std::string get(XKVList* list, const char* key) {
  int found = 0;
  const char* v = xkvlist_get_string(list, key, &found);
  return found == 1 && v ? v : "";
}

// What the writer keeps of a value: line ends are left out.
std::string written(const std::string& v) {
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::set<std::string> keys(XKVList* list) {
  std::set<std::string> k;
  for (XKVPair* p = list->first; p; p = p->next)
    if (xkvpair_key(p)) k.insert(xkvpair_key(p));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> t = fuzz::text(data, size);
  SIPOX_Auth auth;
  XKVList* list = auth.ParseChallenge(CKSString(t.data()));
  if (!list) return 0;
  const bool qop = get(list, "qop").find("auth") != std::string::npos;
  xkvlist_delete(list, "qop");
  if (qop) xkvlist_add_string(list, "qop", "auth");
  xkvlist_delete(list, "uri");
  xkvlist_delete(list, "cnonce");
  xkvlist_delete(list, "username");
  xkvlist_add_string(list, "cnonce", "0a4f113b");
  xkvlist_add_string(list, "username", "user");
  auth.ComputeResponse(list, "REGISTER", "sip:example.com", "secret");
  CKSString value;
  auth.MakeAuthorization(value, list);
  std::string answer = value.GetString() ? value.GetString() : "";
  FUZZ_CHECK(!answer.empty(), "a parsed challenge with a known algorithm is answered");
  XKVList* back = auth.ParseChallenge(value);
  FUZZ_CHECK(back != nullptr, "%s", answer.c_str());
  for (const char* key : {"username", "realm", "nonce", "uri", "algorithm", "response", "opaque"})
    FUZZ_CHECK(get(back, key) == written(get(list, key)), "%s in %s", key, answer.c_str());
  // MD5-sess signs the cnonce, so its answer carries it even without qop.
  const bool sess = get(list, "algorithm").size() > 3;
  std::set<std::string> expected = {"username", "realm", "uri", "nonce", "algorithm", "response"};
  if (qop) expected.insert({"cnonce", "nc", "qop"});
  if (sess) expected.insert("cnonce");
  if (!get(list, "opaque").empty()) expected.insert("opaque");
  FUZZ_CHECK(keys(back) == expected && xkvlist_count(back) == static_cast<int>(expected.size()), "%s",
             answer.c_str());
  // A value with a line end is signed as received but sent without it.
  bool line_ends = false;
  for (const char* key : {"realm", "nonce"}) line_ends = line_ends || get(list, key) != written(get(list, key));
  if (!line_ends)
    FUZZ_CHECK(auth.VerifyResponse(back, "REGISTER", "sip:example.com", "secret") == 1, "%s", answer.c_str());
  xkvlist_free(back);

  CKSString challenge;
  auth.MakeChallenge(challenge, get(list, "realm").c_str(), get(list, "nonce").c_str(), nullptr, nullptr,
                     get(list, "opaque").c_str());
  XKVList* again = auth.ParseChallenge(challenge);
  FUZZ_CHECK(again != nullptr, "%s", challenge.GetString());
  for (const char* key : {"realm", "nonce", "opaque"})
    FUZZ_CHECK(get(again, key) == written(get(list, key)), "%s in %s", key, challenge.GetString());
  xkvlist_free(again);
  xkvlist_free(list);
  return 0;
}
