/*
 * Other threads reach the main loop through text: ks_mlc_post formats a command line and sends it
 * on the write socket, and the loop's conn_run hands the read socket to ks_mlc_dispatch. That
 * function cuts the received bytes into lines, and run_line picks an account (under mxAcct), a
 * call (under mxCall) or the device code by the first character. Work that does not fit into a
 * line goes through ks_mlc_call, which queues a record and sends '~' to wake the loop. The order
 * is ks_mlc_start, a posted 'Q', then ks_mlc_stop, which joins the thread. The account table below
 * shares mxAcct with the account commands.
 */
#include "KSeptMLC.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "KSeptBase.h"
#include "KSeptDevList.h"
#include "KSeptNotificationClient.h"
#include "KsEndpointCore.h"
#include "KsLogger.h"
#include "common2/src/base/CKThread.h"
#include "common2/src/conn/api/conn_connection.h"
#include "common2/src/conn/ports/conn_socket.h"
#include "signalling/KSeptAccount.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/sipconn_glue.h"

CKMutex mxAcct;
CKMutex mxCall;
CKMutex mxCalls;
CKMutex mxVideo;

namespace {

CKMutex g_clock_lock;
// Both ends are atomic because posting threads read them while start, stop and the last tick
// change them; -1 means that there is no socket.
std::atomic<int> g_read{-1};
std::atomic<int> g_write{-1};
CKThread* g_thread = nullptr;
std::atomic<bool> g_running{false};
// The main-loop thread's id while it runs.
std::atomic<unsigned> g_loop_thread{0};
// Set by the new thread, so that its first tick initialises the ICE library on the loop thread
// itself.
std::atomic<bool> g_first_tick{false};
int64_t g_tick_start = 0;  // under g_clock_lock
bool g_tick_started = false;
// How long the network part of the previous tick took; it is only logged when the next tick comes
// late.
int g_poll_ms = 0;
// Text received that does not end in a newline yet; only the main loop touches it.
std::string g_line_buffer;

// Work of other threads waiting for the loop (ks_mlc_call), and the loop's thread.
struct LoopCall {
  // The record lives on the stack of the waiting caller, so nobody may touch it once that caller
  // has seen done.
  void (*fn)(void*);
  void* data;
  bool done;
};
std::mutex g_calls_lock;
std::condition_variable g_calls_done;
std::deque<LoopCall*> g_calls;

void run_loop_calls() {
  for (;;) {
    LoopCall* c = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_calls_lock);
      if (g_calls.empty()) return;
      c = g_calls.front();
      g_calls.pop_front();
    }
    // Runs without the lock, so other threads can queue more work meanwhile; the outer loop picks
    // that up before it returns.
    c->fn(c->data);
    std::lock_guard<std::mutex> hold(g_calls_lock);
    // Set and notified under the lock: the waiter cannot return and destroy the record before this
    // thread has finished with it.
    c->done = true;
    g_calls_done.notify_all();
  }
}

KSeptAccount* g_accounts[KS_ACCOUNT_SLOTS];
int g_account_cursor = 1;
std::atomic<int> g_account_count{0};

// Unsigned arithmetic keeps the index within the table for a negative id as well: 341 gives slot
// 1, and -1 gives slot 255.
int slot_of(int id) { return static_cast<int>(static_cast<unsigned>(id) % KS_ACCOUNT_SLOTS); }

int thread_entry(void*) {
  ks_log(KS_LOG_INFO, "------- KSeptMLC thread started -------\n");
  g_first_tick = true;
  {
    // The first tick measures its delay from this moment; with a start of 0 it would report a huge
    // one.
    g_clock_lock.Lock();
    g_tick_start = ks_time_ms64();
    g_tick_started = true;
    g_clock_lock.Unlock();
  }
  g_loop_thread = ks_thread_id();
  // Set before OnLoopStarted: a device watch opened at about this time either is found by that
  // call or sees the loop running and posts its own registration step.
  g_running = true;
  // ConnLib's inputs are this thread's: the device monitor is registered here.
  KSeptNotificationClient::Instance().OnLoopStarted();
  ks_mlc_loop();
  return 0;
}

