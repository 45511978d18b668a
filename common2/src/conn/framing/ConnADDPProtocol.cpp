/*
 * Runs a keep-alive on top of the length-framed protocol with a single one-shot timer. Input
 * normally just notes the time, and the expiring timer decides whether to wait on, poll or close.
 * A client sends 'I' once connected, which sets the period and tracing of the peer; a later change
 * goes out as 'R'. Restart arms polling and TimerExpired carries the cycle on. They share
 * addpFlags, lastActivity and timerId, where timerId 0 means that no timer is pending.
 */
#include "ConnADDPProtocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "instance/ConnTimerEntry.h"
#include "ports/PortFactory.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/base/conn_clock.h"
#include "api/conn_time_text.h"
#include "api/conn_trace.h"
#include "common2/src/base/xkvlist.h"

namespace {

const char kTimerName[] = "$addp";
// The id of the closing line in the log catalogues.
const int kTimedOutMessage = 7041;
const uint32_t kValueMask = 0xFFFFFFu;
// Bits 0 to 22 hold milliseconds and bit 23 the trace request. The longest configurable period,
// 3600000, is below 8388607 and so cannot reach the trace bit.
const uint32_t kTimeoutMask = 0x7FFFFFu;
const int kVersionAnswer = 512;

// Trace modes by name: the first occurrence of the text must start an entry, and the
// number after the next '=' is the mode.
const char kTraceModes[] = "`false`no`off`1=0; `true`yes`on`local`2=1; `remote`3=2; `both`full`4=3;";

struct TraceName {
  uint32_t mode;
  const char* text;
};
static const TraceName kTraceNames[] = {
    {0, "off"},
    {1, "local"},
    {2, "remote"},
    {3, "both"},
};

const char* trace_name(uint32_t mode) {
  for (const TraceName& row : kTraceNames)
    if (row.mode == mode) return row.text;
  return "error";
}

// -1 when the text names no mode.
int decode_trace_mode(const char* text) {
  if (!text || !*text) return -1;
  // A prefix of a name matches too, and case matters. "on" is first found right after a backquote
  // and the next '=' gives 1; "4" gives 3, which is both trace bits; "o" is first found inside
  // "no" and is refused.
  const char* found = strstr(kTraceModes, text);
  if (!found || found == kTraceModes || found[-1] != '`') return -1;
  const char* equals = strchr(found, '=');
  if (!equals || equals[1] < '0' || equals[1] > '9') return -1;
  return equals[1] - '0';
}

bool carries_timeout(char command) { return command == 'I' || command == 'R' || command == 'r'; }

// The cookie is used as a connection handle and not as an object pointer, so the callback itself
// never touches a protocol object that may be gone when the timer fires.
int timer_expired(CONN_EVENT* event) {
  if (!event) return CONN_ERR_ARG;
  return ConnIoCtl(static_cast<CONN_HANDLE>(event->cookie), PROTOCOL_ADDP_TIMER, event,
                   static_cast<int>(sizeof(*event)));
}

// Reads a timeout in seconds ("2.5" and 10 alike) into milliseconds; false leaves the
// field as it was.
bool read_timeout(XKVList* params, const char* key, int32_t* field) {
  int found = 0;
  XKVPair* pair = xkvlist_find(params, key, &found);
  if (!pair) {
    conn_trace_if(CONN_TF_DEBUG, "addp key %s is not specified\n", key);
    return false;
  }
  int type = static_cast<int>(pair->type & 0xF);
  const char* text = type == XKV_STRING ? xkvpair_string(pair) : nullptr;
  long long ms = 0;
  if (text && strchr(text, '.')) {
    char* end = nullptr;
    double seconds = strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds > -1e12 && seconds < 1e12)) {
      conn_trace_if(CONN_TF_ERROR, "addp: incorrect timeout %s:%s\n", key, text);
      return false;
    }
    ms = static_cast<long long>(seconds * 1000.0);
  } else if (text) {
    long long seconds = strtoll(text, nullptr, 10);
    // Clamping before the multiplication prevents overflow. A huge value becomes 1000000000000 ms
    // and fails the upper limit; a hugely negative one becomes -1000 ms and fails the test for
    // less than zero.
    if (seconds > 1000000000LL || seconds < -1000000000LL) seconds = seconds > 0 ? 1000000000LL : -1;
    ms = seconds * 1000;
  } else if (type == XKV_INT || type == XKV_INT64 || type == XKV_DOUBLE) {
    ms = static_cast<long long>(xkvpair_int(pair)) * 1000;
  } else {
    return false;
  }
  if (ms > ADDP_MAX_TIMEOUT_MS) {
    conn_trace_if(CONN_TF_ERROR, "addp: incorrect timeout %s:%s,%d\n", key, text ? text : "empty",
                  ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
    return false;
  }
  // Zero passes and means off; a negative value is ignored without a trace.
  if (ms < 0) return false;
  *field = static_cast<int32_t>(ms);
  return true;
}

