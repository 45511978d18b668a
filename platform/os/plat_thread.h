// Threads over pthreads. A thread handle stays valid until joined; a thread that is
// never joined still releases its stack when it ends (threads run detached and the
// handle waits on a completion flag instead of pthread_join).
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

struct Thread;
using ThreadEntry = void (*)(void* arg);

// Starts entry(arg). stack_size 0 takes the system default. A null out starts a thread
// without a handle, released entirely when it ends. 0, or an errno value.
int thread_create(Thread** out, ThreadEntry entry, void* arg, size_t stack_size);
// Waits for the thread to end and releases the handle. 0, or -1 for a null handle.
int thread_join(Thread* thread);
// Stack size the running thread was created with (pthread_getattr_np).
size_t thread_stack_size_of_self();
// Kernel thread id of the caller.
int32_t thread_id();
// Applies a nice value to the calling thread alone. 0, or an errno value.
int thread_set_own_nice(int nice);
// Raises the calling thread to the highest real-time priority (SCHED_FIFO at its maximum).
// 0, or the errno value when the process may not (EPERM without CAP_SYS_NICE or an
// RLIMIT_RTPRIO); the thread then keeps its normal priority.
int thread_set_own_priority_highest();
// Names the calling thread (cut to 15 characters, as the kernel keeps). 0, or an errno value.
int thread_set_own_name(const char* name);
void sleep_ms(uint32_t ms);
int processor_count();

}  // namespace plat
