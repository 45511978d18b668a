// The library instance: the upper end of its provider's queue, the owner of the timer
// queue, the background jobs, the handle table that turns connection handles into
// connection objects, the statistics and the library-wide settings (SOCKS proxy, print
// filter). Every C entry reaches one of these (or the invalid instance) through
// ConnLibInstance. Reference counted through its queue base: binding a thread adds a
// reference, unbinding drops it, the last release deletes it.
#pragma once
#include <stdint.h>

#include <atomic>

#include "ConnInfo.h"
#include "ConnLibConnection.h"
#include "api/ConnLibEntry.h"
#include "ConnPollRequest.h"
#include "ConnTimerQueue.h"
#include "IConnLib.h"
#include "ports/IOQueue.h"
#include "ports/IOQueueHolder.h"
#include "tls/ISChannel.h"
#include "ports/PortFactory.h"
#include "common2/src/base/cmn_os.h"
#include "ports/conn_list.h"

class TKVListPrintFilter;

// Buckets of the handle table; the bucket of a handle is handle & CONNLIB_TABLE_MASK.
#define CONNLIB_TABLE_SIZE 16384
#define CONNLIB_TABLE_MASK 0x3FFF
// The id of every background job: generation 1 of index 0, which no timer uses.
#define CONNLIB_BACKGROUND_ID 0x100000u
// The events the provider queue raises to the instance.
#define CONNLIB_EVENT_CONTINUE 11
#define CONNLIB_EVENT_CLOCK 12
#define CONNLIB_EVENT_NS_RESULT 105
// Library events the instance raises itself.
#define CONNLIB_EVENT_CLOCK_CHANGED 13
#define CONNLIB_EVENT_APP_DELAYED 104
// A delay above this many ms is an application delay.
#define CONNLIB_DELAY_LIMIT_MS 5000
// Size of a name-service result handed to a connection with control 15.
#define CONNLIB_NS_RESULT_SIZE 268

// The counters that control 3022 copies, in this order.
struct ConnLibStatistics {
  uint64_t applicationDelayed;
  uint64_t clockChanged;
  uint64_t timersCreated;
  uint64_t timersDeleted;
  uint64_t invalidTimers;  // deletes of ids that no timer has
  uint64_t connCreated;
  uint64_t connAccepted;
  uint64_t connConnected;
  uint64_t connExceptions;
  uint64_t connClosed;
  uint64_t connDeleted;
  uint64_t errors;
};
static_assert(sizeof(ConnLibStatistics) == 96, "twelve 64-bit counters");

// The data of the clock-check event (12) of the provider queue.
struct ConnClockCheck {
  int64_t jump;   // ms the wall clock moved against the monotonic one
  int64_t delay;  // ms since the previous check beyond its period
};

// The data of a name-service result event (105): the connection's handle and the
// result for control 15; the record is freed with ConnNSFreeQuery after the hand-off.
struct ConnNSResult {
  int32_t handle;
  uint8_t result[CONNLIB_NS_RESULT_SIZE];
};

class ConnLib : public IConnLib, public IOQueue {
 public:
  // The instance owns the lock model from now on. info may be null.
  ConnLib(const CONN_STARTUP_INFO* info, conn_event_proc_t callback, ConnThreadModel* model);
  ~ConnLib() override;

  // IConnLib, in its order.
  int GetThreadModel() override;
  int CreateServer(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* local, int backlog,
                   CONN_HANDLE* handle) override;
  int ConnectEx(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* remote, const CONN_ADDRESS* local,
                CONN_HANDLE* handle) override;
  int CreateExternal(CONN_INFO* info, conn_event_proc_t handler, int osHandle, int kind, int parameter,
                     CONN_HANDLE* handle) override;
  int CreateTimer(CONN_HANDLE handle, int timeout, int value, uint32_t* id) override;
  int AddTimer(const CONN_TIMER_INFO* info, conn_event_proc_t callback, int timeout, uint32_t* id) override;
  int DeleteTimer(uint32_t* id) override;
  int Write(CONN_HANDLE handle, const void* data, int length, const CONN_ADDRESS* to) override;
  int CheckHandle(CONN_HANDLE handle) override;
  int IoCtl(CONN_HANDLE handle, int command, void* argument, int size) override;
  int Close(CONN_HANDLE* handle, int mode, int flags) override;
  int NextTimeout(int* next, int* count) override;
  int PollHandle(void* list, uint32_t flags, int timeout, int* count) override;
  int Poll(CONN_HANDLE handle, uint32_t flags, int timeout, int* count) override;
  int PollQueue(uint32_t flags, int timeout, int* count) override;
  int GetAddress(CONN_HANDLE handle, CONN_ADDRESS* local, CONN_ADDRESS* peer) override;
  int QueryConnection(CONN_HANDLE handle, uint32_t idLow, uint32_t idHigh, uint32_t* cookie) override;
  int SetupConnection(CONN_HANDLE handle, uint32_t idLow, uint32_t idHigh, uint32_t cookie) override;
  int ReleaseConnection(CONN_HANDLE handle, int flags) override;
  int ShutDown() override;
  int Cleanup() override;
  int UpgradeSecurity(CONN_HANDLE handle, XKVList* parameters, int server, const void* message, int size) override;
  int OpenFile(CONN_INFO* info, conn_event_proc_t handler, CONN_HANDLE* handle) override;
  TKVListPrintFilter* GetTKVListPrintFilter() override;
  int SetTKVListPrintFilter(XKVList* logFilter, XKVList* logFilterData) override;

