/*
 * Decides which process of a user is the first instance and shares five bytes among the instances,
 * both with the help of flock on files in the runtime folder. Taking the lock first opens and maps
 * the section, then tries the exclusive lock on the other file until it succeeds or the deadline
 * passes. The descriptors that are kept stay open, because closing them would drop their locks. A
 * process mutex covers the set-up and the stored descriptors and pointer. A section that cannot be
 * opened does not stop the lock from being taken.
 */
#include "plat_single_instance.h"

#include "plat_instance_log.h"
#include "platform/os/plat_runtime_folder.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace plat {

namespace {

constexpr size_t kSectionSize = 5;
constexpr size_t kFlagOffset = 4;

std::atomic<void (*)(int, const char*)> g_log{nullptr};

// Guards the descriptors and the mapping below; the mapped values themselves are accessed
// without it, as every other instance does.
std::mutex g_lock;
// Stays -1 until this process has won the lock.
int g_lock_fd = -1;
int g_section_fd = -1;
uint8_t* g_section = nullptr;

std::string path_error(const std::string& path, int error) {
  if (error == ELOOP) return path + " is a symbolic link: refused";
  return path + ": " + ::strerror(error);
}

// One of the instance files: ours, regular, mode 0600, never through a symlink.
int open_private_file(const std::string& path, std::string* why) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *why = path_error(path, errno);
    return -1;
  }
  struct stat st;
  // The checks use the open descriptor and not the path, so the file examined is the very one that
  // gets locked or mapped.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    *why = path + " is not a regular file of this user";
    ::close(fd);
    return -1;
  }
  // The mode given to open counts only for a new file, so an existing one with mode 0644, say, is
  // brought to 0600 here.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    *why = path_error(path, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Leaves errno as the failed flock set it; callers read it to tell a lock held elsewhere
// (EWOULDBLOCK) from a real error.
int flock_retrying(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

// With g_lock held. The first holder's {0, 1} is written under the folder's lock so that
// no other start can see the file between its set-up and the downgrade to shared.
bool open_section_locked(const std::string& folder, std::string* why) {
  if (g_section) return true;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) {
    *why = path_error(folder, errno);
    return false;
  }
  flock_retrying(dir, LOCK_EX);
  std::string path = folder + "/instance.section";
  int fd = open_private_file(path, why);
  uint8_t* section = nullptr;
  if (fd >= 0) {
    // Getting the exclusive lock proves that no other instance is using the section, since each
    // keeps a shared lock on it.
    bool alone = flock_retrying(fd, LOCK_EX | LOCK_NB) == 0;
    if (!alone && errno != EWOULDBLOCK) {
      *why = path_error(path, errno);
    } else if (!alone && flock_retrying(fd, LOCK_SH) != 0) {
      *why = path_error(path, errno);
    } else {
      struct stat st;
      int error = ::fstat(fd, &st) == 0 ? 0 : errno;
      // The first holder re-makes a file of the wrong size; the others cannot map one
      // that is too short (a read past its end would kill them).
      if (error == 0 && alone && static_cast<size_t>(st.st_size) != kSectionSize) {
        if (::ftruncate(fd, 0) != 0) error = errno;
        // posix_fallocate returns its error number instead of setting errno. It also reserves the
        // space, so a full disk is reported here and not as a SIGBUS at a later store.
        if (error == 0) error = ::posix_fallocate(fd, 0, kSectionSize);
      } else if (error == 0 && static_cast<size_t>(st.st_size) < kSectionSize) {
        *why = path + " has " + std::to_string(st.st_size) + " bytes, not 5";
        // Marks a failure whose text is already in why, so that the errno message below does not
        // replace it.
        error = -1;
      }
      if (error == 0) {
        void* p = ::mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) error = errno;
        else section = static_cast<uint8_t*>(p);
      }
      if (error > 0) *why = path_error(path, error);
      // An instance that joins others must leave the values alone, as a frame may already have
      // published its handle.
      if (section && alone) {
        memset(section, 0, kFlagOffset);
        section[kFlagOffset] = 1;
        flock_retrying(fd, LOCK_SH);
      }
    }
  }
  ::close(dir);  // releases the folder's lock
  if (!section) {
    // Closing gives up whatever lock was taken, and the globals stay unset, so a later call can
    // try again.
    if (fd >= 0) ::close(fd);
    return false;
  }
  g_section_fd = fd;  // held open, and so shared-locked, for the process's life
  g_section = section;
  return true;
}

