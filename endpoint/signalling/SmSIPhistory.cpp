/*
 * Turns SIP messages and events into two parallel lists, short summary pairs and trace lists, and
 * keeps the record findable by key. Messages come in through Record or RecordEvent and meet in
 * RecordParsed; an event without usable bytes is appended by RecordEvent itself. The key tree's
 * value destructor, Release, deletes retained records but merely unregisters live ones. Retire
 * moves a live record's lists into a retained one, which stays in the finished list until newer
 * ones push it out. Locked methods call each other, so the lock must stay recursive.
 */
#include "SmSIPhistory.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "SmSIPmessage.h"
#include "common2/src/base/CKMutex.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/base/cmn_tree.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "core/KsLogger.h"
#include "core/ks_time.h"
#include "sip/stack/message/ksip_method.h"

namespace {

// Built on first use: a record may be made before static construction reaches us.
CKMutex& history_lock() {
  static CKMutex lock;
  return lock;
}

// Created at the first registration with Release as value destructor, so inserting over a taken
// key can delete a record.
cmn_tree_t* g_tree = nullptr;
// The finished (retained) records, newest to oldest.
SmSIPhistory* g_newest = nullptr;
SmSIPhistory* g_oldest = nullptr;
int g_finished = 0;

const char kTrimmed[] = "...";

struct CodeName {
  int code;
  const char* name;
};
const CodeName kCodeNames[] = {
    {91, "100rel"},
    {92, "INVITE(answer-in-100rel)"},
    {96, "ReINIVTE"},
    {98, "timeout"},
    {99, "next"},
};

// Text that ends before n characters is a mismatch; prefix must have at least n characters.
bool starts_with_nocase(const char* text, const char* prefix, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!text[i]) return false;
    if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// The summary pair of a message (see the class comment of the summary list).
XKVPair* classify(const CKSString& label, const SmSIPmessage& m) {
  const char* key = label.GetString();
  // A NOTIFY is summed up by its event; for a refer the reported status is added, so a body
  // starting "SIP/2.0 200 OK" gives "refer;200".
  if (m.IsRequest() && m.GetMethodId() == KSIP_METHOD_NOTIFY) {
    const char* event = m.GetHeader("Event");
    if (!event) event = m.GetHeader("o");
    CKSString value = event ? event : "";
    if (event && cmn_stricmp(event, "refer") == 0) {
      const TKSpan body = m.Body();
      if (body.ptr && body.len > 0) {
        const std::string text(body.ptr, static_cast<size_t>(body.len));
        const size_t b = text.find("SIP/2.0");
        if (b != std::string::npos) {
          // The status code of the message fragment: the three characters after "SIP/2.0 ".
          const size_t at = b + 8;
          value = "refer;";
          if (at < text.size()) value += CKSString(text.data() + at, static_cast<int>(std::min<size_t>(3, text.size() - at)));
        }
      }
    }
    return xkvpair_new_string(key, value.GetString());
  }
  const char* type = m.GetHeader("Content-Type");
  if (!type) type = m.GetHeader("c");
  if (!type) return xkvpair_new_empty(key);
  if (strstr(type, "msml+xml")) return xkvpair_new_string_tagged(key, ':', "MSML");
  if (strstr(type, "/sdp")) return xkvpair_new_string_tagged(key, ':', "SDP");
  return xkvpair_new_string(key, type);
}

bool label_matches(const char* label, const char* text, size_t n, bool whole) {
  if (!label) return false;
  if (!whole) {
    if (strlen(label) < 2) return false;
    label += 2;
  }
  return strncmp(label, text, n) == 0;
}

}  // namespace

CKSString sm_history_code_name(int code) {
  if (code == 0) return "none";
  // Method ids and codes from 100 on are settled first, so the table serves just the codes left
  // between them; a negative code ends as "UNKNOWN".
  if (code >= 1 && code < KSIP_METHOD_COUNT) return ksip_method_name(code);
  if (code >= 100) return CKSString::Sprintf("%d", code);
  for (const CodeName& c : kCodeNames)
    if (c.code == code) return c.name;
  return "UNKNOWN";
}

void SmSIPhistory::Lock() { history_lock().Lock(); }
void SmSIPhistory::Unlock() { history_lock().Unlock(); }

