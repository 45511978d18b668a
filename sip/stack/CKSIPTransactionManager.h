// What a transaction needs of its transaction manager: transports for a target, the
// attach and detach bookkeeping, the release at the end, the HA-backup flag, the
// message factory and the timer source. The routing tables and the transport-event
// fan-out build on this class; until then the base answers "none". Stack thread only.
#pragma once

#include "CKSIPMessageHandler.h"

class CKSIPTransaction;
class CKSIPTransport;
class CKSIPWMessageFactory;
class ktime_wheel;

class CKSIPTransactionManager : public CKSIPTransportHandler {
 public:
  CKSIPTransactionManager() {}
  CKSIPTransactionManager(const CKSIPTransactionManager&) = delete;
  CKSIPTransactionManager& operator=(const CKSIPTransactionManager&) = delete;
  ~CKSIPTransactionManager() override {}

  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>&, CKSIPTransport*) override { return -1; }
  int HandleConnect(CKSIPTransport*) override { return -1; }
  int HandleException(CKSIPTransport*) override { return -1; }
  int HandleDisconnect(CKSIPTransport*) override { return -1; }
  int HandleData(const char*, int, CKSIPTransport*) override { return 0; }
  int HandleRemoved(CKSIPTransport*) override { return 0; }

  // The transport to the target, already attached to the transaction, or none.
  virtual CKSIPTransport* AcquireTransport(CKSIPTransaction*, int, const char*, int) { return nullptr; }
  virtual int AttachTransport(CKSIPTransaction*, CKSIPTransport*) { return -1; }
  virtual int DetachTransport(CKSIPTransaction*) { return -1; }
  // Unregisters the transaction and hands it back to the factory.
  virtual int ReleaseTransaction(CKSIPTransaction*) { return -1; }

  CKSIPWMessageFactory* GetMessageFactory() const { return m_messageFactory; }
  void SetMessageFactory(CKSIPWMessageFactory* factory) { m_messageFactory = factory; }
  ktime_wheel* GetTimerSource() const { return m_timerSource; }
  void SetTimerSource(ktime_wheel* source) { m_timerSource = source; }
  bool IsBackup() const { return m_backup != 0; }
  void SetBackup(bool on) { m_backup = on ? 1 : 0; }

 protected:
  CKSIPWMessageFactory* m_messageFactory = nullptr;
  ktime_wheel* m_timerSource = nullptr;
  unsigned char m_backup = 0;
};
