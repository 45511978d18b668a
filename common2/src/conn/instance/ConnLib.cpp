// The instance's data, its handle table, the operations on existing connections and
// the clean-up. Polling, timers and background work are in ConnLibPoll.cpp; connection
// creation in ConnLibCreate.cpp.
#include "ConnLib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "ConnLibInstance.h"
#include "names/ConnNS.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "ConnThreadModel.h"
#include "common2/src/base/TKVListPrintFilter.h"
#include "ports/ProviderFactoryRegistrar.h"
#include "common2/src/base/cmn_text.h"
#include "ports/conn_block_pool.h"
#include "names/conn_kdns.h"
#include "options/conn_option_list.h"
#include "api/conn_trace.h"
#include "api/conn_version.h"
#include "common2/src/base/kvfilter.h"
#include "common2/src/base/kvlist.h"
#include "common2/src/base/xkvlist.h"

namespace {

const char kUnit[] = "ConnLib.cpp";

// Goes from a list link back to its connection one base class at a time. Each static_cast adjusts
// the address when a base does not start at the object's beginning, which a reinterpret_cast would
// not do.
ConnLibConnection* from_item(conn_list_item_t* item) {
  return static_cast<ConnLibConnection*>(static_cast<ConnPort*>(static_cast<LINK*>(static_cast<LINKITEM*>(item))));
}

// Must follow the same base classes as from_item in reverse, or items would not convert back to
// the connection they came from.
conn_list_item_t* to_item(ConnLibConnection* connection) {
  return static_cast<LINKITEM*>(static_cast<LINK*>(static_cast<ConnPort*>(connection)));
}

// Value of an argument option of the start-up record: the entry after it (null when it
// is the last one).
const char* argument_value(const CONN_STARTUP_INFO* info, const char* option) {
  if (!info || !info->arguments) return nullptr;
  return conn_arg_value(info->arguments->argc, info->arguments->argv, option, nullptr);
}

// The text pairs of an option section, as the filter reads them.
TKVList* text_pairs(XKVList* section) {
  TKVList* list = kvlist_new();
  // A missing section gives an empty list, so a null result means that memory ran out. The caller
  // frees the list.
  if (!list || !section) return list;
  // The read position is kept in the list itself, so it is rewound first and stands at the end
  // afterwards.
  xkvlist_rewind(section);
  for (XKVPair* pair = xkvlist_next(section); pair; pair = xkvlist_next(section)) {
    const char* key = xkvpair_key(pair);
    // Pairs without a key and values that are not strings are left out silently.
    if (key && xkvpair_type(pair) == XKV_STRING) kvlist_add_string(list, key, xkvpair_string(pair));
  }
  return list;
}

// The instance's filter "log-filter" from the "log-filter" options and the
// "log-filter-data" words; null when a word is refused or memory runs out.
TKVListPrintFilter* make_filter(XKVList* options, XKVList* data) {
  // Checks every word before anything is allocated, so one bad entry refuses the whole filter and
  // there is nothing to undo.
  if (data) {
    xkvlist_rewind(data);
    for (XKVPair* pair = xkvlist_next(data); pair; pair = xkvlist_next(data)) {
      const char* key = xkvpair_key(pair);
      const char* word = xkvpair_type(pair) == XKV_STRING ? xkvpair_string(pair) : nullptr;
      _filterTypeAndParameters decision;
      if (!key || !word || kvfilter_type_of(word, &decision) != KVFILTER_OK) {
        conn_trace("log-filter: incorrect filter type for key '%s'\n", key ? key : "(null)");
        return nullptr;
      }
    }
  }
  TKVList* option_list = text_pairs(options);
  TKVList* data_list = text_pairs(data);
  TKVListPrintFilter* filter = nullptr;
  if (option_list && data_list) {
    filter = new (std::nothrow) TKVListPrintFilter("log-filter");
    // A filter that cannot take its configuration is dropped, so the caller gets either a fully
    // configured one or null.
    if (filter && filter->Configure(option_list, data_list) != KVFILTER_OK) {
      delete filter;
      filter = nullptr;
    }
  }
  kvlist_free(option_list);
  kvlist_free(data_list);
  return filter;
}

}  // namespace