int SmSIPhistory::FinishedCount() {
  SmSIPhistoryLock lock;
  return g_finished;
}

SmSIPhistory::SmSIPhistory(int key, int limit) : m_limit(limit) {
  m_stamp = ks_time_ms64();
  if (key == 0) return;
  SmSIPhistoryLock lock;
  m_key = key;
  if (!g_tree) g_tree = cmn_tree_new_int(&SmSIPhistory::Release);
  // Replacing the value runs Release on the earlier holder of the key.
  cmn_tree_insert(g_tree, CMN_TREE_INT_KEY(key), this);
}

SmSIPhistory::~SmSIPhistory() {
  SmSIPhistoryLock lock;
  if (m_summary) xkvlist_free(m_summary);
  if (m_messages) xkvlist_free(m_messages);
  m_summary = m_messages = nullptr;
  // The entry is removed just when it still points here, as another record may have taken the key.
  // The flag makes Release return early; otherwise it would delete a retained record a second
  // time.
  if (m_key != 0 && g_tree && cmn_tree_find(g_tree, CMN_TREE_INT_KEY(m_key)) == this) {
    m_unregistering = true;
    cmn_tree_delete(g_tree, CMN_TREE_INT_KEY(m_key));
  }
  m_key = 0;
  // A retained record deleted by its holder leaves the finished list too.
  if (m_retained && (m_newer || m_older || g_newest == this)) {
    if (m_newer)
      m_newer->m_older = m_older;
    else
      g_newest = m_older;
    if (m_older)
      m_older->m_newer = m_newer;
    else
      g_oldest = m_newer;
    --g_finished;
  }
}

void SmSIPhistory::Release(void* value) {
  SmSIPhistory* r = static_cast<SmSIPhistory*>(value);
  if (!r) return;
  // With the key cleared, the destructor does not go back into the tree for an entry that is
  // already being removed.
  r->m_key = 0;
  if (r->m_unregistering || !r->m_retained) return;
  // The destructor unlinks it from the finished list.
  delete r;
}

void SmSIPhistory::EnsureLists() {
  if (!m_summary) m_summary = xkvlist_new();
  if (!m_messages) m_messages = xkvlist_new();
}

void SmSIPhistory::Record(const char* prefix, CKSIPWMessage* message) {
  if (!message) return;
  // A null prefix becomes "" because a null label would make the wrapper share the message and
  // build no trace list. The wrapper reads the message's own bytes, so the message must outlast
  // this call.
  SmSIPmessage wrapper(prefix ? prefix : "", message, false);
  RecordParsed(prefix, &wrapper);
}

void SmSIPhistory::RecordParsed(const char* prefix, SmSIPmessage* wrapper) {
  if (!wrapper) return;
  CKSString label = prefix ? prefix : "";
  CKSString kind;
  if (wrapper->IsParsed()) {
    wrapper->KindText(kind);
  } else {
    kind = "UNKNOWN";
  }
  label += kind;
  SmSIPhistoryLock lock;
  EnsureLists();
  // classify finds the headers through the wrapper's trace list, so it has to run before
  // TakeTraceList empties the wrapper.
  xkvlist_append_pair(m_summary, classify(label, *wrapper));
  XKVList* trace = wrapper->TakeTraceList();
  // A wrapper built without a label has no trace; a one-entry list keeps both lists growing
  // together, as Trim relies on.
  if (!trace) {
    trace = xkvlist_new();
    xkvlist_add_string(trace, prefix ? prefix : "", "");
  }
  xkvlist_add_list_ref(m_messages, label.GetString(), trace);
  ++m_count;
  Trim();
}

void SmSIPhistory::RecordEvent(const char* prefix, int code, const char* bytes, int length) {
  const char* p = prefix ? prefix : "";
  // The code matters just when there are no bytes or they do not parse; otherwise the message
  // names itself.
  if (bytes && length > 0) {
    SmSIPmessage wrapper(p, bytes, length, false);
    if (wrapper.IsParsed()) {
      RecordParsed(p, &wrapper);
      return;
    }
    // Bytes that do not parse are kept under the event's name.
  }
  CKSString label = p;
  const CKSString name = sm_history_code_name(code);
  label += name;
  SmSIPhistoryLock lock;
  EnsureLists();
  xkvlist_append_pair(m_summary, xkvpair_new_empty(label.GetString()));
  XKVList* trace = xkvlist_new();
  xkvlist_add_string(trace, p, name.GetString());
  xkvlist_add_list_ref(m_messages, label.GetString(), trace);
  ++m_count;
  Trim();
}

