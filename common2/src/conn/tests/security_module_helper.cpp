// A security module for the loader tests, built once per version it reports. Its
// engines answer Control with 4242 so that a probe can tell them from the built-in one.
#include <stdint.h>
#include <string.h>

#include "tls/ISecurityModule.h"

namespace {

// The one interface id the exported QueryInterface answers to, compared byte for byte.
const ksip_uuid_t kModuleIid = {0xB96595E2, 0xA136, 0x4208, {0xB9, 0x98, 0xA8, 0x01, 0xA6, 0x53, 0x6C, 0xF3}};

// The count starts at zero, so whoever creates a channel must call AddRef before handing it out.
class TestChannel : public ISChannel {
 public:
  int AddRef() override { return ++refs_; }
  int Release() override {
    // After delete this the member is gone, so the last release returns a constant instead of
    // refs_.
    if (--refs_ == 0) {
      delete this;
      return 0;
    }
    return refs_;
  }
  int HandleConnect(int, const char*) override { return 0; }
  int HandleAccept(int, const char*) override { return 0; }
  int Write(const void*, int) override { return 0; }
  int HandleInput(const void*, int, int) override { return 0; }
  int Close() override { return 0; }
  int Control(int, void*, int) override { return 4242; }
  int Listen(int, const char*) override { return 0; }

 private:
  int refs_ = 0;
};

// The module lives as the static g_module, so AddRef and Release answer a constant 1 and free
// nothing.
class TestModule : public ISecurityModule {
 public:
  int32_t QueryInterface(const ksip_uuid_t&, void**) override { return KS_E_NOINTERFACE; }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  int CreateChannel(ISecuredConnection*, CONN_SC_CONFIG*, ISChannel** out) override {
    TestChannel* c = new TestChannel;
    // Takes the caller's reference: the count goes from 0 to 1, and a single Release destroys the
    // channel.
    c->AddRef();
    *out = c;
    return 0;
  }
  void SetLog(IKConnLog* log) override {
    if (log) log->Log(77, "test module got its log\n");
  }
  void SetLogLevel(int) override {}
  int GetVersion() override { return MODULE_VERSION; }
  const char* GetDescription() override { return "test module"; }
};

TestModule g_module;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QueryInterface(const ksip_uuid_t* iid, void** out) {
  // The null checks come first because memcmp reads through iid; a refusal leaves *out untouched.
  if (!iid || !out || memcmp(iid, &kModuleIid, sizeof(kModuleIid)) != 0) return KS_E_NOINTERFACE;
  *out = static_cast<ISecurityModule*>(&g_module);
  return 0;
}