bool has_line_break(const char* text) { return text && strpbrk(text, "\r\n") != nullptr; }

// Answers -1 without a socket, on an error and on a partial send. MSG_NOSIGNAL turns a closed read
// end into an error instead of a SIGPIPE that would end the process.
int send_all(const std::string& line) {
  const int fd = g_write;
  if (fd < 0) return -1;
  // One send per line, so that lines of different threads never interleave.
  ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

// The id, argument and text of a line: after its first ':', '+' and ','.
struct Command {
  char opcode;
  int id;
  int argument;
  const char* text;
};

// Each mark is searched from the start of the line and a missing one leaves 0 or an empty text:
// "h:7+2" gives opcode h, id 7, argument 2. The text points into the line, so the line must
// outlive the command.
Command parse(const std::string& line) {
  Command c{line.empty() ? '\0' : line[0], 0, 0, ""};
  size_t p = line.find(':');
  if (p != std::string::npos) c.id = atoi(line.c_str() + p + 1);
  p = line.find('+');
  if (p != std::string::npos) c.argument = atoi(line.c_str() + p + 1);
  p = line.find(',');
  if (p != std::string::npos) c.text = line.c_str() + p + 1;
  return c;
}

void run_account_command(const Command& c, const std::string& line) {
  ks_log(KS_LOG_DEBUG, "mxAcct.lock(id=%d,th=%u)\n", c.id, ks_thread_id());
  // Held from the lookup to the end of the command, so that ks_account_remove on another thread
  // cannot empty the slot in between.
  mxAcct.Lock();
  KSeptAccount* a = ks_account_find(c.id);
  if (!a) {
    mxAcct.Unlock();
    ks_log(KS_LOG_DEBUG, "mxAcct.not-found\n");
    ks_log(KS_LOG_ERROR, "KSept1pcc(%s): no such account\n", line.c_str());
    return;
  }
  ks_log(KS_LOG_DEBUG, "mxAcct.locked(%u)\n", ks_thread_id());
  switch (c.opcode) {
    case '$': a->UnsubscribeMailboxNow(c.argument); break;
    case 'N': KSeptSIPconn::MakeCall(a, c.text); break;
    case 'R': a->Register(); break;
    case 'S': a->SubscribeMailboxNow(c.argument); break;
    case 'U': a->Unregister(); break;
    case 'X': a->AbortCalls(); break;
    case 'C': {
      // The account's connect, posted by KsConnection::connect: it runs here because the
      // SIP stack it builds belongs to this thread.
      const int r = a->Connect();
      // A failed connect is reported as a positive code (-5 becomes 5). The event goes out before
      // Close because it is built from the account and sent through it.
      if (r < 0) {
        ks_connection_event e{};
        e.operation = KS_OP_REGISTER;
        e.code = -r;
        e.account_id = a->Id();
        e.connection_id = a->AppId();
        e.text = "connect failed";
        e.mailbox_id = 0;
        e.state = KS_CONNECTION_FAILED;
        a->ConnectionEvent(&e);
        a->Close(1);
      }
      break;
    }
  }
  ks_log(KS_LOG_DEBUG, "mxAcct.unlocked(%u)\n", ks_thread_id());
  mxAcct.Unlock();
}

void run_call_command(const Command& c) {
  ks_log(KS_LOG_DEBUG, "mxCall.lock(id=%d,th=%u)", c.id, ks_thread_id());
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(c.id);
  // A command may arrive after its call has gone; it is then dropped with only a debug line.
  if (!call) {
    mxCall.Unlock();
    ks_log(KS_LOG_DEBUG, "mxCall.not-found\n");
    return;
  }
  ks_log(KS_LOG_DEBUG, "mxCall.locked(%u)\n", ks_thread_id());
  switch (c.opcode) {
    case '+': call->AddVideo(); break;
    case '-': call->RemoveVideo(); break;
    case '1': call->Xfer1step(c.text); break;
    case '2': call->XferStart(c.text); break;
    case '3': call->DoXferOnHoldResp(c.argument); break;
    case '9': {
      // The argument is the second call's id. Both calls are looked up under the same hold of
      // mxCall, and without the second one nothing is merged.
      KSeptSIPconn* other = KSeptSIPconn::Find(c.argument);
      if (other) call->XferMerge(other);
      break;
    }
    case 'A': call->AnswerVideoOffer(c.argument); break;
    case 'D': call->nextDTMF(); break;
    case 'I': call->sendINFO(c.text); break;
    // The answer is with video unless the text contains "no-video"; a line without text therefore
    // gives 1.
    case 'a': call->Answer(strstr(c.text, "no-video") ? 0 : 1); break;
    case 'h': call->Hold(c.argument); break;
    case 'i': call->CheckVoiceQuality(c.text); break;
    case 't': call->Retrieve(c.argument); break;
    case 'x': call->Drop(); break;
    default: break;
  }
  mxCall.Unlock();
  ks_log(KS_LOG_DEBUG, "mxCall.unlocked(%u)\n", ks_thread_id());
}

// false after 'Q'.
bool run_line(const std::string& line) {
  const Command c = parse(line);
  switch (c.opcode) {
    case '$':
    case 'N':
    case 'R':
    case 'S':
    case 'U':
    case 'X':
    case 'C':
      run_account_command(c, line);
      return true;
    case 'Q':
      // Only clears the flag: conn_run returns to the current tick, and the next tick does the
      // closing work.
      g_running = false;
      return false;
    case '~':
      run_loop_calls();
      return true;
    case 'Z':
      if (KSeptBase::Instance()) KSeptBase::Instance()->DeleteAllCalls();
      return true;
    case 'E':
      ks_device_list_changed(c.id);
      return true;
    case 'F':
      ks_device_init_failed(c.id);
      return true;
    case 'j':
      KSeptDevList::Instance().OnNotify(c.id, c.text);
      return true;
    case 'W':
      // A step of the device handling that must run on this thread.
      if (c.id >= KSEPT_STEP_RING_TIMER) {
        if (KSeptBase::Instance()) KSeptBase::Instance()->OnLoopStep(c.id, c.argument);
      } else {
        KSeptNotificationClient::Instance().OnLoopStep(c.id);
      }
      return true;
    case 'V':
      start_the_capture();
      return true;
    case 'r':
      // The ring tone's close timer, armed or cancelled from another thread.
      ksept_voe_ring_step(c.argument);
      return true;
    default:
      // Every opcode not listed above is treated as a call command, where an unknown one ends in
      // the empty default case.
      run_call_command(c);
      return true;
  }
}

}  // namespace

