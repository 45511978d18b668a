// The process-wide part: the context and its owner, the poll, the flush hook, the log
// routing, the pool bookkeeping and the status texts.
#include <nice/agent.h>
#include <nice/debug.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "plat_ice_context.h"
#include "platform/os/plat_clock.h"
#include "platform/os/plat_thread.h"

// Keeps one GMainContext for the process, owned by one thread at a time, and drives it from a poll
// on each tick. plat_ice_init creates and acquires the context or hands it to a new thread;
// plat_ice_poll then dispatches what is due, runs deferred work and last calls the flush hook.
// Transports charge the pool, count themselves in g_alive, register passwords and queue work
// through the plat_ice_detail functions. GLib messages and this layer's own lines meet in emit,
// which stamps, masks and passes them to the installed writer. plat_ice_shutdown drops the context
// once g_alive is zero.
struct pj_pool_t {
  const char* name;
  size_t initial;
  size_t increment;
  std::atomic<size_t> used;
};

namespace {

GMainContext* g_ctx = nullptr;
// Id of the thread that holds g_ctx; 0 stands for no owner, and both init and shutdown read it to
// decide whether there is an ownership to release.
std::atomic<int32_t> g_owner{0};
std::atomic<int> g_alive{0};
// Holds numbers, not memory: used is moved by pool_charge and pool_release, and the capacity is
// worked out from it on request.
pj_pool_t g_pool{"smsipst", 512, 512, {0}};

std::atomic<plat_ice_log_writer> g_writer{nullptr};
std::atomic<int> g_max_level{0};
bool g_handlers = false;

std::mutex g_secret_lock;
// Each password with the number of its users, so two transports sharing one keep it masked until
// the second has removed it. Guarded by g_secret_lock.
std::vector<std::pair<std::string, int>> g_secrets;

void (*g_flush)(void*) = nullptr;
void* g_flush_arg = nullptr;

std::mutex g_defer_lock;
std::vector<std::pair<void (*)(void*), void*>> g_deferred;

const char* const kDomains[] = {"libnice",         "libnice-stun",    "libnice-pseudotcp", "libnice-pseudotcp-verbose",
                                "libnice-verbose", "libnice-socket"};

// Tests bits from the most severe down instead of comparing values, because GLib may set the fatal
// or recursion flag beside the level. Debug and anything unlisted end up as 5.
int level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return 1;
  if (flags & G_LOG_LEVEL_WARNING) return 2;
  if (flags & G_LOG_LEVEL_MESSAGE) return 3;
  if (flags & G_LOG_LEVEL_INFO) return 4;
  return 5;
}

// "HH:MM:SS.mmm " then the text, with every registered secret masked.
void emit(int level, const char* text) {
  // Loaded once, so the pointer tested for null is the one called below even if another thread
  // swaps the writer meanwhile.
  plat_ice_log_writer writer = g_writer.load();
  if (!writer || level > g_max_level.load()) return;
  const int64_t now = plat::wall_ms();
  const time_t secs = static_cast<time_t>(now / 1000);
  struct tm parts;
  localtime_r(&secs, &parts);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<int>(now % 1000));
  std::string line = stamp;
  line += text ? text : "";
  while (!line.empty() && line.back() == '\n') line.pop_back();
  {
    std::lock_guard<std::mutex> lock(g_secret_lock);
    for (const auto& s : g_secrets) {
      if (s.first.empty()) continue;
      // The search starts at 13, the length of the "HH:MM:SS.mmm " stamp, so a password such as
      // "12" cannot blank out digits of the time. Going on at at + 5 steps over the mask just
      // written, which also ends the loop for a password that itself consists of asterisks.
      for (size_t at = line.find(s.first, 13); at != std::string::npos; at = line.find(s.first, at + 5))
        line.replace(at, s.first.size(), "*****");
    }
  }
  writer(level, line.c_str(), static_cast<int>(line.size()));
}

void on_glib_log(const gchar*, GLogLevelFlags flags, const gchar* message, gpointer) { emit(level_of(flags), message); }