int make_addp(ConnPort* owner, const void*, ConnPort** result) {
  *result = new (std::nothrow) ConnADDPProtocol(owner);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

}  // namespace

ConnADDPProtocol::ConnADDPProtocol(ConnPort* ownerPort)
    : ConnSimpleProtocol(ownerPort),
      mode(ADDP_MODE_SIMPLE),
      localTimeout(0),
      remoteTimeout(0),
      peerValue(0),
      addpFlags(0),
      pollCounter(0),
      lastActivity(0),
      timerId(0) {}

// The clone takes over the mode and the local period but none of the running state. Copying
// timerId would make two destructors delete the same timer.
ConnADDPProtocol::ConnADDPProtocol(const ConnADDPProtocol& other)
    : ConnSimpleProtocol(other),
      mode(other.mode),
      localTimeout(other.localTimeout),
      remoteTimeout(0),
      peerValue(0),
      addpFlags(0),
      pollCounter(0),
      lastActivity(0),
      timerId(0) {}

ConnADDPProtocol::~ConnADDPProtocol() { StopTimer(); }

const char* ConnADDPProtocol::GetName() { return "addp"; }

int ConnADDPProtocol::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = new (std::nothrow) ConnADDPProtocol(*this);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

int ConnADDPProtocol::GetControlSize(const unsigned char* bytes, int count) {
  return count >= 2 && bytes[0] == 'p' && bytes[1] == '2' ? ADDP_CONTROL_SIZE : 0;
}

// 'I' with value 0x802710 prints as -AI[t/o:10000,trace], with the period and the trace bit shown
// apart; 'X' with 30 prints as -AXoff[30 sec].
void ConnADDPProtocol::TracePacket(char command, uint32_t value, char direction) {
  char name[8];
  if (command == 'X')
    snprintf(name, sizeof(name), "%s", value ? "Xoff" : "Xon");
  else
    snprintf(name, sizeof(name), "%c", command);
  bool timeout = carries_timeout(command);
  const char* suffix = "";
  if (timeout && (value & ADDP_VALUE_TRACE))
    suffix = ",trace";
  else if (command == 'X' && value)
    suffix = " sec";
  conn_trace("-A%s[%s%d%s]-%c-%d @%s\n", name, timeout ? "t/o:" : "",
             static_cast<int>(timeout ? value & kTimeoutMask : value), suffix, direction, GetPortHandle(),
             conn_time_text_now('S'));
}

int ConnADDPProtocol::SendControl(char command, uint32_t value) {
  // Only 24 bits travel, high byte first: 10000 is sent as 00 27 10. Handles and the poll counter
  // are cut to the same width.
  value &= kValueMask;
  unsigned char packet[ADDP_CONTROL_SIZE] = {'p',
                                             '2',
                                             static_cast<unsigned char>(command),
                                             static_cast<unsigned char>(value >> 16),
                                             static_cast<unsigned char>(value >> 8),
                                             static_cast<unsigned char>(value)};
  if (Tracing()) TracePacket(command, value, '>');
  conn_iobuf_t buffer = {packet, ADDP_CONTROL_SIZE};
  // Control packets travel raw between the framed messages.
  return ConnPort::Send(&buffer, 1, nullptr, nullptr);
}

void ConnADDPProtocol::StartTimer(int64_t period) {
  if (period <= 0) return;
  if (period > 0x7FFFFFFF) period = 0x7FFFFFFF;
  CONN_TIMER_INFO info;
  memset(&info, 0, sizeof(info));
  info.name = kTimerName;
  info.handle = static_cast<uint32_t>(GetTopHandle());
  uint32_t id = 0;
  int r = ConnAddTimer(&info, &timer_expired, static_cast<int>(period), &id);
  if (CONN_FAILED(r)) {
    conn_trace_if(CONN_TF_TRACE, "ConnAddTimer(&info,addp_timer,timeout,&id)= %d\n", r);
    // With timerId left at 0, the next input on an active side makes Restart try to create the
    // timer again.
    id = 0;
  }
  timerId = id;
}

void ConnADDPProtocol::StopTimer() {
  if (!timerId) return;
  ConnDeleteTimer(&timerId);
  timerId = 0;
}

