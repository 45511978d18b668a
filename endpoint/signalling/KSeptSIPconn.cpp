#include "KSeptSIPconn.h"

#include <stdlib.h>

#include <atomic>

#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "core/KSeptMLC.h"
#include "core/KsLogger.h"
#include "media/KSeptCodec.h"
#include "signalling/SmSIPhistory.h"

cmn_tree_t* ks_call_tree = nullptr;

namespace {

// The global call list, in creation order (under mxCalls).
KSeptSIPconn* g_first = nullptr;
KSeptSIPconn* g_last = nullptr;
std::atomic<KSeptSIPconn::MakeCallHook> g_make_call{nullptr};

}  // namespace

KSeptSIPconn::KSeptSIPconn(int call_id, int account_id)
    : m_call_id(call_id),
      m_account_id(account_id),
      m_state('i'),
      m_has_video(false),
      m_request_pending(false),
      m_history(new SmSIPhistory(call_id, 0)),
      m_prev(nullptr),
      m_next(nullptr) {
  m_history->SetOwner(this);
  mxCall.Lock();
  if (!ks_call_tree) ks_call_tree = cmn_tree_new_int(nullptr);
  cmn_tree_insert(ks_call_tree, CMN_TREE_INT_KEY(call_id), this);
  mxCalls.Lock();
  m_prev = g_last;
  if (g_last)
    g_last->m_next = this;
  else
    g_first = this;
  g_last = this;
  mxCalls.Unlock();
  mxCall.Unlock();
}

KSeptSIPconn::~KSeptSIPconn() {
  {
    // The history and its times, then the finished copy that the API still reads.
    SmSIPhistoryLock lock;
    SmSIPhistory* kept = m_history->Retire();
    CKSString summary;
    kept->SummaryText(summary);
    XKVList* times = kept->Timings();
    char* times_text = xkvlist_to_text(times);
    ks_log(KS_LOG_INFO, "SIPhistory:%s\n", summary.GetString());
    ks_log(KS_LOG_INFO, "SIPtimes:%s\n", times_text ? times_text : "NULL");
    free(times_text);
    xkvlist_free(times);
    delete m_history;
    m_history = nullptr;
  }
  mxCall.Lock();
  if (ks_call_tree && cmn_tree_find(ks_call_tree, CMN_TREE_INT_KEY(m_call_id)) == this)
    cmn_tree_delete(ks_call_tree, CMN_TREE_INT_KEY(m_call_id));
  mxCalls.Lock();
  if (m_prev)
    m_prev->m_next = m_next;
  else if (g_first == this)
    g_first = m_next;
  if (m_next)
    m_next->m_prev = m_prev;
  else if (g_last == this)
    g_last = m_prev;
  mxCalls.Unlock();
  mxCall.Unlock();
}

void KSeptSIPconn::RecordIncoming(const char* prefix, CKSIPWMessage* message) {
  if (m_history) m_history->Record(prefix, message);
}

void KSeptSIPconn::RecordOutgoing(const char* prefix, int code, const char* bytes, int length) {
  if (m_history) m_history->RecordEvent(prefix, code, bytes, length);
}

bool KSeptSIPconn::InUse() const {
  switch (m_state) {
    case '<':
    case '>':
    case 'C':
    case 'a':
    case 'i':
      return true;
    default:
      return false;
  }
}

int KSeptSIPconn::Drop() { return 0; }
int KSeptSIPconn::Hold(int) { return 0; }
int KSeptSIPconn::Retrieve(int) { return 0; }
int KSeptSIPconn::Answer(int) { return 0; }
int KSeptSIPconn::Xfer1step(const char*) { return 0; }
int KSeptSIPconn::XferStart(const char*) { return 0; }
int KSeptSIPconn::DoXferOnHoldResp(int) { return 0; }
int KSeptSIPconn::XferMerge(KSeptSIPconn*) { return 0; }
int KSeptSIPconn::AnswerVideoOffer(int) { return 0; }
int KSeptSIPconn::nextDTMF() { return 0; }
int KSeptSIPconn::sendINFO(const char*) { return 0; }
int KSeptSIPconn::CheckVoiceQuality(const char*) { return 0; }
int KSeptSIPconn::AddVideo() { return 0; }
int KSeptSIPconn::RemoveVideo() { return 0; }
int KSeptSIPconn::DTMF(const char*) { return -1; }
int KSeptSIPconn::GetMute() { return -1; }
int KSeptSIPconn::SetMute(int) { return -1; }
int KSeptSIPconn::GetVolume() { return -1; }
int KSeptSIPconn::SetVolume(int) { return -1; }
int KSeptSIPconn::statistics(int, RTPstatistics*) { return -1; }
void KSeptSIPconn::Abort() { delete this; }
CKSString KSeptSIPconn::GetHeader(const char*) { return CKSString(); }
CKSString KSeptSIPconn::GetCallInfo(const char*) { return CKSString(); }
CKSString KSeptSIPconn::AudioCodecName() { return CKSString(); }
CKSString KSeptSIPconn::VideoCodecName() { return CKSString(); }
CKSString KSeptSIPconn::GetAudioCodecText() { return CKSString(); }
CKSString KSeptSIPconn::GetSDPtext() { return CKSString(); }
void KSeptSIPconn::DeleteVideoOfferTimer() {}
int KSeptSIPconn::NextDialogId() { return 0; }

void KSeptSIPconn::InitCallTable() {
  mxCall.Lock();
  if (!ks_call_tree) ks_call_tree = cmn_tree_new_int(nullptr);
  mxCall.Unlock();
}

KSeptSIPconn* KSeptSIPconn::Find(int call_id) {
  return static_cast<KSeptSIPconn*>(cmn_tree_find(ks_call_tree, CMN_TREE_INT_KEY(call_id)));
}

KSeptSIPconn* KSeptSIPconn::First() { return g_first; }
KSeptSIPconn* KSeptSIPconn::Last() { return g_last; }

int KSeptSIPconn::MakeCall(KSeptAccount* account, const char* text) {
  MakeCallHook hook = g_make_call;
  if (!hook) {
    ks_log(KS_LOG_ERROR, "KSeptSIPconn:MakeCall(%s): calls are not available\n", text ? text : "NULL");
    return -1;
  }
  return hook(account, text);
}

KSeptSIPconn::MakeCallHook KSeptSIPconn::SetMakeCallHook(MakeCallHook hook) { return g_make_call.exchange(hook); }

int KSeptSIPconn::MuteAll(int mute) {
  mxCall.Lock();
  mxCalls.Lock();
  bool failed = false;
  for (KSeptSIPconn* c = g_first; c; c = c->m_next)
    if (c->SetMute(mute) < 0) failed = true;
  mxCalls.Unlock();
  mxCall.Unlock();
  return failed ? 4 : 0;
}

int KSeptSIPconn::FindInUse() {
  mxCalls.Lock();
  int r = -1;
  for (KSeptSIPconn* c = g_first; c; c = c->m_next) {
    if (c->InUse()) {
      r = c->CallId();
      break;
    }
    if (c->State() != 'F') r = 0;
  }
  mxCalls.Unlock();
  return r;
}

KSeptCodec* KSeptSIPconn::CreateCodec(int codec_id) {
  switch (codec_id) {
    case 6: return new KSeptG729codec();
    case 14: return new KSeptH264codec();
    case 7: return new KSeptOpusCodec();
    default: return new KSeptCodec(codec_id);
  }
}
