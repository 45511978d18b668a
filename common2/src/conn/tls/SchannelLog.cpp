/*
 * Hands a module's log lines to the common log sink through a reference-counted interface. The
 * count starts at 0, so the creator must take a reference before a Release can balance it.
 */
#include "SchannelLog.h"

#include "common2/src/base/cmn_log.h"

extern "C" const ksip_uuid_t IID_IKConnLog = {0xE2649F47, 0x3594, 0x44B5, {0x8A, 0x63, 0x66, 0x11, 0x6F, 0x57, 0xD1, 0x91}};

int32_t SchannelLog::QueryInterface(const ksip_uuid_t& iid, void** out) {
  // A refused id leaves out unwritten; a match takes a reference even when out is null.
  if (!ks_iid_equal(iid, IID_IKConnLog)) return KS_E_NOINTERFACE;
  ++refs_;
  if (out) *out = static_cast<IKConnLog*>(this);
  return 0;
}

int32_t SchannelLog::AddRef() { return ++refs_; }

int32_t SchannelLog::Release() {
  if (--refs_ == 0) {
    delete this;
    // The object is gone here, so the literal 0 stands in for refs_.
    return 0;
  }
  return refs_;
}

int SchannelLog::Log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = cmn_vlog(level, format, ap);
  va_end(ap);
  return n;
}

int SchannelLog::LogV(int level, const char* format, va_list args) { return cmn_vlog(level, format, args); }

int SchannelLog::Print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = cmn_vlog(0, format, ap);
  va_end(ap);
  return n;
}

int SchannelLog::PrintV(const char* format, va_list args) { return cmn_vlog(0, format, args); }