// Forced calls bring a new period and decide whether polling is active; unforced calls report
// input. With a timer pending, input just stores the time, so a busy connection does not delete
// and create a timer for each message. TimerExpired later extends the wait from the stored time.
void ConnADDPProtocol::Restart(bool forced, int period) {
  if (forced) {
    if (period > 0)
      addpFlags |= ADDP_ACTIVE;
    else
      addpFlags &= ~ADDP_ACTIVE;
  }
  addpFlags &= ~ADDP_POLL_OUTSTANDING;  // any input answers a poll
  if (addpFlags & ADDP_ACTIVE) {
    if (timerId && forced) {
      StopTimer();
      StartTimer(period);
    } else if (timerId) {
      lastActivity = conn_monotonic_ms();
      if (lastActivity == 0) lastActivity = 1;  // 0 means none
    } else {
      lastActivity = 0;
      StartTimer(period);
    }
  } else if (!(addpFlags & ADDP_SUSPENDED)) {
    StopTimer();  // a suspended side keeps its resume timer
  }
}

void ConnADDPProtocol::SendInit() {
  if (Tracing()) cmn_log(0, "(addp-init) client side ADDP timeout=%d\n", localTimeout);
  uint32_t value = static_cast<uint32_t>(remoteTimeout) & kTimeoutMask;
  // The receiver turns this bit into its own local trace flag in HandleControl.
  if (addpFlags & ADDP_TRACE_REMOTE) value |= ADDP_VALUE_TRACE;
  SendControl('I', value);
  Restart(true, localTimeout);
}

int ConnADDPProtocol::Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS* local, int connectMode) {
  int r = ConnSimpleProtocol::Connect(remote, local, connectMode);
  // With bit 0 of connectMode set nothing is announced here; RaiseEvent does it when the connected
  // event arrives.
  if (r == CONN_SUCCESS && !(connectMode & 1) && mode == ADDP_MODE_CLIENT) SendInit();
  return r;
}

int ConnADDPProtocol::Connect2(const CONN_ADDRINFO_EX* info, int connectMode) {
  int r = ConnSimpleProtocol::Connect2(info, connectMode);
  if (r == CONN_SUCCESS && !(connectMode & 1) && mode == ADDP_MODE_CLIENT) SendInit();
  return r;
}

int ConnADDPProtocol::RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) {
  // The announcement comes before the base class handles the event, so 'I' is sent ahead of what a
  // handler of that event may send. 103 is the kind that ConnExternalProtocol.cpp names
  // kSecureConnected.
  if ((kind == PORT_EVENT_CONNECTED || kind == 103) && mode == ADDP_MODE_CLIENT) SendInit();
  return ConnSimpleProtocol::RaiseEvent(kind, data, length, address);
}

int ConnADDPProtocol::HandleInput(void* data, int length, CONN_ADDRESS* address, int flags) {
  // A refused stream is dead: its bytes keep nothing alive.
  if (ReceiveState() != RX_FAILED) Restart(false, localTimeout);
  return ConnSimpleProtocol::HandleInput(data, length, address, flags);
}

// With a period of 10000 ms, a timer started at 0 and input at 4000, the expiry at 10000 finds
// 4000 ms left and waits until 14000. Without further input it then polls and waits until 24000,
// where the unanswered poll closes the connection. Input in between clears the outstanding flag
// and begins the cycle again.
int ConnADDPProtocol::TimerExpired() {
  timerId = 0;  // a one-shot timer is gone once it fired
  if (addpFlags & ADDP_SUSPENDED) {
    if (Tracing()) cmn_log(0, "(addp-timer) ADDP resumed for %d\n", GetPortHandle());
    addpFlags &= ~(ADDP_SUSPENDED | ADDP_POLL_OUTSTANDING);
    // With no local period there is nothing to resume; otherwise the same checks follow as on a
    // normal expiry.
    if (localTimeout == 0) return CONN_SUCCESS;
    addpFlags |= ADDP_ACTIVE;
  }
  if (lastActivity) {
    int64_t rest = localTimeout - (conn_monotonic_ms() - lastActivity);
    lastActivity = 0;
    if (rest > 0) {
      StartTimer(rest);
      return CONN_SUCCESS;
    }
  }
  // A whole period has passed since the poll without input, which would have cleared the flag in
  // Restart. No new timer is started on this path. remoteTimeout is printed as a socket because
  // the peer's 'i' put its handle there.
  if (addpFlags & ADDP_POLL_OUTSTANDING) {
    cmn_log(kTimedOutMessage, "ADDP: closing %d - timed out (%d msec), remote socket [%d]\n", GetPortHandle(),
            localTimeout, remoteTimeout);
    raise_exception(CONN_ERR_TIMEOUT, 0, nullptr);
    return CONN_SUCCESS;
  }
  ++pollCounter;
  SendControl('P', static_cast<uint32_t>(pollCounter));
  addpFlags |= ADDP_POLL_OUTSTANDING;
  if (localTimeout > 0) StartTimer(localTimeout);
  return CONN_SUCCESS;
}

