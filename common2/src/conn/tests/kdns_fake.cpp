/*
 * Answers name, address and host lookups from one configured record, either at once, with a
 * refusal, or later through the registered callback. A lookup enters through an override of the
 * resolver interface, which counts it, rejects null pointers, takes g_mu and lets answer() choose
 * by mode. Queued requests wait in g_pending until run_queued() completes them, so a test decides
 * when the callbacks run. The queue and the results share g_mu, and a result stays readable until
 * reset_resolver().
 */
#include <arpa/inet.h>
#include <string.h>

#include <deque>
#include <mutex>

#include "kdns_fake.h"
#include "kdns_fake_resolver.h"

namespace kdns_fake {

namespace {

// One result in both shapes a caller can ask for, hostent and kdns_addr_entry. The hostent points
// into the arrays beside it, so an Answer must stay where it was built and never be copied.
struct Answer {
  hostent entry;
  char name[256];
  char* aliases[1];
  char* addresses[2];
  uint8_t address[4];
  kdns_addr_entry host;
};

struct Pending {
  int id;
  void* context;
  bool host;
  std::string name;
};

std::mutex g_mu;
std::deque<Pending> g_pending;
// Results live until the next reset: callers read them after the call returns.
std::deque<Answer> g_answers;

// The caller holds g_mu. Appending to a deque leaves its existing elements in place, so records
// handed out earlier stay valid.
Answer* make_answer(const std::string& asked) {
  g_answers.emplace_back();
  Answer* a = &g_answers.back();
  memset(a, 0, sizeof(*a));
  const std::string& name = resolver().canonical.empty() ? asked : resolver().canonical;
  snprintf(a->name, sizeof(a->name), "%s", name.c_str());
  memcpy(a->address, resolver().address, 4);
  a->aliases[0] = nullptr;
  a->addresses[0] = reinterpret_cast<char*>(a->address);
  a->addresses[1] = nullptr;
  a->entry.h_name = a->name;
  a->entry.h_aliases = a->aliases;
  a->entry.h_addrtype = AF_INET;
  a->entry.h_length = 4;
  a->entry.h_addr_list = a->addresses;
  conn_address_from_v4(&a->host.address, a->address, 0);
  snprintf(a->host.host, sizeof(a->host.host), "%s", name.c_str());
  return a;
}

// Called with g_mu held. Returns 0 with *out set, KDNS_NOT_RESOLVED, or a request id; the last two
// leave *out untouched.
int answer(const std::string& name, bool host, void** out, void* context) {
  Resolver& r = resolver();
  r.last_name = name;
  if (r.mode == kRefused) return KDNS_NOT_RESOLVED;
  if (r.mode == kImmediate) {
    Answer* a = make_answer(name);
    *out = host ? static_cast<void*>(&a->host) : static_cast<void*>(&a->entry);
    return 0;
  }
  // Ids count up from 100 after a reset, so the first two queued lookups return 100 and 101, and
  // neither can be mistaken for the 0 of an immediate answer.
  int id = r.next_id++;
  g_pending.push_back(Pending{id, context, host, name});
  return id;
}

}  // namespace

Calls& calls() {
  static Calls c;
  return c;
}
void reset() { calls() = Calls(); }

Resolver& resolver() {
  static Resolver r;
  return r;
}

// Also forgets the registered callback and frees every result, so a client must register again and
// drop the pointers it got before.
void reset_resolver() {
  std::lock_guard<std::mutex> g(g_mu);
  resolver() = Resolver();
  g_pending.clear();
  g_answers.clear();
}

int queued() {
  std::lock_guard<std::mutex> g(g_mu);
  return static_cast<int>(g_pending.size());
}

int run_queued() {
  std::deque<Pending> batch;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Taking the whole queue first lets the callbacks run without g_mu: one that starts another
    // lookup would otherwise deadlock. Its new request waits for the next run.
    batch.swap(g_pending);
  }
  int n = 0;
  for (const Pending& p : batch) {
    // Read again for each request because a callback may unregister the client. If the first of
    // three does, the other two are dropped and the result is 1.
    kdns_callback cb = resolver().callback;
    if (!cb) continue;
    void* record = nullptr;
    if (resolver().callback_status == 0) {
      std::lock_guard<std::mutex> g(g_mu);
      Answer* a = make_answer(p.name);
      record = p.host ? static_cast<void*>(&a->host) : static_cast<void*>(&a->entry);
    }
    // The context tells the client which request this is; a failed status comes with a null
    // record.
    cb(0, p.context, resolver().callback_status, record, 0);
    ++n;
  }
  return n;
}

}  // namespace kdns_fake

namespace {

// The stand-in behind the connection library's resolver interface, installed for
// the whole test program before main (every test sees a resolver, as the program does).
class FakeResolver : public ConnResolver {
 public:
  int RegisterClient(kdns_callback callback, int flags) override {
  kdns_fake::Resolver& r = kdns_fake::resolver();
  ++r.registers;
  if (!callback || flags != 0) return KDNS_INVALID_PARAM;
  // A configured refusal returns before the callback is stored, so the client stays unregistered.
  if (r.register_answer < 0) return r.register_answer;
  r.callback = callback;
  return r.register_answer;
}

  int UnregisterClient(uint32_t) override {
  ++kdns_fake::resolver().unregisters;
  kdns_fake::resolver().callback = nullptr;
  return 0;
}

  int Shutdown() override {
  ++kdns_fake::resolver().shutdowns;
  return 0;
}

  int ResolveName(uint32_t, const char* name, struct hostent** out, int64_t*, void* context) override {
  ++kdns_fake::resolver().name_calls;
  if (!name || !out) return KDNS_INVALID_PARAM;
  void* result = nullptr;
  std::lock_guard<std::mutex> g(kdns_fake::g_mu);
  int r = kdns_fake::answer(name, false, &result, context);
  if (r == 0) *out = static_cast<hostent*>(result);
  return r;
}

  int ResolveAddr(uint32_t, const void* address, struct hostent** out, int64_t*, void* context) override {
  ++kdns_fake::resolver().addr_calls;
  if (!address || !out) return KDNS_INVALID_PARAM;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, address, text, sizeof(text));
  void* result = nullptr;
  std::lock_guard<std::mutex> g(kdns_fake::g_mu);
  int r = kdns_fake::answer(text, false, &result, context);
  if (r == 0) *out = static_cast<hostent*>(result);
  return r;
}

  int ResolveHost(uint32_t, const char* name, kdns_addr_entry** out, int64_t*, void* context, int, int) override {
  ++kdns_fake::resolver().host_calls;
  if (!name || !out) return KDNS_INVALID_PARAM;
  void* result = nullptr;
  std::lock_guard<std::mutex> g(kdns_fake::g_mu);
  int r = kdns_fake::answer(name, true, &result, context);
  if (r == 0) *out = static_cast<kdns_addr_entry*>(result);
  return r;
}

  int SetServer(const char* address) override {
    kdns_fake::calls().server_calls++;
    kdns_fake::calls().server = address ? address : "";
    return 0;
  }
  void SetTraceLevel(int32_t level) override {
    kdns_fake::calls().trace_level_calls++;
    kdns_fake::calls().trace_level = level;
  }
};

FakeResolver g_fake;
// Initialised after g_fake because it is defined after it in the same file, so the resolver exists
// before it is installed.
const bool g_installed = (conn_set_resolver(&g_fake), true);

}  // namespace