void SmSIPhistory::Trim() {
  // An account's record keeps its limit also after a merge brought in more entries.
  while (m_limit != 0 && m_count > m_limit) {
    --m_count;
    xkvlist_rewind(m_summary);
    XKVPair* first = xkvlist_next(m_summary);
    if (!first) break;
    const bool marked = xkvpair_type(first) == XKV_EMPTY && xkvpair_key(first) && strcmp(xkvpair_key(first), kTrimmed) == 0;
    if (!marked) {
      xkvlist_insert_before(m_summary, xkvpair_new_empty(kTrimmed), first);
      xkvlist_remove_pair(m_summary, first);
    } else {
      XKVPair* next = xkvlist_next(m_summary);
      if (next) xkvlist_remove_pair(m_summary, next);
    }
    xkvlist_rewind(m_messages);
    if (XKVPair* oldest = xkvlist_next(m_messages)) xkvlist_remove_pair(m_messages, oldest);
  }
}

int SmSIPhistory::Elapsed() {
  const int64_t now = ks_time_ms64();
  // Adding 5 rounds to the nearest unit: 1234 ms gives 123, 1235 ms gives 124. Moving the stamp on
  // keeps a period from being counted twice.
  const int64_t units = (now - m_stamp + 5) / 10;
  m_stamp = now;
  return static_cast<int>(units);
}

void SmSIPhistory::MediaActive() {
  SmSIPhistoryLock lock;
  // State 0 is before any audio change, 1 is audio running, 2 is audio stopped. A record made at 0
  // ms, active at 3000 ms and inactive at 63000 ms gets ring 300 and talk 6000. A repeated start
  // changes nothing, so the talk period runs on.
  switch (m_timing_state) {
    case 0:
      m_ring = Elapsed();
      m_timing_state = 1;
      break;
    case 2:
      m_held += Elapsed();
      m_timing_state = 1;
      break;
    default:
      break;
  }
}

void SmSIPhistory::MediaInactive(const int32_t* counters) {
  SmSIPhistoryLock lock;
  switch (m_timing_state) {
    case 0:
      m_ring = Elapsed();
      m_timing_state = 2;
      break;
    case 1:
      m_talk += Elapsed();
      m_timing_state = 2;
      if (counters) {
        // The counters are summed over the talk periods, so the caller passes the figures of the
        // period just ended, not running totals.
        m_live += counters[0];
        m_plc += counters[1];
        m_cng += counters[2];
        m_dead += counters[3];
      }
      break;
    default:
      m_held += Elapsed();
      break;
  }
}

void SmSIPhistory::TakeOver(SmSIPhistory* from) {
  // The lists change owner by pointer, and clearing them in from keeps its destructor from freeing
  // them. from must be another record, since our own lists are freed first.
  if (m_summary) xkvlist_free(m_summary);
  if (m_messages) xkvlist_free(m_messages);
  m_summary = from->m_summary;
  m_messages = from->m_messages;
  m_count = from->m_count;
  from->m_summary = from->m_messages = nullptr;
  from->m_count = 0;
}

