// The identifier makers of the message factory: Call-IDs, tags and branches from the
// factory's prefixes and counters, fresh GUID texts, the Via value with a new branch,
// and tags added to or replaced in a name-addr.
#include <string.h>

#include "CKSIPWMessageFactory.h"
#include "common2/src/base/ksip_uuid.h"

// RFC 3261's mark for a branch value that is unique to its transaction. GenerateBranch and
// GenerateUniqueBranch both put it first, so nothing may come before it.
static const char kMagicCookie[] = "z9hG4bK";
static const int kMagicCookieLength = 7;

// The current value, then the next one; wraps modulo 2^32.
static int32_t take_number(TKSIPIdGenerator& gen) {
  int32_t n = gen.counter;
  // The sum is made in unsigned arithmetic because a signed overflow is undefined. After
  // 2147483647 the counter holds -2147483648, which the %d formats print with its minus sign.
  gen.counter = static_cast<int32_t>(static_cast<uint32_t>(gen.counter) + 1u);
  return n;
}

// With prefix "ab", counter 5 and host "h" the result is "ab-5@h", and the counter is left at 6.
void CKSIPWMessageFactory::GenerateCallId(CKSString& out) {
  out.Format("%s-%d@%s", m_callIdGen.prefix, take_number(m_callIdGen), m_hostName.GetString());
}

void CKSIPWMessageFactory::GenerateTag(CKSString& out) {
  out.Format("%s-%d", m_tagGen.prefix, take_number(m_tagGen));
}

void CKSIPWMessageFactory::GenerateBranch(CKSString& out) {
  out.Format("%s%s-%d", kMagicCookie, m_branchGen.prefix, take_number(m_branchGen));
}

// The buffer needs room for the 7 cookie characters, the GUID text and its NUL. The size is not
// passed in, so the caller must guarantee it.
int CKSIPWMessageFactory::GenerateUniqueBranch(char* buffer) {
  if (!buffer) return -1;
  memcpy(buffer, kMagicCookie, kMagicCookieLength);
  if (GenerateGuidText(buffer + kMagicCookieLength) != 0) {
    // The cookie is already written here; emptying the text keeps a bare cookie from being taken
    // for a branch.
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}

int CKSIPWMessageFactory::GenerateGuidText(char* buffer) {
  if (!buffer) return -1;
  ksip_uuid_t uuid;
  // The text is made only when the UUID could be created. Either failure leaves an empty string
  // and gives -1.
  if (ksip_uuid_create(&uuid) != 0 || ksip_uuid_to_string(&uuid, buffer) != 0) {
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}

void CKSIPWMessageFactory::SetHostName(const char* name) {
  // A null name keeps the host name already set. Call-IDs made earlier are not touched.
  if (name) m_hostName = name;
}

// A new buffer of the pieces and a NUL, parsed into out with ParseShared; 0 when that
// parse state is 1.
template <class T>
static int parse_pieces(CKSIPWMessageFactory& factory, T& out, const char* const* pieces, const int* lengths,
                        int count) {
  // Summed in 64 bits, so adding the int lengths cannot overflow before the limit is checked. That
  // limit also leaves room for the NUL in an int.
  int64_t total = 0;
  for (int i = 0; i < count; ++i) total += lengths[i];
  if (total > 0x7FFFFFF0) return -1;
  CKXPtr<char> buffer;
  if (factory.AllocBuffer(buffer, static_cast<int>(total) + 1).IsEmpty()) return -1;
  char* p = buffer.Get();
  for (int i = 0; i < count; ++i) {
    memcpy(p, pieces[i], static_cast<size_t>(lengths[i]));
    p += lengths[i];
  }
  *p = '\0';
  return out.ParseShared(buffer, static_cast<int>(total)) == KSIP_STATE_PARSED ? 0 : -1;
}

// Nothing is put in front of sent_by, so it must already hold the protocol part: "SIP/2.0/UDP h"
// becomes "SIP/2.0/UDP h;branch=z9hG4bKab-5".
int CKSIPWMessageFactory::MakeVia(CKSIPWVia& out, const char* sent_by) {
  if (!sent_by) return -1;
  CKSString branch;
  GenerateBranch(branch);
  const char* pieces[] = {sent_by, ";branch=", branch.GetString()};
  int lengths[] = {static_cast<int>(strlen(sent_by)), 8, branch.GetLength()};
  return parse_pieces(*this, out, pieces, lengths, 3);
}

// The tag goes at the very end of the text, and an existing tag is not looked for; SetTag makes
// that distinction.
int CKSIPWMessageFactory::AddTag(const CKSIPWEndPoint& endpoint, CKSIPWEndPoint& out, const char* tag) {
  if (!endpoint.IsParsed() || !tag || !*tag) return -1;
  const char* pieces[] = {endpoint.GetText(), ";tag=", tag};
  int lengths[] = {endpoint.GetLength(), 5, static_cast<int>(strlen(tag))};
  return parse_pieces(*this, out, pieces, lengths, 3);
}

int CKSIPWMessageFactory::SetTag(const CKSIPWEndPoint& endpoint, CKSIPWEndPoint& out, const char* tag) {
  if (!endpoint.IsParsed() || !tag || !*tag) return -1;
  const TKSpan& old = endpoint.m_paramList.m_tag;
  if (!old.IsSet()) return AddTag(endpoint, out, tag);
  const char* text = endpoint.GetText();
  // The old tag's span covers the value without ";tag=", so that part stays in the head. In
  // "<sip:a@b>;tag=xy;p=1" the head is 14 characters, the old value 2 and the tail 20 - 14 - 2 =
  // 4.
  int head = static_cast<int>(old.ptr - text);
  const char* tail = old.ptr + old.len;
  const char* pieces[] = {text, tag, tail};
  int lengths[] = {head, static_cast<int>(strlen(tag)), endpoint.GetLength() - head - old.len};
  return parse_pieces(*this, out, pieces, lengths, 3);
}