int ConnADDPProtocol::Control(int command, void* argument, int size) {
  switch (command) {
    case PROTOCOL_ADDP_TIMER:
      return TimerExpired();
    case PROTOCOL_ADDP_XOFF: {
      if (!argument || size < static_cast<int>(sizeof(int))) {
        conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(int,arg,size)= %d\n", CONN_ERR_ARG);
        return CONN_ERR_ARG;
      }
      int seconds = *static_cast<int*>(argument);
      // Zero is refused because an 'X' with value 0 means Xon on the wire.
      if (seconds <= 0) return CONN_ERR_ARG;
      if (seconds > ADDP_MAX_TIMEOUT_MS / 1000) seconds = ADDP_MAX_TIMEOUT_MS / 1000;
      SendControl('X', static_cast<uint32_t>(seconds));
      // This side pauses as well: its own timer runs for the suspended time instead of the local
      // period.
      Restart(true, seconds * 1000);
      return CONN_SUCCESS;
    }
    case PROTOCOL_ADDP_XON:
      SendControl('X', 0);
      Restart(true, localTimeout);
      return CONN_SUCCESS;
    default:
      return ConnSimpleProtocol::Control(command, argument, size);
  }
}

int ConnADDPProtocol::HandleControl(const unsigned char* packet, int length) {
  if (length < ADDP_CONTROL_SIZE) return CONN_ERR_PROTOCOL;
  char command = static_cast<char>(packet[2]);
  uint32_t value = (static_cast<uint32_t>(packet[3]) << 16) | (static_cast<uint32_t>(packet[4]) << 8) | packet[5];
  if (Tracing()) TracePacket(command, value, '<');
  switch (command) {
    // The client's announcement sets the period of this side; a period of 0 makes the forced
    // Restart clear the active flag. The answer carries the port handle, which the client keeps in
    // remoteTimeout.
    case 'I':
      addpFlags = (addpFlags & ~ADDP_TRACE_LOCAL) | ((value & ADDP_VALUE_TRACE) ? ADDP_TRACE_LOCAL : 0);
      localTimeout = static_cast<int32_t>(value & kTimeoutMask);
      Restart(true, localTimeout);
      SendControl('i', static_cast<uint32_t>(GetPortHandle()));
      break;
    case 'i':
      remoteTimeout = static_cast<int32_t>(value);
      Restart(false, localTimeout);
      break;
    case 'P':
      Restart(false, localTimeout);
      SendControl('p', value);
      break;
    case 'R': {
      // The old period goes back in 'r', so it is saved before the new one replaces it.
      int32_t previous = localTimeout;
      addpFlags = (addpFlags & ~ADDP_TRACE_LOCAL) | ((value & ADDP_VALUE_TRACE) ? ADDP_TRACE_LOCAL : 0);
      localTimeout = static_cast<int32_t>(value & kTimeoutMask);
      Restart(true, localTimeout);
      SendControl('r', static_cast<uint32_t>(previous));
      break;
    }
    case 'V':
      peerValue = static_cast<int32_t>(value);
      Restart(false, localTimeout);
      SendControl('v', kVersionAnswer);
      break;
    case 'X':
      if (value > 0) {
        // The old timer goes first, since timerId can hold only one and the resume timer takes its
        // place. With the active flag cleared and the suspended one set, Restart leaves that timer
        // alone when further input arrives.
        StopTimer();
        addpFlags &= ~ADDP_ACTIVE;
        addpFlags |= ADDP_SUSPENDED;
        int seconds = static_cast<int>(value);
        if (seconds > ADDP_MAX_TIMEOUT_MS / 1000) {
          conn_trace("addp: incorrect Xoff timeout %d, 1h used \n", seconds);
          seconds = ADDP_MAX_TIMEOUT_MS / 1000;
        }
        StartTimer(static_cast<int64_t>(seconds) * 1000);
      } else {
        // The flag is cleared first so that, with a local period of 0, Restart stops the resume
        // timer instead of keeping it.
        addpFlags &= ~ADDP_SUSPENDED;
        Restart(true, localTimeout);
      }
      break;
    default:  // 'p', 'r', 'v' and unknown letters only count as activity
      Restart(false, localTimeout);
      break;
  }
  return CONN_SUCCESS;
}