SmSIPhistory* SmSIPhistory::Retire() {
  SmSIPhistoryLock lock;
  // Closes a running ring or talk period before the times are copied. In state 2 nothing is added,
  // so time after the last stop does not count as held.
  if (m_timing_state != 2) MediaInactive(nullptr);
  // Registering under our key unregisters this record (it is not retained, so it stays).
  SmSIPhistory* kept = new SmSIPhistory(m_key, 0);
  kept->TakeOver(this);
  // The finished record goes on reporting the call's times.
  kept->m_owner = nullptr;
  kept->m_timing_state = m_timing_state;
  kept->m_stamp = m_stamp;
  kept->m_ring = m_ring;
  kept->m_held = m_held;
  kept->m_talk = m_talk;
  kept->m_live = m_live;
  kept->m_plc = m_plc;
  kept->m_cng = m_cng;
  kept->m_dead = m_dead;
  kept->m_ctrl_state = m_ctrl_state;
  kept->m_ctrl_errors = m_ctrl_errors;
  kept->m_retained = 1;
  kept->m_older = g_newest;
  if (g_newest)
    g_newest->m_newer = kept;
  else
    g_oldest = kept;
  g_newest = kept;
  ++g_finished;
  // The 13th record pushes out the oldest. Both branches end in Release deleting it, and its
  // destructor lowers g_finished and moves g_oldest, which lets the loop end. A record retired
  // without a key is not in the tree, hence the direct call.
  while (g_finished > kFinishedLimit && g_oldest) {
    SmSIPhistory* oldest = g_oldest;
    if (oldest->m_key != 0 && g_tree && cmn_tree_find(g_tree, CMN_TREE_INT_KEY(oldest->m_key)) == oldest)
      cmn_tree_delete(g_tree, CMN_TREE_INT_KEY(oldest->m_key));
    else
      Release(oldest);
  }
  return kept;
}

void SmSIPhistory::Merge(SmSIPhistory* other, bool take_key) {
  if (!other || other == this) return;
  SmSIPhistoryLock lock;
  if (m_summary || m_messages) {
    other->EnsureLists();
    if (m_summary) {
      // Our entries go behind the other's: a, b there and c here give a, b, c. They are copied
      // because TakeOver frees our lists.
      xkvlist_rewind(m_summary);
      while (XKVPair* p = xkvlist_next(m_summary)) xkvlist_append_pair(other->m_summary, xkvpair_copy(p));
    }
    if (m_messages) {
      xkvlist_rewind(m_messages);
      while (XKVPair* p = xkvlist_next(m_messages)) xkvlist_append_pair(other->m_messages, xkvpair_copy(p));
    }
  }
  // Must precede TakeOver, which sets our count from the other's.
  other->m_count += m_count;
  TakeOver(other);
  if (take_key) {
    if (m_key != 0 && g_tree && cmn_tree_find(g_tree, CMN_TREE_INT_KEY(m_key)) == this) {
      // Gives up our old key without Release deleting this record, should it be a retained one.
      m_unregistering = true;
      cmn_tree_delete(g_tree, CMN_TREE_INT_KEY(m_key));
      m_unregistering = false;
    }
    // Read before the insert, which clears the other's key and may delete it; with take_key the
    // caller must not count on the other record afterwards.
    m_key = other->m_key;
    if (m_key != 0) {
      if (!g_tree) g_tree = cmn_tree_new_int(&SmSIPhistory::Release);
      // Releases the other record (deleted when it is a retained one).
      cmn_tree_insert(g_tree, CMN_TREE_INT_KEY(m_key), this);
    }
  }
  Trim();
}

// Takes no lock itself. The length is tested before appending, so the last text may carry the
// string past the bound.
void SmSIPhistory::AddCtrlError(const char* text) {
  // Bounded: a call that keeps going wrong must not grow its record without end.
  if (!text || !*text || m_ctrl_errors.GetLength() > 4096) return;
  if (!m_ctrl_errors.IsEmpty()) m_ctrl_errors += ",";
  m_ctrl_errors += text;
}

SmSIPhistory* SmSIPhistory::Find(int id) {
  SmSIPhistoryLock lock;
  if (!g_tree || id == 0) return nullptr;
  return static_cast<SmSIPhistory*>(cmn_tree_find(g_tree, CMN_TREE_INT_KEY(id)));
}

// Counts from the oldest entry still kept, so trimming lowers the index of a given message.
XKVList* SmSIPhistory::GetByIndex(int n) const {
  if (!m_messages || n < 1) return nullptr;
  int i = 0;
  for (XKVPair* p = m_messages->first; p; p = p->next)
    if (++i == n) return xkvpair_list(p);
  return nullptr;
}