namespace {
constexpr unsigned kMainLoopStack = 1024u * 1024u;
}  // namespace

int ks_mlc_start() {
  ks_log(KS_LOG_INFO, "KSeptTimer:init(1)=%d\n", ks_timer_resolution(1));
  KSeptSIPconn::InitCallTable();
  int pair[2];
  if (ks_socket_pair(pair) != 0) {
    ks_log(KS_LOG_FATAL, "Cannot create MLC socket pair (err=%d)\n", errno);
    return -1;
  }
  g_read = pair[0];
  g_write = pair[1];
  // Registered before the thread exists, so lines posted early wait in the socket until the first
  // conn_run reads them.
  if (conn_register_input_handler(pair[0], ks_mlc_dispatch) != 0) {
    ks_log(KS_LOG_FATAL, "Cannot create MLC socket pair (err=%d)\n", errno);
    ks_sock_close(pair[0]);
    ks_sock_close(pair[1]);
    g_read = -1;
    g_write = -1;
    return -1;
  }
  // The calls' SRTP sessions are made on this thread, and libsrtp's first session
  // initialises its crypto library (NSS) deep on the stack: the minimum is too small. It
  // also holds the thread's static TLS, which left under 50 KB of it in sanitizer builds.
  g_thread = new CKThread(thread_entry, kMainLoopStack, nullptr, 15);
  // If the thread does not start, everything is undone in reverse order, and later posts fail on
  // the -1 instead of filling a socket that nobody reads.
  if (g_thread->Start() != 0) {
    delete g_thread;
    g_thread = nullptr;
    conn_unregister_input_handler(pair[0]);
    ks_sock_close(pair[0]);
    ks_sock_close(pair[1]);
    g_read = -1;
    g_write = -1;
    return -1;
  }
  return 0;
}

