// The message factory in its pool role: a stack of 100-message chunks of recycled
// messages, the buffer manager through which the builders take text buffers, and the
// identifier prefixes and counters of Call-IDs, tags and branches. One per stack
// instance, on the stack's thread.
#pragma once
#include <stdint.h>

#include "CKSIPBufferManager.h"
#include "CKSIPWMessage.h"
// CKSString host name: added with commonlib strings
#include "CKXInitializedObjectPool.h"
#include "CKXPtrCOM.h"

#define KSIP_MESSAGE_CHUNK 100
#define KSIP_ID_PREFIX_SIZE 48

// One identifier generator: a GUID text made at construction and a counter from 1.
struct TKSIPIdGenerator {
  char prefix[KSIP_ID_PREFIX_SIZE];
  int32_t counter;
};

class CKSIPWMessageFactory : public CKXInitializedObjectPool<CKSIPWMessage, KSIP_MESSAGE_CHUNK> {
 public:
  explicit CKSIPWMessageFactory(CKSIPBufferManager* manager);
  CKSIPWMessage* Take() override;
  // Recycles the message and pushes it back; null is ignored.
  void Put(CKSIPWMessage* message) override;
  ~CKSIPWMessageFactory() override;
  virtual CKXPtr<char>& AllocBuffer(CKXPtr<char>& out, int size);

  // A message holding exactly one reference in out, owned by this factory; out stays
  // empty when none can be taken.
  void NewMessage(CKXPtrCOM<CKSIPWMessage>& out);

  int MessagesOut() const { return m_messagesOut; }
  CKSIPBufferManager* BufferManager() const { return m_manager; }

  int32_t m_messagesOut = 0;
  CKSIPBufferManager* m_manager;
  TKSIPIdGenerator m_callIdGen;
  TKSIPIdGenerator m_tagGen;
  TKSIPIdGenerator m_branchGen;
  // host name (CKSString) follows with commonlib strings
};