// Holds the mutex through the whole wait, so section calls from other threads block until it ends.
InstanceLock take_lock(int wait_ms, std::string* reason) {
  std::lock_guard<std::mutex> guard(g_lock);
  // An flock belongs to the open file, not to the process: without this test, a second open here
  // would conflict with our own lock and the answer would be another.
  if (g_lock_fd >= 0) return InstanceLock::first;
  std::string why;
  std::string folder = runtime_folder(&why);
  if (folder.empty()) {
    instance_log(1, "single instance: %s", why.c_str());
    if (reason) *reason = why;
    return InstanceLock::failed;
  }
  std::string section_why;
  // Comes before the lock is tried, so that an instance that loses can still read the handle the
  // first one published.
  if (!open_section_locked(folder, &section_why))
    instance_log(2, "single instance: no shared section: %s", section_why.c_str());
  std::string path = folder + "/instance.lock";
  int fd = open_private_file(path, &why);
  if (fd < 0) {
    instance_log(1, "single instance: %s", why.c_str());
    if (reason) *reason = why;
    return InstanceLock::failed;
  }
  // The deadline is checked only after a failed try, so a wait_ms of 0 or less still gives one.
  // With 50 the tries come at about 0, 20, 40 and 60 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
  for (;;) {
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) {
      g_lock_fd = fd;  // never closed: the lock goes with the process
      return InstanceLock::first;
    }
    int error = errno;
    if (error != EWOULDBLOCK) {
      why = path_error(path, error);
      instance_log(1, "single instance: %s", why.c_str());
      if (reason) *reason = why;
      ::close(fd);
      return InstanceLock::failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  if (reason) *reason = "another instance holds " + path;
  return InstanceLock::another;
}

}  // namespace

void instance_log(int level, const char* format, ...) {
  // Loaded once, so the null test and the call see the same writer even if another thread replaces
  // it in between.
  void (*log)(int, const char*) = g_log.load();
  if (!log) return;
  // A longer line is cut to 511 characters and still ends with a null.
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  log(level, line);
}

void instance_set_log(void (*log)(int level, const char* line)) { g_log.store(log); }

InstanceLock instance_lock(std::string* reason) { return take_lock(0, reason); }

InstanceLock instance_lock_wait(int ms, std::string* reason) { return take_lock(ms, reason); }

bool section_open(std::string* reason) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_section) return true;
  std::string why;
  std::string folder = runtime_folder(&why);
  if (!folder.empty() && open_section_locked(folder, &why)) return true;
  instance_log(2, "single instance: no shared section: %s", why.c_str());
  if (reason) *reason = why;
  return false;
}

// The section's values, read and written in place; the mapping, once made, stays.
namespace {
uint8_t* section_area() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_section;
}
}  // namespace

uint32_t section_handle() {
  uint8_t* s = section_area();
  if (!s) return 0;
  return le32toh(__atomic_load_n(reinterpret_cast<uint32_t*>(s), __ATOMIC_ACQUIRE));
}

bool section_publish(uint32_t handle) {
  uint8_t* s = section_area();
  if (!s || __atomic_load_n(s + kFlagOffset, __ATOMIC_ACQUIRE) != 1) return false;
  // The mapping starts on a page boundary, so this store is aligned, and a reader in another
  // process sees either the old handle or the new one, not a mix of both.
  __atomic_store_n(reinterpret_cast<uint32_t*>(s), htole32(handle), __ATOMIC_RELEASE);
  return true;
}

int section_flag() {
  uint8_t* s = section_area();
  if (!s) return -1;
  return __atomic_load_n(s + kFlagOffset, __ATOMIC_ACQUIRE);
}

void section_clear_flag() {
  uint8_t* s = section_area();
  if (s) __atomic_store_n(s + kFlagOffset, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
}

}  // namespace plat
