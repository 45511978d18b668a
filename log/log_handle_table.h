// The process-wide table that maps log handles to servers. A handle is the entry's
// index in the low 16 bits and the entry's generation above, so that a closed handle
// is refused even after its entry has been reused.
#pragma once
#include "IKLog.h"

class TLogServer;

extern "C" {

int log_handle_table_init(int entries);
// The new handle (one reference taken), or -1 for a null server or a full table.
int log_handle_alloc(TLogServer* server);
// 0, or -1 when the handle is not in the table; the table's reference is released.
int log_handle_free(int handle);
int log_close_handle(int handle);
// 0 and the interface (counted), or -1.
int log_query_interface(int handle, void** out, const KGUID* iid);
int log_release_server(int handle, TLogServer* server);
// The verbose level of the handle's server; 6 for a handle not in the table.
int log_get_verbose_level(int handle);

}  // extern "C"

// Holds a counted server and its lock for one call through a handle.
class TLogHandleGuard {
 public:
  explicit TLogHandleGuard(int handle);
  ~TLogHandleGuard();
  TLogServer* server() const { return m_server; }
  TLogHandleGuard(const TLogHandleGuard&) = delete;
  TLogHandleGuard& operator=(const TLogHandleGuard&) = delete;

 private:
  int m_handle;
  TLogServer* m_server;
};
