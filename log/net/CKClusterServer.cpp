/*
 * Connects and disconnects one member and routes its records. A CKCSMServer registers itself as
 * consumer of its connection, so records arrive at OnRecord; setup and loss reach the cluster
 * manager first, then each record goes on to the application's consumer.
 */
#include "CKClusterServer.h"

#include <stdio.h>

#include "CKClusterManager.h"
#include "TMCManager.h"

CKClusterServer::CKClusterServer(const TMCServerDescription& d)
    : m_id(d.dbid),
      m_next_id(d.next_id),
      m_port(d.port),
      m_role(d.role),
      m_retry(d.retry),
      m_attempt_budget(1),
      m_attempts_left(1),
      m_handle(0),
      m_state(TMC_MEMBER_IDLE) {
  snprintf(m_host, sizeof m_host, "%s", d.host);
}

// Mode 1 leaves the member connecting until OnConnected; any other mode counts as connected at
// once.
int CKClusterServer::Connect(int mode) {
  m_state = mode == 1 ? TMC_MEMBER_CONNECTING : TMC_MEMBER_CONNECTED;
  return 0;
}

CKCSMServer::~CKCSMServer() {
  // Closes the connection while the member, its registered consumer, still exists.
  if (m_state != TMC_MEMBER_IDLE) CKCSMServer::Disconnect();
  if (m_params) xkvlist_free(m_params);
}

void CKCSMServer::SetParams(XKVList* params) {
  if (m_params) xkvlist_free(m_params);
  m_params = params ? xkvlist_copy(params) : nullptr;
}

int CKCSMServer::Connect(int mode) {
  TMCManager* manager = tmc_manager_instance();
  const int handle = manager ? manager->AddServer(m_host, m_port, this, TMC_MODE_ASYNC, m_params) : -1;
  // On failure the state stays as it was; only the handle is cleared.
  if (handle < 0) {
    m_handle = 0;
    return -1;
  }
  m_handle = handle;
  m_state = mode == 1 ? TMC_MEMBER_CONNECTING : TMC_MEMBER_CONNECTED;
  return 0;
}

void CKCSMServer::Disconnect() {
  const int handle = m_handle;
  // State and handle are cleared before the close, so code reached from it sees an idle member
  // without a handle.
  m_state = TMC_MEMBER_IDLE;
  m_handle = 0;
  if (handle > 0) tmc_close_server(handle);
}

void CKCSMServer::OnRecord(TMCRecord* record) {
  if (!record) return;
  if (record->type == TMC_TYPE_SETUP) OnSetupRecord(record);
  else if (record->type == TMC_TYPE_LOST) OnLostRecord(record);
  else OnOtherRecord(record);
}

// Passes the record on to the consumer, or frees it when there is none.
void CKCSMServer::Forward(TMCRecord* record) {
  if (m_consumer) m_consumer->OnRecord(record);
  else tmc_record_free(record);
}

void CKCSMServer::OnSetupRecord(TMCRecord* record) {
  // Must precede Forward, after which the record may be gone.
  if (CKClusterManager* m = tmc_cluster_manager()) m->OnSetup(record->connection);
  Forward(record);
}

void CKCSMServer::OnLostRecord(TMCRecord* record) {
  if (CKClusterManager* m = tmc_cluster_manager()) m->OnLost(record->connection);
  Forward(record);
}

void CKCSMServer::OnOtherRecord(TMCRecord* record) { Forward(record); }