void install_handlers() {
  // Both plat_ice_init and plat_ice_set_log_writer come here, in either order; the flag makes the
  // second call a no-op.
  if (g_handlers) return;
  for (const char* domain : kDomains)
    g_log_set_handler(domain,
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      on_glib_log, nullptr);
  g_handlers = true;
}

void run_deferred() {
  for (;;) {
    std::vector<std::pair<void (*)(void*), void*>> work;
    {
      std::lock_guard<std::mutex> lock(g_defer_lock);
      // The batch is swapped out under the lock and run without it, so a work item may call defer
      // itself without deadlocking. The outer loop goes round again until a swap yields nothing,
      // which picks up work queued in the meantime.
      work.swap(g_deferred);
    }
    if (work.empty()) return;
    for (auto& w : work) w.first(w.second);
  }
}

int ms_since(int64_t start) { return static_cast<int>(plat::mono_ms() - start); }

// One pass over the context without its poll: sources already due run, and the answer is
// whether the context watches nothing but its own wake-up descriptor and has no timer, so
// that polling it would only cost a system call. Without any transport this is all a tick
// asks; an agent's leftovers (a TURN release, its last timers) keep the poll on.
bool context_idle() {
  gint priority = 0;
  // Prepare, query, check and dispatch are the steps of a GLib iteration and must keep this order;
  // the poll between query and check is what is left out. The revents in fds therefore stay zero,
  // and check finds just the sources that are ready without a descriptor event, such as an expired
  // timer.
  g_main_context_prepare(g_ctx, &priority);
  GPollFD fds[4] = {};
  gint timeout = -1;
  const gint n = g_main_context_query(g_ctx, priority, &timeout, fds, 4);
  // query answers the number of descriptors it needs, which can exceed the array; with 6 needed, 4
  // were filled in and 4 are passed on.
  if (g_main_context_check(g_ctx, priority, fds, n < 4 ? n : 4)) {
    g_main_context_dispatch(g_ctx);
    return false;
  }
  // A timeout of -1 means that no source asked to be woken at a set time; 0 or more means a timer
  // is pending and the caller has to iterate.
  return n <= 1 && timeout < 0;
}

}  // namespace