// A constructor cannot return an error, so a failed table allocation only leaves table null; Init
// reports it. The resolver client starts at -1 because 0 is a valid id.
ConnLib::ConnLib(const CONN_STARTUP_INFO* info, conn_event_proc_t callback, ConnThreadModel* model)
    : IOQueue(model),
      freeBackground(nullptr),
      pendingHead(nullptr),
      pendingTail(nullptr),
      table(new (std::nothrow) conn_list_t[CONNLIB_TABLE_SIZE]),
      shutDown(0),
      resolverClient(-1),
      cookie(info ? info->cookie : 0),
      idLow(info ? info->id_low : 0),
      idHigh(info ? info->id_high : 0),
      statistics(),
      eventCallback(callback),
      proxySet(0),
      proxyAddress(),
      printFilter(nullptr),
      pendingBackground(0),
      providerId(conn_choose_provider(info)) {
  cmn_cs_init(&timerLock, 4000);
  cmn_cs_init(&backgroundLock, 4000);
  cmn_cs_init(&tableLock, 4000);
  if (table)
    for (int i = 0; i < CONNLIB_TABLE_SIZE; ++i) conn_list_init(&table[i]);
  StartProviders();
}

ConnLib::~ConnLib() {
  // The process instance must not outlive the instance it names.
  ConnForgetProcessInstance(this);
  // The queue goes while the locks and the thread model still exist.
  queueHolder.Set(nullptr);
  delete printFilter;
  // Both the spare background records and those still pending are owned here. They are released
  // with free, so they must come from malloc, and next is read before its record is gone.
  ConnTimerInfo* lists[2] = {freeBackground, pendingHead};
  for (ConnTimerInfo* head : lists) {
    while (head) {
      ConnTimerInfo* next = head->next;
      free(head);
      head = next;
    }
  }
  delete[] table;
  cmn_cs_delete(&tableLock);
  cmn_cs_delete(&backgroundLock);
  cmn_cs_delete(&timerLock);
  delete threadModel;
  // The base class destructor runs after this body and then finds null instead of a deleted model.
  threadModel = nullptr;
}

int ConnLib::GetThreadModel() { return threadModel ? threadModel->GetModel() : 0; }

const char* ConnLib::GetName() { return "connlib"; }

void* ConnLib::GetOwner() { return this; }

int ConnLib::Init(const void* argument) {
  const CONN_STARTUP_INFO* info = static_cast<const CONN_STARTUP_INFO*>(argument);
  // Second step of construction: picks up the allocation failure that the constructor could not
  // report. The proxy setting is read only once the queue exists.
  if (!table) return CONN_ERR_NOMEM;
  int r = CreateQueue(info, this, threadModel, &queueHolder, providerId);
  if (r >= 1000) {
    conn_trace_if(CONN_TF_TRACE, "CreateQueue(info,this,threadModel,connQueue,provider)= %d\n", r);
    return r;
  }
  ReadProxySetting(info);
  return CONN_SUCCESS;
}

void ConnLib::ReadProxySetting(const CONN_STARTUP_INFO* info) {
  const char* text = argument_value(info, "-conn-use-proxy");
  // The start-up argument wins; the environment is asked only when the argument is absent. A
  // setting that cannot be used is ignored without an error, and the proxy stays off.
  if (!text) text = getenv("KCTI_CONN_USE_PROXY");
  if (!text) return;
  XKVList* list = xkvlist_new();
  if (!list) return;
  if (conn_parse_option_text(text, list) == 0) {
    int flag = 0;
    const char* port_text = xkvlist_get_string(list, "port", &flag);
    const char* host = xkvlist_get_string(list, "address", &flag);
    char* end = nullptr;
    long port = port_text ? strtol(port_text, &end, 10) : 0;
    // The whole text must be a number: "8080" ends at the terminator and passes, "80x" stops at
    // the x and fails. An empty text converts to 0 and is refused by the range test, as 70000 is.
    bool numeric = port_text && end && *end == '\0';
    // The address is filled in last, after the port and host have passed, and proxySet is raised
    // only when that succeeds.
    if (numeric && port >= 1 && port <= 65535 && host && *host &&
        ConnInitHostPortAddress(&proxyAddress, host, static_cast<int>(port)) == CONN_SUCCESS)
      proxySet = 1;
  }
  xkvlist_free(list);
}

void ConnLib::CopyProxy(CONN_PROXY_CONFIG* out) const {
  if (!out) return;
  out->enabled = proxySet;
  // The address is copied even when no proxy is set, so readers must test enabled first.
  out->proxyAddress = proxyAddress;
}

int ConnLib::GetQueue(IOQueue** queue) {
  IOQueue* q = queueHolder.Get();
  // The output is written on failure too and is then null.
  if (queue) *queue = q;
  if (!q) {
    conn_trace_if(CONN_TF_TRACE, "GetQueue(queue)= %d\n", CONN_ERR_INIT);
    return CONN_ERR_INIT;
  }
  return CONN_SUCCESS;
}

