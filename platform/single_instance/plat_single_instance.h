// One running instance per user, the small area every instance shares, the re-open request
// a second start sends to the running frame, and the program's relaunch.
//
// Everything lives in plat::runtime_folder():
//   instance.lock     the named lock: flock(LOCK_EX) held for the process's life
//   instance.section  the shared section, 5 bytes mapped shared: the frame handle (32-bit
//                     little-endian) and the publish flag. Every instance holds LOCK_SH on
//                     it; the one that finds no other holder writes {0, 1}, so the values
//                     start with the first running instance and vanish after the last.
//   frame.<pid>.sock  the running frame's datagram socket; its "window handle" is its pid.
//
// Threads: any thread may call these; the section is read and written without locking (one
// 4-byte store, one 1-byte store, reads). The re-open callback runs on a receiving thread
// of its own.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// Level 1 error, 2 warning, 3 info, 4 detail. A null writer (the default) drops the lines.
// Install it before the first call below.
void instance_set_log(void (*log)(int level, const char* line));

enum class InstanceLock {
  first,    // no other instance holds the lock: this process now does, until it ends
  another,  // another running instance holds it
  failed,   // the lock could not be tried (reason says why): the caller goes on as first
};

// Takes the lock without waiting and opens the shared section (also on another and, when
// the folder allows it, on failed). Calling it again in the same process gives first.
InstanceLock instance_lock(std::string* reason);
// The same, waiting up to ms for a quitting instance to let go (a relaunched instance).
InstanceLock instance_lock_wait(int ms, std::string* reason);

// Opens the shared section without the lock (the "/n" start, which skips the lock and then
// clears the flag). Idempotent; instance_lock does it already. False with reason when the
// folder or the file is unusable; the section functions then read 0 / do nothing.
bool section_open(std::string* reason = nullptr);
// The published frame handle (pid); 0 when none is published or the section is not open.
uint32_t section_handle();
// Stores handle while the flag is 1. False when the section is not open or the flag is 0.
bool section_publish(uint32_t handle);
// The publish flag: 1 or 0; -1 when the section is not open.
int section_flag();
// Sets the flag to 0: no instance publishes until every instance has ended.
void section_clear_flag();

// The frame's re-open request (both parameters 0).
constexpr uint32_t kReopenFrameMessage = 0x50F;

struct ReopenRequest {
  uint32_t message = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  int32_t sender_pid = 0;  // as the kernel reports it (SCM_CREDENTIALS)
};
// Call once the frame has handled the request (from any thread, also after reopen_stop):
// the sender, which waits for it, then returns. Not calling it leaves the sender to its
// time-out.
using ReopenHandled = std::function<void()>;
// Runs on the receiving thread for every well-formed request from a process of this user;
// the front end posts the request to its GUI thread and calls handled there.
using ReopenCallback = std::function<void(const ReopenRequest& request, ReopenHandled handled)>;

// Binds frame.<own pid>.sock (a stale file of a dead process is replaced) and starts the
// receiving thread. False with reason when the socket cannot be had; a second call while
// listening gives false too.
bool reopen_listen(ReopenCallback callback, std::string* reason = nullptr);
// Sends message (parameters 0) to the frame of process pid and waits up to timeout_ms for
// its answer. True once answered; false at once when no such socket listens, false after
// timeout_ms when the frame does not answer.
bool reopen_send(uint32_t pid, uint32_t message, int timeout_ms = 2000);
// Stops the receiving thread, closes and removes the socket. Safe to call twice. Not from
// inside the callback.
void reopen_stop();

// Starts this program again (/proc/self/exe) with argv (argv[0] included; no command-line
// text, so blanks in paths survive) in a session of its own, descriptors 0 to 2 only, not
// waited for. True when the new program was executed; false, with a log line, when it
// could not be (also when the program file has been deleted); a front end may ignore it.
bool relaunch(const std::vector<std::string>& argv);

}  // namespace plat