  // Added operations, in order.
  virtual int CancelIO(CONN_HANDLE* handle);
  virtual int ProcessBackground();
  // The wait loop on a port (the queue, or a connection's stack): 0 (events), 5 (time
  // limit), 1025 (shut down) or the queue's error.
  virtual int Wait(ConnPort* port, CONN_POLL_REQUEST* request, int* count, int repeat);
  // Assembles a connection's stack below a new connection (type CONN_SERVER,
  // CONN_SERVER_CLIENT or CONN_EXTERNAL); the connection comes back referenced.
  virtual int CreatePort(CONN_INFO* info, conn_event_proc_t handler, const char* transport, int type,
                         ConnLibConnection** connection);

  // The queue base: creates the provider queue and reads the proxy setting.
  int Init(const void* info) override;
  // The upper end of the provider queue.
  int RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) override;
  const char* GetName() override;
  void* GetOwner() override;

  // Connection creation helpers.
  // Fills a zeroed record from the "transport" sublist of the options; the texts point
  // into the list.
  static int ReadTLSOptions(XKVList* options, CONN_SC_CONFIG* config);
  // Resolves a client's remote address: 0 resolved into out, 2 pending (requestId set),
  // or an error. synchronous: block in the name service instead of asking the resolver.
  int ResolveAsync(CONN_HANDLE handle, const CONN_ADDRESS* remote, CONN_ADDRINFO_EX* out, int synchronous,
                   int* requestId, int mode);
  // Continues a client connect with a resolved address.
  int Connect2(ConnLibConnection* connection, const CONN_ADDRINFO_EX* info, int flags);
  // Stacks TLS (transport option "tls" = "1") and, for clients with a proxy, SOCKS
  // below port; lowest receives the lowest port.
  int CheckAndCreateSecurityAndProxy(ConnLibConnection* connection, XKVList* options, ConnPort* port, int type,
                                     ConnPort** lowest);
  // Transport options applied to every new connection ("ip-tos").
  void ApplyTransportOptions(CONN_HANDLE handle, XKVList* options);

  // Helpers for the connection objects.
  // Enters a connection under its handle (GetTopHandle), retaining it: 0, or 1014.
  int AddConnection(ConnLibConnection* connection);
  // Takes a connection out of the table, releasing the table's reference: 0, or 1024
  // (traced) when it is not in its bucket.
  int RemoveConnection(ConnLibConnection* connection);
  // The connection registered under the full handle, retained; null when none.
  ConnLibConnection* FindConnection(CONN_HANDLE handle);
  // The counters; connections count their six, the instance the rest. Not atomic.
  ConnLibStatistics* Statistics() { return &statistics; }
  // Whether the library's trace flags share a bit with the instance's port flags or always.
  bool Traced(uint32_t always) const { return TraceEnabled(always); }
  // The proxy block copied into a client connection's stack.
  bool HasProxy() const { return proxySet != 0; }
  void CopyProxy(CONN_PROXY_CONFIG* out) const;
  // The provider queue: 0, or 1000 (traced "GetQueue(queue)= %d\n") when there is none.
  int GetQueue(IOQueue** queue);
  // Id of the instance as a resolver client, -1 when not registered.
  int32_t GetResolverClient() const { return resolverClient; }
  bool IsShutDown() const { return shutDown.load() != 0; }
  // Prints the connections' lines and the counters to the trace output.
  void PrintStatistics();

 protected:
  // The clock check of event 12.
  void CheckClock(const ConnClockCheck* check);
  // A library event of the instance itself: handle 0, value in the time field.
  void RaiseLibraryEvent(int kind, int64_t value);
  // Poll of one connection: a request that names only the handle, waited on by the base
  // loop (baseLoop) or by this instance's Wait (the threaded library's event queue).
  int PollConnection(CONN_HANDLE handle, uint32_t flags, int timeout, int* count, bool baseLoop);
  // Control 3019: registers once with the SIP stack's resolver.
  int RegisterResolverClient();
  void ReadProxySetting(const CONN_STARTUP_INFO* info);
  // Runs the connection's operation under its Lock (and list lock when asked), traced
  // under the API flag on a failed lookup.
  ConnLibConnection* Lookup(CONN_HANDLE handle, const char* operation, int line);

  IOQueueHolder queueHolder;  // the provider queue
  ConnTimerQueue timers;
  cmn_cs_t timerLock;
  cmn_cs_t backgroundLock;
  ConnTimerInfo* freeBackground;  // reused first
  ConnTimerInfo* pendingHead;     // in order of arrival
  ConnTimerInfo* pendingTail;
  conn_list_t* table;  // CONNLIB_TABLE_SIZE buckets
  cmn_cs_t tableLock;
  std::atomic<uint32_t> shutDown;
  int32_t resolverClient;
  uint32_t cookie;
  uint32_t idLow;
  uint32_t idHigh;
  ConnLibStatistics statistics;
  conn_event_proc_t eventCallback;
  uint8_t proxySet;
  CONN_ADDRESS proxyAddress;
  TKVListPrintFilter* printFilter;  // "log-filter", owned; null without filter sections
  int32_t pendingBackground;
  int32_t providerId;  // chosen at construction

 private:
  ConnLib(const ConnLib&) = delete;
  ConnLib& operator=(const ConnLib&) = delete;
};

extern "C" {
// The resolver callback registered by control 3019: hands a pending resolution's result
// to its connection (control 3020).
int conn_resolver_callback(uint32_t client, void* context, int status, void* record, int64_t expiry);
}