// Handle table.

int ConnLib::AddConnection(ConnLibConnection* connection) {
  if (!connection || !table) return CONN_ERR_ARG;
  int handle = connection->GetTopHandle();
  // The table holds its own reference, taken before the connection can be found by other threads.
  // RemoveConnection or Cleanup gives it back.
  connection->Retain("table");
  threadModel->Lock(&tableLock);
  // The bucket comes from the handle's masked bits. Removal and search compute it again, so the
  // top handle must not change while the connection is in the table.
  conn_list_append(&table[handle & CONNLIB_TABLE_MASK], to_item(connection));
  threadModel->Unlock(&tableLock);
  return CONN_SUCCESS;
}

int ConnLib::RemoveConnection(ConnLibConnection* connection) {
  if (!connection || !table) return CONN_ERR_ARG;
  int handle = connection->GetTopHandle();
  threadModel->Lock(&tableLock);
  conn_list_item_t* removed = conn_list_remove(&table[handle & CONNLIB_TABLE_MASK], to_item(connection));
  threadModel->Unlock(&tableLock);
  // A connection that was not in its bucket keeps its references, so removing it twice does not
  // release the table's reference twice.
  if (!removed) {
    conn_trace_if(CONN_TF_DEBUG, "ConnLib:Remove Internal error, port %d\n", handle);
    return CONN_ERR_HANDLE;
  }
  connection->Release("table");
  return CONN_SUCCESS;
}

ConnLibConnection* ConnLib::FindConnection(CONN_HANDLE handle) {
  if (!table) return nullptr;
  ConnLibConnection* found = nullptr;
  threadModel->Lock(&tableLock);
  for (conn_list_item_t* item = table[handle & CONNLIB_TABLE_MASK].head; item; item = item->next) {
    ConnLibConnection* c = from_item(item);
    if (c->GetTopHandle() == handle) {
      // The reference is taken under the table lock. Otherwise another thread could remove and
      // release the connection between the match and its use. The caller must give it back with
      // Release("find").
      c->Retain("find");
      found = c;
      break;
    }
  }
  threadModel->Unlock(&tableLock);
  return found;
}

ConnLibConnection* ConnLib::Lookup(CONN_HANDLE handle, const char* operation, int line) {
  ConnLibConnection* c = FindConnection(handle);
  if (!c && (conn_get_trace_flags() & kApiTrace)) {
    // operation serves as the format string and must hold exactly one %d for the handle.
    conn_trace(operation, handle);
    conn_trace(" error: %d,%s,%d\n", CONN_ERR_HANDLE, kUnit, line);
  }
  return c;
}

// Operations on connections.

int ConnLib::CreateTimer(CONN_HANDLE handle, int timeout, int value, uint32_t* id) {
  ConnLibConnection* c = Lookup(handle, "CreateTimer(%d)", __LINE__);
  if (!c) return CONN_ERR_HANDLE;
  // The pattern of the operations below: find, lock, call, unlock, release. The release comes last
  // because it may drop the final reference, and the lock belongs to the connection.
  c->Lock();
  int r = c->CreateTimer(timeout, value, id);
  c->Unlock();
  c->Release("find");
  return r;
}

int ConnLib::Write(CONN_HANDLE handle, const void* data, int length, const CONN_ADDRESS* to) {
  if (!data) {
    CONN_ARG_NULL(kUnit, "data");
    return CONN_ERR_ARG;
  }
  if (TraceEnabled(0x84000000u)) conn_trace("conn::write(%d,len=%d)\n", handle, length);
  ConnLibConnection* c = Lookup(handle, "Write(%d)", __LINE__);
  if (!c) return CONN_ERR_HANDLE;
  // Send takes an array of buffers; a plain write is an array of one, with no copy of the data
  // made here.
  conn_iobuf_t buffer = {data, length};
  c->Lock();
  int r = c->Send(&buffer, 1, nullptr, to);
  c->Unlock();
  c->Release("find");
  return r;
}

int ConnLib::CheckHandle(CONN_HANDLE handle) {
  ConnLibConnection* c = FindConnection(handle);
  // The answer holds for the moment of the search only, since the connection may leave the table
  // right after it.
  if (!c) return CONN_ERR_HANDLE;
  c->Release("find");
  return CONN_SUCCESS;
}

int ConnLib::RegisterResolverClient() {
  // Registers once per instance. Later calls succeed without a second registration, and the id is
  // kept so that Cleanup can unregister it.
  if (resolverClient >= 0) return CONN_SUCCESS;
  int id = conn_kdns_register_client_ex(&conn_resolver_callback, 0);
  if (id < 0) return CONN_ERR_INIT;
  resolverClient = id;
  return CONN_SUCCESS;
}

