// Members of a cluster. CKClusterServer keeps a member's place in the ring (next id),
// its attempt budget and its connection state; CKCSMServer connects it through the
// management client and hands the member's records to the cluster manager and then to
// the application's consumer. Owned by their cluster; run on the management client's
// thread.
#pragma once
#include <stdint.h>

#include "CKClusterDescriptor.h"
#include "TMCBaseConsumer.h"
#include "common2/src/base/xkvlist.h"

#define TMC_MEMBER_IDLE 0
#define TMC_MEMBER_CONNECTING 1
#define TMC_MEMBER_CONNECTED 2

class CKClusterServer {
 public:
  explicit CKClusterServer(const TMCServerDescription& d);
  virtual ~CKClusterServer() {}
  virtual int Connect(int mode);
  virtual void Disconnect() { m_state = TMC_MEMBER_IDLE; }
  virtual void OnConnected() { m_state = TMC_MEMBER_CONNECTED; }
  virtual void OnLost() { Disconnect(); }

  int32_t m_id;
  int32_t m_next_id;
  char m_host[TMC_SERVER_HOST_MAX + 1];
  int32_t m_port;
  int32_t m_role;
  int32_t m_retry;
  int32_t m_attempt_budget;
  int32_t m_attempts_left;
  int m_handle;
  int m_state;

  CKClusterServer(const CKClusterServer&) = delete;
  CKClusterServer& operator=(const CKClusterServer&) = delete;
};

class CKCSMServer : public CKClusterServer, public TMCBaseConsumer {
 public:
  explicit CKCSMServer(const TMCServerDescription& d) : CKClusterServer(d), m_consumer(nullptr), m_params(nullptr) {}
  ~CKCSMServer() override;
  // AddServer in mode 1 with the member's host, port and parameters; -1 when it fails.
  int Connect(int mode) override;
  void Disconnect() override;

  virtual void OnSetupRecord(TMCRecord* record);
  virtual void OnLostRecord(TMCRecord* record);
  virtual void OnOtherRecord(TMCRecord* record);

  int OwnedByProxy() override { return 0; }
  void OnRecord(TMCRecord* record) override;

  void SetConsumer(TMCBaseConsumer* consumer) { m_consumer = consumer; }
  void SetParams(XKVList* params);

 private:
  void Forward(TMCRecord* record);

  TMCBaseConsumer* m_consumer;  // the application's; not owned
  XKVList* m_params;            // owned copy
};
