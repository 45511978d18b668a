// Length framing plus a keep-alive: each side polls a silent peer with 6-byte control
// packets between the framed messages, answers the peer's polls, and declares the
// connection dead when a poll stays unanswered for a whole period. The client announces
// the period the server must use; either side may suspend the other's polling for a
// while (Xoff) and resume it (Xon). The timer reaches the protocol as control 2002 on
// the connection, so everything runs on the polling thread under the connection's lock.
#pragma once
#include <stdint.h>

#include "ConnSimpleProtocol.h"

typedef int CONN_HANDLE;

// Protocol control commands.
#define PROTOCOL_ADDP_TIMER 2002
#define PROTOCOL_ADDP_XOFF 2003
#define PROTOCOL_ADDP_XON 2004

// Modes.
#define ADDP_MODE_SIMPLE 0
#define ADDP_MODE_CLIENT 4

// Bits of the keep-alive flags.
#define ADDP_TRACE_LOCAL 0x1u
#define ADDP_TRACE_REMOTE 0x2u
#define ADDP_TRACE_MASK 0x3u
#define ADDP_ACTIVE 0x4u
#define ADDP_POLL_OUTSTANDING 0x8u
#define ADDP_SUSPENDED 0x10u

// Longest period either side may ask for, in milliseconds.
#define ADDP_MAX_TIMEOUT_MS 3600000
#define ADDP_CONTROL_SIZE 6
// Bit of the 24-bit value of 'I', 'R' and 'r' that carries the trace request.
#define ADDP_VALUE_TRACE 0x800000u

class ConnADDPProtocol : public ConnSimpleProtocol {
 public:
  explicit ConnADDPProtocol(ConnPort* owner);
  ~ConnADDPProtocol() override;

  const char* GetName() override;
  int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int mode) override;
  int Connect2(const CONN_ADDRINFO_EX* info, int mode) override;
  int Control(int command, void* argument, int size) override;
  int RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) override;
  int HandleInput(void* data, int length, CONN_ADDRESS* address, int flags) override;
  int Clone(ConnPort** result) override;
  // Reads "protocol", "addp-timeout", "addp-remote-timeout" and "addp-trace"; always 0.
  int Configure(XKVList* params) override;
  int GetControlSize(const unsigned char* header, int count) override;
  int HandleControl(const unsigned char* packet, int length) override;

  int32_t mode;
  int32_t localTimeout;   // ms, 0 = off
  int32_t remoteTimeout;  // ms asked of the peer; the peer's handle after its 'i'
  int32_t peerValue;
  uint32_t addpFlags;
  int32_t pollCounter;
  int64_t lastActivity;  // monotonic ms, 0 = none
  uint32_t timerId;

 protected:
  ConnADDPProtocol(const ConnADDPProtocol& other);

 private:
  bool Tracing() const { return (addpFlags & ADDP_TRACE_LOCAL) != 0; }
  int SendControl(char command, uint32_t value);
  void TracePacket(char command, uint32_t value, char direction);
  void SendInit();
  void Restart(bool forced, int period);
  void StartTimer(int64_t period);
  void StopTimer();
  int TimerExpired();
  void PrintSettings(const char* word);
};

extern "C" {
// Makes the class available to the stack assembly; 0.
int conn_register_addp_protocol(void);
// Asks the peer of a keep-alive connection to stop polling for that many seconds (at
// most 3600), and resumes it; 0 or -1.
int conn_addp_xoff(CONN_HANDLE handle, int seconds);
int conn_addp_xon(CONN_HANDLE handle);
}