void ConnADDPProtocol::PrintSettings(const char* word) {
  char local[32];
  char remote[32];
  if (localTimeout)
    snprintf(local, sizeof(local), "%d msec", localTimeout);
  else
    snprintf(local, sizeof(local), "OFF");
  if (remoteTimeout)
    snprintf(remote, sizeof(remote), "%d msec", remoteTimeout);
  else
    snprintf(remote, sizeof(remote), "OFF");
  cmn_log(0, "(%s) local %s, remote %s, trace %s\n", word, local, remote, trace_name(addpFlags & ADDP_TRACE_MASK));
}

// A missing or unknown protocol name leaves the settings as they are and still reports success. On
// a connected port new settings go to the peer at once as 'R'; otherwise they wait for SendInit.
int ConnADDPProtocol::Configure(XKVList* params) {
  if (!params) {
    if (Tracing()) cmn_log(0, "addp_xconfig: NULL proto params\n");
    return CONN_SUCCESS;
  }
  int found = 0;
  const char* name = xkvlist_get_string(params, "protocol", &found);
  if (!name) {
    if (Tracing()) cmn_log(0, "addp_xconfig: protocol name is not specified\n");
    return CONN_SUCCESS;
  }
  if (cmn_stricmp(name, "default") == 0 || cmn_stricmp(name, "simple") == 0) {
    StopTimer();
    mode = ADDP_MODE_SIMPLE;
    return CONN_SUCCESS;
  }
  if (cmn_stricmp(name, "addp") != 0) {
    if (Tracing()) cmn_log(0, "addp_xconfig: unknown protocol name %s\n", name);
    return CONN_SUCCESS;
  }
  // Remembered so that a change that turns local tracing off is still logged.
  bool tracedBefore = Tracing();
  mode = ADDP_MODE_CLIENT;
  read_timeout(params, "addp-timeout", &localTimeout);
  // remoteTimeout is written in either case. On a live connection it may hold the peer's handle,
  // which would otherwise go out in 'R' as a period.
  if (!read_timeout(params, "addp-remote-timeout", &remoteTimeout)) remoteTimeout = localTimeout;
  const char* trace = xkvlist_get_string(params, "addp-trace", &found);
  cmn_log(0, "addp-trace %s\n", trace ? trace : "(null)");
  if (trace) {
    // The bits change only if the key is present. An unknown name clears both just as "off" does,
    // because -1 and 0 alike add nothing.
    addpFlags &= ~ADDP_TRACE_MASK;
    int traceMode = decode_trace_mode(trace);
    if (traceMode > 0) addpFlags |= static_cast<uint32_t>(traceMode) & ADDP_TRACE_MASK;
  }
  if (GetState() == PORT_STATE_CONNECTED) {
    if (Tracing() || tracedBefore) PrintSettings("addp_reconfig");
    uint32_t value = static_cast<uint32_t>(remoteTimeout) & kTimeoutMask;
    if (addpFlags & ADDP_TRACE_REMOTE) value |= ADDP_VALUE_TRACE;
    SendControl('R', value);
    Restart(true, localTimeout);
  } else {
    PrintSettings("addp_xconfig");
  }
  return CONN_SUCCESS;
}

extern "C" {

int conn_register_addp_protocol(void) { return RegisterPortClass(PORT_CLASS_ADDP_PROTOCOL, &make_addp); }

int conn_addp_xoff(CONN_HANDLE handle, int seconds) {
  int timeout = seconds;
  int r = ConnIoCtl(handle, PROTOCOL_ADDP_XOFF, &timeout, static_cast<int>(sizeof(timeout)));
  if (r == CONN_SUCCESS) return 0;
  conn_trace_if(CONN_TF_DEBUG, "ConnIoCtl((CONN_HANDLE)fd,PROTOCOL_ADDP_XOFF,&tout,sizeof(tout))=%d\n", r);
  return -1;
}

int conn_addp_xon(CONN_HANDLE handle) {
  int r = ConnIoCtl(handle, PROTOCOL_ADDP_XON, nullptr, 0);
  if (r == CONN_SUCCESS) return 0;
  conn_trace_if(CONN_TF_DEBUG, "ConnIoCtl((CONN_HANDLE)fd,PROTOCOL_ADDP_XON,0,0)=%d\n", r);
  return -1;
}

}  // extern "C"