void ks_mlc_stop() {
  KsEndpointCore::Instance()->OnLoopStopping();
  if (g_thread) {
    // Returns only after the last tick has closed the read end, which is why only the write end is
    // left to close here.
    g_thread->Join();
    delete g_thread;
    g_thread = nullptr;
  }
  // The system may give an ended thread's id to a new one, which ks_mlc_call would then take for
  // the loop.
  g_loop_thread = 0;
  const int w = g_write.exchange(-1);
  if (w >= 0) ks_sock_close(w);
  // A call may have been queued between the loop's last drain and the closing of its read end; it
  // runs here, on the stopping thread, so that its caller wakes up.
  run_loop_calls();
  g_clock_lock.Lock();
  g_tick_started = false;
  g_clock_lock.Unlock();
}

void ks_mlc_call(void (*fn)(void*), void* data) {
  if (!fn) return;
  // The loop's own thread runs it at once, also while the loop is stopping.
  const unsigned loop = g_loop_thread;
  // Queueing from the loop's own thread would make it wait for itself. Without a socket there is
  // no loop to wake, so the caller runs the work.
  if ((loop != 0 && loop == ks_thread_id()) || g_write < 0) {
    fn(data);
    return;
  }
  LoopCall call{fn, data, false};
  {
    std::lock_guard<std::mutex> hold(g_calls_lock);
    // Queued before '~' is sent, so that the loop finds the record when it reads the line.
    g_calls.push_back(&call);
  }
  if (send_all("~\n") != 0) {
    // The loop cannot hear us: run it here unless the loop took it meanwhile.
    bool mine = false;
    {
      std::lock_guard<std::mutex> hold(g_calls_lock);
      for (auto it = g_calls.begin(); it != g_calls.end(); ++it)
        if (*it == &call) {
          // Whoever removes the record from the queue runs it, so it runs exactly once. If it is
          // gone already, the loop has it and the wait below applies.
          g_calls.erase(it);
          mine = true;
          break;
        }
    }
    if (mine) {
      fn(data);
      return;
    }
  }
  std::unique_lock<std::mutex> hold(g_calls_lock);
  // All callers share one condition, so a wake-up may be meant for another call; done tells them
  // apart.
  g_calls_done.wait(hold, [&] { return call.done; });
}

int ks_mlc_send_line(const char* line) {
  // A line break inside the text would reach the reader as two commands. A length of exactly 65536
  // still passes.
  if (!line || has_line_break(line) || strlen(line) > static_cast<size_t>(KS_MLC_MAX_LINE)) {
    ks_log(KS_LOG_ERROR, "KSept1pcc: refused (%s)\n", line ? "line break or too long" : "no line");
    return -1;
  }
  ks_log(KS_LOG_DEBUG, "KSept1pcc:%s\n", line);
  std::string out(line);
  out += '\n';
  return send_all(out);
}

// An id below 0 and an argument of 0 or less are left out, and parse reads both back as 0. For
// example ('h', 7, 2, null) sends "h:7+2", and ('W', 1, 0, null) sends "W:1".
int ks_mlc_post(int opcode, int id, int argument, const char* text) {
  if (has_line_break(text) || (text && strlen(text) > static_cast<size_t>(KS_MLC_MAX_LINE))) {
    ks_log(KS_LOG_ERROR, "KSept1pcc(%c:%d): text refused (line break or too long)\n", opcode, id);
    return -1;
  }
  // Large enough for the opcode and two ten-digit numbers with their marks, 23 characters, so the
  // snprintf lengths never pass the end.
  char head[64];
  int n = snprintf(head, sizeof(head), "%c", opcode);
  if (id >= 0) n += snprintf(head + n, sizeof(head) - n, ":%d", id);
  if (argument > 0) n += snprintf(head + n, sizeof(head) - n, "+%d", argument);
  std::string line(head);
  if (text) {
    line += ',';
    line += text;
  }
  ks_log(KS_LOG_DEBUG, "KSept1pcc:%s\n", line.c_str());
  line += '\n';
  return send_all(line);
}

