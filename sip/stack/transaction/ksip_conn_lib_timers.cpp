// The adapter over the connection library's timer entries. It switches itself on when
// the library's timer header is part of the build; until then the stack has no default
// timers and a timer source must be installed.
#include "ksip_lib_timers.h"

#if __has_include("common2/src/conn/instance/ConnTimerEntry.h")
#include "common2/src/conn/instance/ConnTimerEntry.h"

namespace {

class KSIPConnLibTimers : public CKSIPLibTimers {
 public:
  int AddTimer(const TKSIPTimerInfo* info, ksip_timer_proc_t proc, int timeout_ms, uint32_t* id) override {
    CONN_TIMER_INFO record = {};
    if (info) {
      // The event brings back the user pointer as its id and the argument as its cookie.
      uint64_t user = reinterpret_cast<uintptr_t>(info->user);
      record.name = info->name;
      record.flags = info->flags;
      record.handle = static_cast<uint32_t>(info->argument);
      record.id_low = static_cast<uint32_t>(user);
      record.id_high = static_cast<uint32_t>(user >> 32);
    }
    return ConnAddTimer(&record, proc, timeout_ms, id);
  }
  int DeleteTimer(uint32_t* id) override { return ConnDeleteTimer(id); }
};

KSIPConnLibTimers g_conn_timers;

}  // namespace

CKSIPLibTimers* ksip_conn_lib_timers() { return &g_conn_timers; }

#else

CKSIPLibTimers* ksip_conn_lib_timers() { return nullptr; }

#endif