int ConnLib::IoCtl(CONN_HANDLE handle, int command, void* argument, int size) {
  switch (command) {
    case CONNLIB_PRINT_STATISTICS:
      // Handle -1 means the library itself. With another handle the command goes on to that
      // connection, while the library commands below ignore the handle.
      if (handle != -1) break;
      PrintStatistics();
      return CONN_SUCCESS;
    case CONNLIB_REGISTER_RESOLVER:
      return RegisterResolverClient();
    case CONNLIB_COUNT_ERROR:
      statistics.errors++;
      return CONN_SUCCESS;
    case CONNLIB_STATISTICS:
      // A larger buffer is accepted, but only the bytes of the structure are filled.
      if (!argument || size < static_cast<int>(sizeof(ConnLibStatistics))) {
        conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(CONNLIB_STATISTICS,arg,size)= %d\n", CONN_ERR_ARG);
        return CONN_ERR_ARG;
      }
      memcpy(argument, &statistics, sizeof(ConnLibStatistics));
      return CONN_SUCCESS;
    default:
      break;
  }
  ConnLibConnection* c = Lookup(handle, "IoCtl(%d)", __LINE__);
  if (!c) return CONN_ERR_HANDLE;
  c->Lock();
  int r = c->Control(command, argument, size);
  c->Unlock();
  c->Release("find");
  return r;
}

int ConnLib::Close(CONN_HANDLE* handle, int mode, int flags) {
  if (!handle) {
    CONN_ARG_NULL(kUnit, "handle");
    return CONN_ERR_ARG;
  }
  ConnLibConnection* c = Lookup(*handle, "Close(%d)", __LINE__);
  if (!c) return CONN_ERR_HANDLE;
  // The port list is locked before the connection, here as in CancelIO and Cleanup. Taking the two
  // in the opposite order elsewhere could deadlock.
  c->LockPortList();
  c->Lock();
  int r = c->Close(mode, flags);
  c->Unlock();
  c->UnLockPortList();
  c->Release("find");
  // The caller's handle is cleared when the close is done, or is pending with mode 0. With another
  // mode a pending close leaves it usable, as an error does.
  if (r == CONN_SUCCESS || (r == CONN_PENDING && mode == 0)) *handle = -1;
  return r;
}

int ConnLib::CancelIO(CONN_HANDLE* handle) {
  if (!handle) {
    CONN_ARG_NULL(kUnit, "handle");
    return CONN_ERR_ARG;
  }
  ConnLibConnection* c = Lookup(*handle, "CancelIO(%d)", __LINE__);
  if (!c) return CONN_ERR_HANDLE;
  c->LockPortList();
  c->Lock();
  int r = c->CancelIO();
  c->Unlock();
  c->UnLockPortList();
  c->Release("find");
  return r;
}

int ConnLib::GetAddress(CONN_HANDLE handle, CONN_ADDRESS* local, CONN_ADDRESS* peer) {
  ConnLibConnection* c = Lookup(handle, "GetAddress(%d)", __LINE__);
  if (!c) return CONN_ERR_HANDLE;
  c->Lock();
  int r = c->GetAddresses(local, peer);
  c->Unlock();
  c->Release("find");
  return r;
}

int ConnLib::QueryConnection(CONN_HANDLE handle, uint32_t low, uint32_t high, uint32_t* cookieOut) {
  if (!cookieOut) {
    CONN_ARG_NULL(kUnit, "cookie");
    return CONN_ERR_ARG;
  }
  if (low == 0 && high == 0) {
    CONN_ARG_VALUE(kUnit, "id!=0");
    return CONN_ERR_ARG;
  }
  ConnLibConnection* c = Lookup(handle, "QueryConnection(%d)", __LINE__);
  if (!c) return CONN_ERR_HANDLE;
  c->Lock();
  // Joins the halves into one 64-bit id: high 1 and low 5 give 4294967301. The match guards
  // against a handle that now names a different connection.
  int64_t wanted = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  int64_t id = static_cast<int64_t>(c->GetConnectionId());
  int r = CONN_ERR_HANDLE;
  if (id == wanted) {
    *cookieOut = c->GetCookie();
    r = CONN_SUCCESS;  // stays locked until ReleaseConnection
  } else {
    // Only a match keeps the lock. After an error the caller must not call ReleaseConnection.
    c->Unlock();
  }
  c->Release("find");
  return r;
}

