// A message-window stand-in of our own: window classes with a window procedure, hidden
// windows with integer handles, one message queue per thread (a window's messages go to
// the queue of the thread that created it), post, blocking get, dispatch, window timers
// and socket notifications. No window system is involved: each thread's queue waits on
// one epoll set holding its eventfd (posts from other threads), its timers (timerfd) and
// the sockets registered with its windows.
//
// Socket notifications are level-triggered: a socket is reported once, and watched again
// after its message was dispatched (or when it is registered anew), so a socket still
// ready then is reported again, as FD_READ re-arms after a read. FD_CONNECT and FD_CLOSE
// come once per registration. The error half of the event word is always 0: the
// socket's pending error stays for its owner to read.
//
// Every call is thread-safe. Handles are never 0 for a live window.
#pragma once
#include <cstdint>

namespace plat {
namespace msgwin {

typedef int HWND_ws;
typedef intptr_t (*WNDPROC_ws)(HWND_ws window, uint32_t message, uintptr_t wParam, intptr_t lParam);

struct MSG_ws {
  HWND_ws hwnd;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

constexpr uint32_t WM_DESTROY_ = 0x0002;
constexpr uint32_t WM_QUIT_ = 0x0012;
constexpr uint32_t WM_TIMER_ = 0x0113;
constexpr uint32_t WM_USER_ = 0x0400;

// Socket events: the low half of a socket message's lParam; the high half is the error.
constexpr long FD_READ_ = 0x01;
constexpr long FD_WRITE_ = 0x02;
constexpr long FD_ACCEPT_ = 0x08;
constexpr long FD_CONNECT_ = 0x10;
constexpr long FD_CLOSE_ = 0x20;

inline uint32_t WSAGETSELECTEVENT(intptr_t lParam) { return static_cast<uint32_t>(lParam) & 0xFFFFu; }
inline uint32_t WSAGETSELECTERROR(intptr_t lParam) { return (static_cast<uint32_t>(lParam) >> 16) & 0xFFFFu; }

enum {
  ERROR_INVALID_WINDOW_HANDLE_ = 1400,
  ERROR_CLASS_ALREADY_EXISTS_ = 1410,
  ERROR_CANNOT_FIND_WND_CLASS_ = 1407,
  ERROR_NOT_ENOUGH_MEMORY_ = 8,
  ERROR_INVALID_PARAMETER_ = 87,
};

// The last error of the calling thread's failed call.
int GetLastError();

// 1 when registered, 0 when it fails (a name already registered: 1410).
int RegisterClass(const char* className, WNDPROC_ws procedure);
// A new hidden window of a registered class owned by the calling thread, or 0.
HWND_ws CreateWindow(const char* className, const char* title);
// Sends WM_DESTROY to the window's procedure, then frees the window: its timers and
// socket registrations end and its posted messages are dropped. 1, or 0 for an
// unknown window.
int DestroyWindow(HWND_ws window);
// 1 when queued for the window's thread, 0 for an unknown window.
int PostMessage(HWND_ws window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Queues WM_QUIT (wParam: the code) on the calling thread's queue.
void PostQuitMessage(int code);
// Waits for the next message of the calling thread (window 0) or of one window (WM_QUIT
// belongs to no window: only a wait for window 0 takes it). A wait for one window takes
// its messages on any thread, so a window made on one thread may be pumped by another
// (one waiting thread at a time). 1 for a message, 0 for WM_QUIT, -1 on failure.
int GetMessage(MSG_ws* message, HWND_ws window);
// Runs the procedure of the message's window; 0 for an unknown window.
intptr_t DispatchMessage(const MSG_ws* message);
// The default procedure: answers 0.
intptr_t DefWindowProc(HWND_ws window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Starts (or restarts with the new period) the window's timer of that id: WM_TIMER with
// wParam = id, at most one queued at a time. Answers the id, or 0.
uintptr_t SetTimer(HWND_ws window, uintptr_t id, uint32_t periodMs);
// 1 when the timer existed.
int KillTimer(HWND_ws window, uintptr_t id);

// Registers the socket for the events with the window and message number (0 events:
// cancels); 0, or -1 with the error in GetLastError.
int WSAAsyncSelect(int socket, HWND_ws window, uint32_t message, long events);

}  // namespace msgwin
}  // namespace plat