XKVList* SmSIPhistory::FindLast(const char* text, int skip) const {
  if (!m_messages || skip < 0) return nullptr;
  size_t n = text ? strlen(text) : 0;
  // Labels look like "<<INVITE" or ">>200": a text with its own direction is compared from the
  // start, a plain "INVITE" from the label's third character.
  const bool whole = n > 0 && (text[0] == '<' || (n > 1 && text[1] == '>'));
  // "2xx" is cut to "2" and so finds "200" or "202"; "xx" alone is too short to be cut.
  if (n > 2 && text[n - 2] == 'x' && text[n - 1] == 'x') n -= 2;
  // The list is walked from its newest end without touching its cursor, which other
  // readers of the record may be using.
  for (XKVPair* p = m_messages->last; p; p = p->previous) {
    if (n > 0 && !label_matches(xkvpair_key(p), text, n, whole)) continue;
    // skip counts matches, not entries: "INVITE" with skip 1 answers the last INVITE but one.
    if (skip-- == 0) return xkvpair_list(p);
  }
  return nullptr;
}

CKSString& SmSIPhistory::SummaryText(CKSString& out) const {
  char* text = xkvlist_to_text(m_summary);
  out = text ? text : "NULL";
  free(text);
  return out;
}

XKVList* SmSIPhistory::Timings() const {
  XKVList* list = xkvlist_new();
  auto add = [list](const char* name, int32_t value) {
    xkvlist_append_pair(list, xkvpair_new_double_tagged(name, 2, value / 100.0));
  };
  add("ring", m_ring);
  if (m_held != 0) add("held", m_held);
  add("talk", m_talk);
  if (m_live != 0) add("live", m_live);
  if (m_plc != 0) add("plc", m_plc);
  if (m_cng != 0) add("cng", m_cng);
  if (m_dead != 0) add("dead", m_dead);
  return list;
}

void sm_history_account_incoming(SmSIPhistory* history, CKSIPWMessage* message) {
  if (!history || !message) return;
  history->Record("<<", message);
  // The summary is copied under the lock and logged after its release, so logging does not hold up
  // readers.
  CKSString text;
  {
    SmSIPhistoryLock lock;
    history->SummaryText(text);
  }
  ks_log(KS_LOG_INFO, "SIP.inc%s\n", text.GetString());
}

void sm_history_account_outgoing(SmSIPhistory* history, int kind, const char* data, int length) {
  if (!history) return;
  history->RecordEvent(">>", kind, data, length);
  CKSString text;
  {
    SmSIPhistoryLock lock;
    history->SummaryText(text);
  }
  ks_log(KS_LOG_INFO, "SIP.out%s\n", text.GetString());
}

void SmSIPdlgRefs::PushFront(List& list, int id) {
  // With 3 ids all 3 move and the count becomes 4; with 10 just 9 move, the oldest falls off and
  // the count stays 10. The ranges overlap, hence memmove.
  const int keep = list.count < kSize ? list.count : kSize - 1;
  memmove(list.ids + 1, list.ids, static_cast<size_t>(keep) * sizeof(list.ids[0]));
  list.ids[0] = id;
  list.count = keep + 1;
}

void SmSIPdlgRefs::Push(bool incoming, int id) {
  SmSIPhistoryLock lock;
  PushFront(incoming ? m_incoming : m_outgoing, id);
  PushFront(m_all, id);
}

int SmSIPdlgRefs::Lookup(const char* text) const {
  if (!text) return -1;
  const char* tilde = strchr(text, '~');
  const size_t name_length = tilde ? static_cast<size_t>(tilde - text) : strlen(text);
  int index = 0;
  if (tilde) {
    // "inc~1" is the second most recent incoming call. The two-digit bound keeps atoi from
    // overflowing.
    const char* digits = tilde + 1;
    // Only a plain decimal index: anything else names no entry.
    if (!*digits || strlen(digits) > 2) return -1;
    for (const char* d = digits; *d; ++d)
      if (!isdigit(static_cast<unsigned char>(*d))) return -1;
    index = atoi(digits);
  }
  const List* list = nullptr;
  if (name_length == 3 && starts_with_nocase(text, "inc", 3))
    list = &m_incoming;
  else if (name_length == 3 && starts_with_nocase(text, "out", 3))
    list = &m_outgoing;
  else if (name_length == 4 && starts_with_nocase(text, "last", 4))
    list = &m_all;
  if (!list) return -1;
  SmSIPhistoryLock lock;
  if (index >= list->count) return -1;
  const int id = list->ids[index];
  // Find takes the lock again. A call whose record is gone gives -1, not the next older id.
  return SmSIPhistory::Find(id) ? id : -1;
}
