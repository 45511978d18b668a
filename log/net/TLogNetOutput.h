// TLogNetOutput: the log output "network". It spools every record it takes as packed
// bytes, connects through the management client to the primary server (after the
// configured attempts, to the backup, and round again) and, once the server answered
// the hello with its setup record, sends the spooled records as 1101 management records,
// about 10000 bytes every 100 ms. Without message-server parameters it disables itself.
//
// Write runs on whichever thread the log server delivers records on (the spool has its
// own lock); the timers and the management client's records run on the thread that
// dispatches ConnLib's callbacks. Start, Close and the destructor run under the server
// lock and release it around their timer calls. The server's output list owns it.
#pragma once
#include <stdint.h>

#include "TMCBaseConsumer.h"
#include "common2/src/base/kvlist.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/instance/ConnEvent.h"
#include "log/CKSafeSpooledQueue.h"
#include "log/TLogOutput.h"

#define LOG_NET_SPOOL_ELEMENTS 1000
#define LOG_NET_SPOOL_FLAGS 3
#define LOG_NET_SEND_PASS_BYTES 10000
#define LOG_NET_SEND_PERIOD_MS 100
#define LOG_NET_CONNECT_DELAY_MS 100
#define LOG_NET_PACK_BUFFER 5120
// The factory's answer when the output does not start (it has no spool).
#define LOG_NET_NOT_STARTED 13
#define LOG_NET_ATTEMPTS_MAX 15
#define LOG_NET_TIMEOUT_MIN_MS 1000
#define LOG_NET_TIMEOUT_MAX_MS 86400000

// States.
#define LOG_NET_NOT_CONNECTED 0
#define LOG_NET_READY 1
#define LOG_NET_LOST 3

typedef CKSafeSpooledQueue<TKSSQueuePackedData> TLogNetSpool;

class TLogNetOutput : public TMCBaseConsumer, public TLogOutput {
 public:
  TLogNetOutput(TLogServer* server, const TLogOutputEntry* entry);
  ~TLogNetOutput() override;

  // Consumer side.
  int OwnedByProxy() override { return 0; }
  void OnRecord(TMCRecord* record) override;
  virtual void OnSetup(TMCRecord* record);
  virtual void OnLost(TMCRecord* record);
  virtual void Discard(TMCRecord* record);

  // Output side.
  void Dispose(int flag) override;
  int WriteRecord(const TLogRecord& record) override { return Write(record); }
  int Close() override;
  int ApplyEntry(const TLogOutputEntry* entry) override { return Open(entry); }

  // 0, or 10 without a spool.
  int Start();
  int Open(const TLogOutputEntry* entry);
  int Write(const TLogRecord& record);
  void ChooseServer(bool keep);
  int ServerCount() const;
  int Connect();
  void SendPending(int flush);

  static int OnConnectTimer(CONN_EVENT* event);
  static int OnReconnectTimer(CONN_EVENT* event);
  static int OnOutTimer(CONN_EVENT* event);

  // For tests and diagnostics.
  int State() const { return m_state; }
  int Handle() const { return m_handle; }
  int ServerIndex() const { return m_index; }
  int AttemptsPerServer() const { return m_attempts_per_server; }
  int ReconnectTimeoutMs() const { return m_reconnect_timeout_ms; }
  int Attempts() const { return m_attempts; }
  const char* Host() const { return m_host; }
  TLogNetSpool* Spool() const { return m_spool; }
  // Management records handed to the current connection since it became ready.
  int64_t SentOnConnection() const { return m_sent_on_connection; }

 private:
  uint32_t AddTimer(int milliseconds, conn_event_proc_t callback);
  void DeleteTimer(uint32_t* id);
  void RefreshParams();
  XKVList* ReadOptions();
  void Disconnect();
  void ArmReconnect();
  void WriteConnectionMessage(int id, const char* reason = nullptr);
  void CannotConnectMessage();

  int m_handle;  // -1 at construction, 0 after a close
  int m_state;
  TLogNetSpool* m_spool;
  TKVList* m_params;
  int m_cluster_id;
  int m_index;
  char m_host[256];
  char m_server_name[256];
  int m_port;
  int m_attempts_per_server;
  int m_reconnect_timeout_ms;
  int m_attempts;
  int m_switched;
  uint32_t m_connect_timer;
  uint32_t m_send_timer;
  uint32_t m_reconnect_timer;
  int64_t m_sent_on_connection;
};

class TLogNetOutputFactory : public TLogOutputFactory {
 public:
  const char* name() override { return "network"; }
  // 0; 10 when the output cannot be made; 13 when it does not start.
  int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) override;
};

extern "C" {
// Puts the network output's factory in the place of the log library's placeholder; 0.
int log_net_output_register(void);
}
