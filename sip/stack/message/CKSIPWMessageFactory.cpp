/*
 * Pools recycled messages and passes text buffers on to the builders. NewMessage draws a message
 * through Take, names this factory as its owner and places it in a counted pointer; Put is the way
 * back, recycling the message before the pool gets it. m_messagesOut rises in Take and falls in
 * Put, so it counts the messages in use.
 */
#include "CKSIPWMessageFactory.h"

#include "util/ksip_trace.h"
#include "common2/src/base/ksip_uuid.h"

static_assert(KSIP_ID_PREFIX_SIZE >= KSIP_UUID_TEXT_SIZE, "a prefix holds a GUID text");

// A new GUID's text as prefix; empty when none can be made or printed.
static void make_prefix(TKSIPIdGenerator& gen) {
  gen.prefix[0] = '\0';
  gen.counter = 1;
  ksip_uuid_t guid;
  if (ksip_uuid_create(&guid) != 0) return;
  if (ksip_uuid_to_string(&guid, gen.prefix) != 0) gen.prefix[0] = '\0';
}

CKSIPWMessageFactory::CKSIPWMessageFactory(CKSIPBufferManager* manager)
    : CKXInitializedObjectPool<CKSIPWMessage, KSIP_MESSAGE_CHUNK>(KSIP_MESSAGE_CHUNK), m_manager(manager) {
  // Three separate GUIDs, so Call-IDs, tags and branches share neither prefix nor counter.
  make_prefix(m_callIdGen);
  make_prefix(m_tagGen);
  make_prefix(m_branchGen);
}

CKSIPWMessageFactory::~CKSIPWMessageFactory() {}

CKSIPWMessage* CKSIPWMessageFactory::Take() {
  CKSIPWMessage* message = CKXInitializedObjectPool::Take();
  if (!message) {
    ksip_trace1("ksip:MSGF:(%d): ERROR - Failed to allocate SIP Message from pool\n", m_messagesOut);
    return nullptr;
  }
  ++m_messagesOut;
  if (ksip_trace_on(4)) ksip_trace4("ksip:MSGF:(%d): >> 0x%p\n", m_messagesOut, static_cast<void*>(message));
  return message;
}

void CKSIPWMessageFactory::Put(CKSIPWMessage* message) {
  if (!message) return;
  message->Recycle();
  --m_messagesOut;
  if (ksip_trace_on(4)) ksip_trace4("ksip:MSGF(%d): << 0x%p\n", m_messagesOut, static_cast<void*>(message));
  CKXInitializedObjectPool::Put(message);
}

void CKSIPWMessageFactory::NewMessage(CKXPtrCOM<CKSIPWMessage>& out) {
  out.Reset();
  CKSIPWMessage* message = Take();
  if (!message) return;
  // The owner is set before the pointer takes its reference, because the last release needs it.
  message->SetOwner(this);
  out.Assign(message);
}

CKXPtr<char>& CKSIPWMessageFactory::AllocBuffer(CKXPtr<char>& out, int size) {
  if (!m_manager) {
    out.Release();
    return out;
  }
  return m_manager->AllocBuffer(out, size);
}