int ConnLib::SetupConnection(CONN_HANDLE handle, uint32_t low, uint32_t, uint32_t value) {
  ConnLibConnection* c = Lookup(handle, "SetupConnection(%d)", __LINE__);
  if (!c) return CONN_ERR_HANDLE;
  c->Lock();
  c->SetIdentity(static_cast<int32_t>(low), value);
  c->Unlock();
  c->Release("find");
  return CONN_SUCCESS;
}

int ConnLib::ReleaseConnection(CONN_HANDLE handle, int flags) {
  if (flags != 0) {
    CONN_ARG_VALUE(kUnit, "flags==0");
    return CONN_ERR_ARG;
  }
  ConnLibConnection* c = Lookup(handle, "ReleaseConnection(%d)", __LINE__);
  if (!c) return CONN_ERR_HANDLE;
  // Undoes the lock that a successful QueryConnection left held, so there is no Lock call here. It
  // must be called once for each such success, with the same handle.
  c->Unlock();
  c->Release("find");
  return CONN_SUCCESS;
}

int ConnLib::UpgradeSecurity(CONN_HANDLE handle, XKVList* parameters, int server, const void* message, int size) {
  if (handle == 0) {
    CONN_ARG_VALUE(kUnit, "handle");
    return CONN_ERR_ARG;
  }
  CONN_SC_CONFIG config;
  // Without parameters the connection receives this zeroed configuration. The options are read
  // before the connection is looked up, so its lock is not held meanwhile.
  memset(&config, 0, sizeof config);
  if (parameters) {
    conn_trace_if(CONN_TF_TRACE, "upgrade security\n");
    ReadTLSOptions(parameters, &config);
  }
  ConnLibConnection* c = Lookup(handle, "UpgradeSecurity(%d)", __LINE__);
  if (!c) return CONN_ERR_HANDLE;
  c->Lock();
  int r = c->UpgradeSecurity(&config, server, message, size);
  c->Unlock();
  c->Release("find");
  return r;
}

TKVListPrintFilter* ConnLib::GetTKVListPrintFilter() { return printFilter; }

int ConnLib::SetTKVListPrintFilter(XKVList* logFilter, XKVList* logFilterData) {
  // The old filter goes first, so a pointer obtained earlier from GetTKVListPrintFilter is no
  // longer valid. If the new one is refused, the instance is left with no filter, not with the old
  // one. Two null lists simply switch filtering off.
  delete printFilter;
  printFilter = nullptr;
  if (!logFilter && !logFilterData) return CONN_SUCCESS;
  printFilter = make_filter(logFilter, logFilterData);
  return printFilter ? CONN_SUCCESS : CONN_ERR_INIT;
}

int ConnLib::Cleanup() {
  threadModel->Lock(&tableLock);
  conn_trace("ConnCleanup: %s\n", conn_library_version());
  PrintStatistics();
  // Closing removes connections from the table, so each bucket is taken in a copy.
  std::vector<ConnLibConnection*> bucket;
  for (int i = 0; table && i < CONNLIB_TABLE_SIZE; ++i) {
    bucket.clear();
    for (conn_list_item_t* item = table[i].head; item; item = item->next) {
      ConnLibConnection* c = from_item(item);
      // This extra reference keeps the copied pointer valid even when closing drops the table's
      // own reference.
      c->Retain("cleanup");
      bucket.push_back(c);
    }
    for (ConnLibConnection* c : bucket) {
      c->LockPortList();
      c->Lock();
      c->Close(0, 0);
      c->Unlock();
      c->UnLockPortList();
    }
    // Whatever did not leave the table while closing leaves it now.
    for (ConnLibConnection* c : bucket) {
      // A successful removal shows that the table's reference is still there to release; otherwise
      // it has already been given back. The clean-up reference goes last, since it may be the
      // final one.
      if (conn_list_remove(&table[i], to_item(c))) c->Release("table");
      c->Release("cleanup");
    }
  }
  ConnNSCleanup();
  // The queue is closed after the connections and before the holder lets go of it, as it could not
  // be reached afterwards.
  if (IOQueue* queue = queueHolder.Get()) queue->Close(5000, 0);
  conn_block_flush();
  queueHolder.Set(nullptr);
  threadModel->Unlock(&tableLock);
  // The client is unregistered before the resolver shuts down. Setting the id back to -1 keeps a
  // second clean-up from unregistering it again and lets RegisterResolverClient start afresh.
  if (resolverClient >= 0) {
    conn_kdns_unregister_client(static_cast<uint32_t>(resolverClient));
    resolverClient = -1;
  }
  conn_kdns_shutdown();
  return CONN_SUCCESS;
}