namespace plat_ice_detail {

GMainContext* context() { return g_ctx; }

void pool_charge(size_t bytes) { g_pool.used += bytes; }
void pool_release(size_t bytes) { g_pool.used -= bytes; }

void secret_add(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(g_secret_lock);
  for (auto& s : g_secrets)
    if (s.first == secret) {
      ++s.second;
      return;
    }
  g_secrets.emplace_back(secret, 1);
}

void secret_remove(const std::string& secret) {
  std::lock_guard<std::mutex> lock(g_secret_lock);
  for (auto it = g_secrets.begin(); it != g_secrets.end(); ++it)
    if (it->first == secret) {
      if (--it->second == 0) g_secrets.erase(it);
      return;
    }
}

void log_line(int level, const char* format, ...) {
  // Checked before formatting, so dropped lines cost no vsnprintf; emit repeats the test for the
  // lines that come from GLib.
  if (!g_writer.load() || level > g_max_level.load()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  emit(level, text);
}

void apply_debug_level() {
  if (g_max_level.load() >= 5 && g_writer.load())
    nice_debug_enable(TRUE);
  else
    nice_debug_disable(TRUE);
}

void defer(void (*work)(void*), void* arg) {
  // g_main_depth counts the dispatches nested on the calling thread. At 0 no callback is on the
  // stack and the work runs before defer returns; otherwise it waits for run_deferred, after the
  // dispatch has unwound.
  if (g_main_depth() == 0) {
    work(arg);
    return;
  }
  std::lock_guard<std::mutex> lock(g_defer_lock);
  g_deferred.emplace_back(work, arg);
}

void transport_born() { ++g_alive; }
void transport_gone() { --g_alive; }

}  // namespace plat_ice_detail

pj_status_t plat_ice_init(plat_ice_init_result* out) {
  plat_ice_init_result local;
  plat_ice_init_result& r = out ? *out : local;
  r = plat_ice_init_result();
  const int32_t self = plat::thread_id();
  // An existing g_ctx marks a restart: the context and its sources stay and just the ownership
  // moves, with line left empty.
  if (g_ctx) {
    r.reinit = true;
    if (g_owner.load() == self) return PJ_SUCCESS;
    // The loop's earlier thread has ended without letting go; GLib lets another thread
    // release on its behalf.
    if (g_owner.load() != 0) g_main_context_release(g_ctx);
    // Cleared before the acquire, so that if it fails no owner is recorded and a later call does
    // not release the context a second time.
    g_owner = 0;
    if (!g_main_context_acquire(g_ctx)) return PJ_ICE_ECREATE;
    g_owner = self;
    return PJ_SUCCESS;
  }
  pj_status_t status = PJ_SUCCESS;
  std::string line = "(";
  // Adds one step to the line and answers whether to go on. A failure writes the status without a
  // comma and is kept in status, so the && chain and the nested ifs stop there, as in
  // "(pj:ok,util:370005)".
  auto step = [&](const char* name, pj_status_t s) {
    if (status != PJ_SUCCESS) return false;
    char part[48];
    if (s == PJ_SUCCESS)
      snprintf(part, sizeof part, "%s:ok,", name);
    else
      snprintf(part, sizeof part, "%s:%d", name, s);
    line += part;
    status = s;
    return s == PJ_SUCCESS;
  };
  // pj: the GLib that libnice runs on is recent enough; util: the pool; nath: libnice's
  // log routed here; timer: the context that carries the agents' timers; ioqueue: its
  // ownership by this thread.
  if (step("pj", glib_check_version(2, 56, 0) == nullptr ? PJ_SUCCESS : PJ_ICE_ECREATE) &&
      step("util", PJ_SUCCESS) && (install_handlers(), step("nath", PJ_SUCCESS))) {
    GMainContext* ctx = g_main_context_new();
    if (step("timer", ctx ? PJ_SUCCESS : PJ_ICE_ECREATE)) {
      if (step("ioqueue", g_main_context_acquire(ctx) ? PJ_SUCCESS : PJ_ICE_ECREATE)) {
        // Set after the acquire has succeeded; a failed start leaves g_ctx null, so the next call
        // goes through all the steps again instead of taking the restart path.
        g_ctx = ctx;
        g_owner = self;
        line += "done";
      } else {
        g_main_context_unref(ctx);
      }
    }
  }
  line += ")";
  r.line = line;
  return status;
}

bool plat_ice_is_owner() { return g_ctx && g_owner.load() == plat::thread_id(); }

void plat_ice_poll(plat_ice_timings* timings) {
  if (!plat_ice_is_owner()) {
    if (timings) *timings = plat_ice_timings();
    return;
  }
  const int64_t t0 = timings ? plat::mono_ms() : 0;
  // Bounded, so that a flood of packets cannot keep the tick from the other work.
  if (g_alive.load() != 0 || !context_idle()) {
    for (int i = 0; i < 1000 && g_main_context_iteration(g_ctx, FALSE); ++i) {
    }
  }
  run_deferred();
  int io = 0;
  int64_t t1 = 0;
  if (timings) {
    // Taken after run_deferred, so deferred work counts towards ioqueue_ms and flush_ms covers the
    // hook alone.
    io = ms_since(t0);
    t1 = plat::mono_ms();
  }
  if (g_flush) g_flush(g_flush_arg);
  if (timings) {
    timings->ioqueue_ms = io;
    timings->timer_ms = 0;
    timings->flush_ms = ms_since(t1);
  }
}

void plat_ice_set_flush_hook(void (*hook)(void*), void* arg) {
  g_flush = hook;
  g_flush_arg = arg;
}

void plat_ice_set_log_writer(plat_ice_log_writer writer, int max_level) {
  // Clamped to 0..5 and stored before the writer, so a newly installed writer is not called under
  // the previous limit.
  g_max_level = max_level < 0 ? 0 : max_level > 5 ? 5 : max_level;
  g_writer = writer;
  install_handlers();
  plat_ice_detail::apply_debug_level();
}

pj_pool_t* plat_ice_pool() { return &g_pool; }

size_t pj_pool_get_used_size(pj_pool_t* pool) { return pool ? pool->used.load() : 0; }

size_t pj_pool_get_capacity(pj_pool_t* pool) {
  if (!pool) return 0;
  const size_t used = pool->used.load();
  if (used <= pool->initial) return pool->initial;
  // Rounds the excess over initial up to whole increments: with used at 1300 the excess is 788,
  // which takes 2 increments of 512, and the capacity is 512 + 1024 = 1536.
  return pool->initial + (used - pool->initial + pool->increment - 1) / pool->increment * pool->increment;
}

void plat_ice_shutdown() {
  // Runs before g_alive is read, so that any change the pending work makes to the count is seen by
  // the test below.
  run_deferred();
  if (!g_ctx || g_alive.load() != 0) return;
  // Sources that agents left (their last timers) go with the context.
  if (plat_ice_is_owner()) {
    for (int i = 0; i < 1000 && g_main_context_iteration(g_ctx, FALSE); ++i) {
    }
    run_deferred();
  }
  if (g_owner.load() != 0) g_main_context_release(g_ctx);
  g_owner = 0;
  g_main_context_unref(g_ctx);
  // Null again makes plat_ice_init take its first-start path and plat_ice_is_owner answer false,
  // which turns later polls into no-ops.
  g_ctx = nullptr;
}

const char* pj_ice_strans_state_name(int state) {
  static const char* const names[] = {"null",        "gathering", "gathered", "session-ready",
                                      "negotiating", "running",   "failed"};
  return state >= 0 && state <= 6 ? names[state] : "unknown";
}

const char* pj_strerror(pj_status_t status, char* buf, size_t size) {
  if (!buf || size == 0) return "";
  const char* text = nullptr;
  switch (status) {
    case PJ_SUCCESS: text = "Success"; break;
    case PJ_ICE_EINVAL: text = "Invalid argument"; break;
    case PJ_ICE_ENOTINIT: text = "ICE layer not initialised"; break;
    case PJ_ICE_EHOSTNAME: text = "Server or bound address is not numeric"; break;
    case PJ_ICE_EAFNOTSUP: text = "Address family does not match the address"; break;
    case PJ_ICE_ECREATE: text = "ICE agent could not be created"; break;
    case PJ_ICE_EPORTS: text = "No local port free in the range"; break;
    case PJ_ICE_ENOLOCALCAND: text = "Candidate gathering found no candidate"; break;
    case PJ_ICE_ERELAY: text = "TURN allocation failed (no relay candidate)"; break;
    case PJ_ICE_ESTATE: text = "Operation not allowed in this ICE state"; break;
    case PJ_ICE_ENOREMOTECAND: text = "No usable remote candidate"; break;
    case PJ_ICE_ETOOMANY: text = "Too many remote candidates"; break;
    case PJ_ICE_EFAILED: text = "ICE connectivity checks failed"; break;
    case PJ_ICE_EKEEPALIVE: text = "ICE keep-alive failed"; break;
    case PJ_ICE_ENOTREADY: text = "No selected ICE pair to send on"; break;
    case PJ_ICE_ESEND: text = "ICE send failed"; break;
    case PJ_ICE_ECRED: text = "Local ICE credentials refused"; break;
    default: break;
  }
  // snprintf cuts the text to size - 1 characters and terminates it, so a short buffer gets a
  // shortened text; 370000, which has no case above, gives "Unknown ICE status 370000".
  if (text)
    snprintf(buf, size, "%s", text);
  else
    snprintf(buf, size, "Unknown ICE status %d", status);
  return buf;
}