// Empties the socket first, then runs the complete lines. If "h:7" arrives now and "+2" with its
// newline later, the first part stays in the buffer until the rest has come.
int ks_mlc_dispatch(int socket) {
  char chunk[1024];
  for (;;) {
    const int n = ks_sock_recv(socket, chunk, sizeof(chunk));
    if (n < 1) break;
    g_line_buffer.append(chunk, static_cast<size_t>(n));
  }
  for (;;) {
    const size_t end = g_line_buffer.find('\n');
    if (end == std::string::npos) break;
    std::string line = g_line_buffer.substr(0, end);
    // The line leaves the buffer before it runs, so a dispatch entered from within the command
    // would not run it again.
    g_line_buffer.erase(0, end + 1);
    ks_log(KS_LOG_INFO, "KSept1pcc(%s)\n", line.c_str());
    // Lines behind a 'Q' stay in the buffer and are not run.
    if (!run_line(line)) break;
  }
  return 0;
}

int ks_mlc_tick(int budget) {
  if (g_first_tick) {
    PjNATH_init();
    g_first_tick = false;
    PjNATH_set_timing(1);
  }
  // The closing work is done in a tick because the input handlers belong to this thread. The 0
  // returned here ends ks_mlc_loop.
  if (!g_running) {
    // Nobody waits for ever on a call that came after the stop.
    run_loop_calls();
    KSeptNotificationClient::Instance().OnLoopEnding();
    const int r = g_read.exchange(-1);
    ks_log(KS_LOG_DEBUG, "conn_unregister_input_handler(%d)\n", r);
    if (r >= 0) {
      conn_unregister_input_handler(r);
      ks_sock_close(r);
    }
    ks_log(KS_LOG_DEBUG, "main loop completed\n");
    return 0;
  }
  const int64_t now = ks_time_ms64();
  g_clock_lock.Lock();
  const int64_t previous = g_tick_start;
  g_clock_lock.Unlock();
  // Compares the starts of two ticks: 1000 and then 1045 logs a delay of 45 ms, while a gap of 39
  // is still accepted.
  if (now - previous > 39) {
    int io = 0, timers = 0, queues = 0;
    PjNATH_timings(&io, &timers, &queues);
    ks_log(KS_LOG_WARN, "KSeptTimer: %dms delay (dt=%d:%d:%d:%d)\n", static_cast<int>(now - previous), g_poll_ms, io,
           timers, queues);
  }
  g_clock_lock.Lock();
  g_tick_start = now;
  g_clock_lock.Unlock();
  const int64_t end = now + budget;
  for (;;) {
    const int64_t t = ks_time_ms64();
    if (t >= end) break;
    // Each round gets only what is left of the budget: after 2 of 5 ms, conn_run may wait 3. The
    // flag is tested afterwards so that 'Q' does not wait for the rest.
    conn_run(CONN_MAIN_LOOP_FLAGS, nullptr, static_cast<int>(end - t));
    if (!g_running) break;
  }
  g_poll_ms = static_cast<int>(ks_time_ms64() - now);
  PjNATH_poll(budget);
  return 1;
}

void ks_mlc_loop() {
  while (KsEndpointCore::Instance()->KSeptTimer(5) != 0) {
  }
}

int ks_mlc_elapsed() {
  g_clock_lock.Lock();
  const int r = g_tick_started ? static_cast<int>(ks_time_ms64() - g_tick_start) : 0;
  g_clock_lock.Unlock();
  return r;
}

bool ks_mlc_running() { return g_running; }

// False as soon as 'Q' has run, although the thread still has closing work to do; ks_mlc_call
// compares only the thread id for that reason.
bool ks_mlc_on_loop_thread() { return g_running && ks_thread_id() == g_loop_thread; }

void ks_mlc_sockets(int* read_end, int* write_end) {
  if (read_end) *read_end = g_read;
  if (write_end) *write_end = g_write;
}

void ks_mlc_set_write_socket(int write_end) { g_write = write_end; }

void ks_mlc_clear_line_buffer() { g_line_buffer.clear(); }

