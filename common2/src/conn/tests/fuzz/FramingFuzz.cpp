// Fuzz target: the input path of each framing protocol (simple, keep-alive, setup and
// an application's own through the external protocol) between a connection port that
// takes the packets and a transport port that takes what is sent. The first byte
// chooses the protocol, the second where the bytes are split into two inputs.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "framing/ConnADDPProtocol.h"
#include "framing/ConnExternalProtocol.h"
#include "framing/ConnProtocol.h"
#include "framing/ConnSetupProtocol.h"
#include "framing/ConnSimpleProtocol.h"
#include "instance/ConnTimerEntry.h"
#include "ports/IOPort.h"

namespace {

class Upper : public ConnPort {
 public:
  const char* GetName() override { return "conn"; }
  int RaiseEvent(int, void*, int, CONN_ADDRESS*) override { return CONN_SUCCESS; }
  int HandleInput(void*, int, CONN_ADDRESS*, int) override { return CONN_SUCCESS; }
  int Clone(ConnPort** result) override {
    *result = new Upper();
    return CONN_SUCCESS;
  }
  int record[64] = {};
};

class Lower : public ConnPort {
 public:
  Lower() { state = PORT_STATE_CONNECTED; }
  const char* GetName() override { return "lower"; }
  int GetPortHandle() override { return 9; }
  int GetState() override { return state; }
  int Close(int, int) override {
    state = PORT_STATE_CLOSED;
    return CONN_SUCCESS;
  }
  int Control(int command, void*, int) override { return command == PORT_STOP_EVENTS ? CONN_SUCCESS : CONN_ERR_IOCTL; }
  int Send(const conn_iobuf_t* buffers, int count, void*, const CONN_ADDRESS*) override {
    for (int i = 0; i < count; ++i) sent += buffers[i].length;
    return CONN_SUCCESS;
  }
  long sent = 0;
};

connection* record_of(ConnPort* above) {
  Upper* u = dynamic_cast<Upper*>(above);
  return u ? reinterpret_cast<connection*>(u->record) : nullptr;
}
int add_request(ConnPort*, char* packet, int, CONN_ADDRESS*, int) {
  free(packet);
  return CONN_SUCCESS;
}
int dispatch(ConnPort*, void*) { return CONN_SUCCESS; }
void set_protocol(ConnPort*, ConnProtocol*) {}
const char* name_of(ConnPort*) { return "fuzz"; }
int add_timer(const CONN_TIMER_INFO*, conn_event_proc_t, int, uint32_t* id) {
  if (id) *id = 1;
  return CONN_SUCCESS;
}
int delete_timer(uint32_t* id) {
  if (id) *id = 0;
  return CONN_SUCCESS;
}
int io_ctl(CONN_HANDLE, int, void*, int) { return CONN_ERR_HANDLE; }

// An application's framing: a two-byte length, then the packet.
int scan(void*, const char* data, int length) {
  if (length < 2) return 0;
  return 2 + ((static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]));
}
int extract(void*, const char* data, int n, char** packet, int* length) {
  *packet = const_cast<char*>(data) + 2;
  *length = n - 2;
  return 0;
}
protocol g_descriptor = {nullptr, nullptr, scan, extract, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    static const ConnProtocolLink link = {record_of, add_request, dispatch, set_protocol};
    static const conn_test::TimerHooks timers = {add_timer, delete_timer};
    static const conn_test::InstanceHooks instance = {io_ctl, nullptr};
    ConnProtocol::SetConnectionLink(&link);
    ConnProtocol::SetConnectionNameLookup(name_of);
    conn_test::set_timer_hooks(&timers);
    conn_test::set_instance_hooks(&instance);
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  Upper* upper = new Upper();
  ConnProtocol* p;
  switch (data[0] % 4) {
    case 0: p = new ConnSimpleProtocol(upper); break;
    case 1: p = new ConnADDPProtocol(upper); break;
    case 2: p = new ConnSetupProtocol(upper); break;
    default: p = new ConnExternalProtocol(upper, &g_descriptor); break;
  }
  Lower* lower = new Lower();
  upper->Bind(p);
  p->Bind(lower);
  p->Attach();
  const uint8_t* bytes = data + 2;
  size_t n = size - 2;
  size_t split = n ? data[1] % (n + 1) : 0;
  // Each input in a buffer of its own size; the setup protocol may replace itself, so
  // input always goes to whatever sits above the transport now.
  std::vector<char> one(bytes, bytes + split), two(bytes + split, bytes + n);
  if (!one.empty()) lower->prev->HandleInput(one.data(), static_cast<int>(one.size()), nullptr, 0);
  if (!two.empty() && lower->prev) lower->prev->HandleInput(two.data(), static_cast<int>(two.size()), nullptr, 0);
  upper->Destroy();
  return 0;
}