KSeptAccount* ks_account_alloc(int* id, int app_id, const ks_account_settings* settings) {
  // 340 consecutive ids visit each slot once. With the cursor at 5 and slot 5 taken, the account
  // gets id 6.
  for (int i = g_account_cursor; i < g_account_cursor + KS_ACCOUNT_SLOTS; ++i) {
    if (g_accounts[slot_of(i)]) continue;
    KSeptAccount* a = KSeptAccount::Create(i, app_id, settings);
    if (!a) return nullptr;
    g_accounts[slot_of(i)] = a;
    if (id) *id = i;
    // Moving on past the id keeps a freed one from being given out again at once.
    g_account_cursor = i + 1;
    if (KSeptBase::Instance())
      KSeptBase::Instance()->OnAccountCreated(a);
    else
      ks_account_count_add(1);
    return a;
  }
  // With a full table the cursor moves by 341, so the next search begins one slot further on.
  g_account_cursor += KS_ACCOUNT_SLOTS + 1;
  return nullptr;
}

KSeptAccount* ks_account_find(int id) {
  KSeptAccount* a = g_accounts[slot_of(id)];
  // The whole id is compared, because ids 1 and 341 share a slot and an old id must not find the
  // newer account.
  return a && a->Id() == id ? a : nullptr;
}

void ks_account_remove(int id) {
  mxAcct.Lock();
  // Empties the slot only while it still holds this id; the account object itself is not deleted
  // here.
  if (ks_account_find(id)) g_accounts[slot_of(id)] = nullptr;
  mxAcct.Unlock();
}

int ks_account_list(KSeptAccount** out, int max) {
  int n = 0;
  for (KSeptAccount* a : g_accounts)
    if (a && n < max) out[n++] = a;
  return n;
}

int ks_account_count() { return g_account_count; }
void ks_account_count_add(int delta) { g_account_count += delta; }

void ks_account_table_reset(int cursor) {
  mxAcct.Lock();
  // Only the pointers are dropped; the accounts are not deleted.
  for (KSeptAccount*& a : g_accounts) a = nullptr;
  g_account_cursor = cursor;
  g_account_count = 0;
  mxAcct.Unlock();
}

int ks_format_time(char* buffer, size_t size, const char* format, int64_t stamp, int utc) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  if (!format) return 0;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const int64_t age = ks_time_ms64() - stamp;
  // The stamp is on another clock, so its age is taken off the wall clock: with 10500 ms now and
  // an age of 1250, the moment is 9250, which is second 9 and 250 ms.
  int64_t moment = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000 - age;
  const time_t seconds = static_cast<time_t>(moment / 1000);
  const int ms = static_cast<int>(moment % 1000);
  struct tm parts;
  if (utc)
    gmtime_r(&seconds, &parts);
  else
    localtime_r(&seconds, &parts);
  const size_t n = strftime(buffer, size, format, &parts);
  // strftime answers 0 when the result does not fit and leaves the buffer's content undefined.
  if (n == 0) buffer[0] = 0;
  if (char* at = strstr(buffer, "$ms")) {
    char digits[8];
    snprintf(digits, sizeof(digits), "%03d", ms < 0 ? 0 : ms);
    // Three digits replace the three characters of "$ms" without a terminator, so the text behind
    // them and the length stay as they are.
    memcpy(at, digits, 3);
  }
  return static_cast<int>(strlen(buffer));
}

unsigned ks_thread_id() { return static_cast<unsigned>(syscall(SYS_gettid)); }

int ks_sock_recv(int socket, void* buffer, int length) {
  return static_cast<int>(recv(socket, buffer, static_cast<size_t>(length), 0));
}

int ks_sock_send(int socket, const void* buffer, int length) {
  return static_cast<int>(send(socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int ks_sock_close(int socket) { return close(socket); }

int ks_timer_resolution(int period) { return period; }

int ks_socket_pair(int pair[2]) {
  if (conn_create_socket_pair(pair) != 0) return -1;
  // ks_mlc_dispatch reads until nothing is left; on a blocking socket that last read would stop
  // the whole loop.
  if (conn_set_nonblocking(pair[0], 1) != 0) {
    close(pair[0]);
    close(pair[1]);
    return -2;
  }
  return 0;
}
