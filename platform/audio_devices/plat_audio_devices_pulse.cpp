// The PulseAudio source: one context on a threaded main loop. Every request is issued and
// waited for under the loop's lock; a failing context wakes the waiters (its state
// callback signals), so no call waits for a server that went away.
#include <pulse/pulseaudio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>

#include "plat_audio_devices.h"

namespace plat {
namespace {

// A null property list and a missing key both give an empty string, so callers test for empty
// alone.
std::string prop(pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

// Public calls take the loop's lock, issue a request and sleep in Wait until a static callback,
// run on the loop's thread, has filled a Listing on the caller's stack. Events take another path:
// OnEvent asks for the object's record without waiting, and OnEventAnswer passes the named event
// to Deliver.
class PulseDevices final : public AudioDeviceSource {
 public:
  ~PulseDevices() override;
  bool Connect(const char* server, const char* client_name, int timeout_ms);
  int List(int flow, std::vector<AudioDevice>* out) override;
  int Default(int flow, std::string* name) override;
  int Subscribe(AudioEventCallback callback, void* context) override;

 private:
  struct Entry {
    AudioDevice device;
    // PA_INVALID_INDEX marks a device without a card; its device_name then stays the product name.
    uint32_t card = PA_INVALID_INDEX;
    bool monitor = false;
  };
  // The collecting place of one call's answers. It lives on the caller's stack, so no callback may
  // run with it after Wait has returned.
  struct Listing {
    PulseDevices* self;
    std::vector<Entry> entries;
    std::map<uint32_t, std::string> cards;
    std::string default_sink;
    std::string default_source;
    bool failed = false;
  };
  // An event waiting for the object's name.
  struct Pending {
    PulseDevices* self;
    int facility;
    int type;
    uint32_t index;
    // Set once the event has been dealt with, also when it was a monitor's and was dropped, so
    // that the closing eol call does not deliver it again without a name.
    bool delivered;
  };

  bool Ready() const { return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY; }
  // Under the loop lock: waits for the operation to end; false when the context failed.
  bool Wait(pa_operation* op);
  // Under the loop lock: cards, then the devices of the flow (monitors included).
  bool Read(int flow, Listing* listing);
  void Deliver(int facility, int type, uint32_t index, const char* name);
  void Remember(int facility, uint32_t index, const std::string& name, bool monitor);

  static void OnState(pa_context* c, void* self);
  static void OnCard(pa_context*, const pa_card_info* i, int eol, void* data);
  // A sink or source record (they share their field names) as a listed entry.
  template <class Info>
  static void AddEntry(Listing* l, const Info* i, bool monitor);
  static void OnSink(pa_context*, const pa_sink_info* i, int eol, void* data);
  static void OnSource(pa_context*, const pa_source_info* i, int eol, void* data);
  static void OnServer(pa_context*, const pa_server_info* i, void* data);
  static void OnSuccess(pa_context*, int, void* data);
  static void OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* self);
  // One info answer of an event: name (null at the end), a monitor source, eol.
  static void OnEventAnswer(Pending* p, const char* name, bool monitor, int eol);
  static void OnEventSink(pa_context*, const pa_sink_info* i, int eol, void* data);
  static void OnEventSource(pa_context*, const pa_source_info* i, int eol, void* data);
  static void OnEventCard(pa_context*, const pa_card_info* i, int eol, void* data);

  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  // Guards the callback and its context, and stays held while the callback runs. Subscribe and the
  // destructor therefore wait for a running callback before they replace it.
  std::mutex m_callback_lock;
  AudioEventCallback m_callback = nullptr;
  void* m_callback_context = nullptr;
  // The server subscription is made once and kept; later Subscribe calls only swap the callback.
  bool m_subscribed = false;
  // Names by index, kept so that a removal (whose object is gone) can still be named;
  // touched on the loop's thread or under its lock.
  std::map<uint32_t, std::string> m_names[4];
  // Indexes of the sources known to be monitors. A removal brings no record to look at, so this
  // set decides whether it is kept from the subscriber.
  std::set<uint32_t> m_monitors;
};

// The callback goes first, in a scope of its own, so that its lock is free again before the loop's
// lock is taken. The loop is stopped only after unlocking, because stopping joins its thread,
// which needs that lock to finish. The null checks let this also clear up after a Connect that
// failed halfway.
PulseDevices::~PulseDevices() {
  {
    std::lock_guard<std::mutex> lock(m_callback_lock);
    m_callback = nullptr;
  }
  if (m_loop) {
    pa_threaded_mainloop_lock(m_loop);
    if (m_context) {
      // Cleared before the disconnect, which itself changes the state and would otherwise call
      // OnState during the teardown.
      pa_context_set_state_callback(m_context, nullptr, nullptr);
      pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
      pa_context_disconnect(m_context);
      pa_context_unref(m_context);
      m_context = nullptr;
    }
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
  }
}

void PulseDevices::OnState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseDevices*>(self)->m_loop, 0);
}

// On failure whatever was made stays in the members for the destructor to release. The context is
// set up before the loop's thread starts; from then on even reading its state needs the lock.
bool PulseDevices::Connect(const char* server, const char* client_name, int timeout_ms) {
  m_loop = pa_threaded_mainloop_new();
  if (!m_loop) return false;
  pa_threaded_mainloop_lock(m_loop);
  m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), client_name ? client_name : "softphone");
  bool ok = m_context != nullptr;
  if (ok) {
    pa_context_set_state_callback(m_context, &PulseDevices::OnState, this);
    ok = pa_context_connect(m_context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  }
  pa_threaded_mainloop_unlock(m_loop);
  if (!ok || pa_threaded_mainloop_start(m_loop) < 0) return false;
  // Polled rather than waited for: the wait of the loop has no time bound.
  for (int waited = 0;; waited += 10) {
    pa_threaded_mainloop_lock(m_loop);
    const pa_context_state_t s = pa_context_get_state(m_context);
    pa_threaded_mainloop_unlock(m_loop);
    if (s == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(s) || waited >= timeout_ms) return false;
    usleep(10 * 1000);
  }
}

// Takes over the reference to op and releases it on each path. A null op means that the request
// could not be issued, and counts as failure.
bool PulseDevices::Wait(pa_operation* op) {
  if (!op) return false;
  bool ok = true;
  // A wake-up says only that something has changed: another caller's answer or a state change
  // signals the same loop. Both the operation and the context are therefore looked at again after
  // each wait.
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!Ready()) {
      // Cancelling keeps the callback from running later with a Listing that has left the stack.
      pa_operation_cancel(op);
      ok = false;
      break;
    }
    pa_threaded_mainloop_wait(m_loop);
  }
  pa_operation_unref(op);
  // An operation also stops running when the context fails under it, so its end counts as success
  // only while the context is still ready.
  return ok && Ready();
}

// Called once for each card with eol 0, then once without a record: eol is positive at the end of
// the list and negative on an error. Only that last call signals, so the waiter wakes to a
// complete list.
void PulseDevices::OnCard(pa_context*, const pa_card_info* i, int eol, void* data) {
  Listing* l = static_cast<Listing*>(data);
  if (eol < 0) l->failed = true;
  if (i && eol == 0) l->cards[i->index] = prop(i->proplist, "device.description");
  if (eol) pa_threaded_mainloop_signal(l->self->m_loop, 0);
}

template <class Info>
void PulseDevices::AddEntry(Listing* l, const Info* i, bool monitor) {
  Entry e;
  e.device.name = i->name ? i->name : "";
  e.device.description = i->description ? i->description : "";
  // A first choice only: Read replaces it when the device's card has a description.
  e.device.device_name = prop(i->proplist, "device.product.name");
  e.device.index = i->index;
  e.card = i->card;
  e.monitor = monitor;
  l->entries.push_back(e);
}

void PulseDevices::OnSink(pa_context*, const pa_sink_info* i, int eol, void* data) {
  Listing* l = static_cast<Listing*>(data);
  if (eol < 0) l->failed = true;
  if (i && eol == 0) AddEntry(l, i, false);
  if (eol) pa_threaded_mainloop_signal(l->self->m_loop, 0);
}

void PulseDevices::OnSource(pa_context*, const pa_source_info* i, int eol, void* data) {
  Listing* l = static_cast<Listing*>(data);
  if (eol < 0) l->failed = true;
  // A source that watches a sink carries that sink's index here; a real input carries
  // PA_INVALID_INDEX.
  if (i && eol == 0) AddEntry(l, i, i->monitor_of_sink != PA_INVALID_INDEX);
  if (eol) pa_threaded_mainloop_signal(l->self->m_loop, 0);
}

void PulseDevices::OnServer(pa_context*, const pa_server_info* i, void* data) {
  Listing* l = static_cast<Listing*>(data);
  if (i) {
    l->default_sink = i->default_sink_name ? i->default_sink_name : "";
    l->default_source = i->default_source_name ? i->default_source_name : "";
  } else {
    l->failed = true;
  }
  pa_threaded_mainloop_signal(l->self->m_loop, 0);
}

// Cards come first so that their descriptions are at hand when the devices are named. Entries are
// appended, so a Listing serves for one flow only. The failed flag is checked besides Wait, since
// a request can end in an error while the connection stays up.
bool PulseDevices::Read(int flow, Listing* l) {
  if (!Wait(pa_context_get_card_info_list(m_context, &PulseDevices::OnCard, l)) || l->failed) return false;
  pa_operation* op = flow == kAudioInput ? pa_context_get_source_info_list(m_context, &PulseDevices::OnSource, l)
                                         : pa_context_get_sink_info_list(m_context, &PulseDevices::OnSink, l);
  if (!Wait(op) || l->failed) return false;
  for (Entry& e : l->entries) {
    auto card = l->cards.find(e.card);
    // With card 2 described as "USB Headset", a source whose card is 2 gets that as its
    // device_name, whatever its product name was. An unknown card or an empty description leaves
    // the product name.
    if (e.card != PA_INVALID_INDEX && card != l->cards.end() && !card->second.empty())
      e.device.device_name = card->second;
    // Monitors are remembered too, so that their later removal is recognised as a monitor's.
    Remember(flow == kAudioInput ? kAudioEventSource : kAudioEventSink, e.device.index, e.device.name, e.monitor);
  }
  return true;
}

int PulseDevices::List(int flow, std::vector<AudioDevice>* out) {
  if (!out || (flow != kAudioInput && flow != kAudioOutput)) return -1;
  // Cleared before the server is asked, so a failed call leaves an empty list and not the former
  // one.
  out->clear();
  Listing l{this, {}, {}, {}, {}, false};
  pa_threaded_mainloop_lock(m_loop);
  const bool ok = Read(flow, &l);
  pa_threaded_mainloop_unlock(m_loop);
  if (!ok) return -1;
  for (const Entry& e : l.entries)
    if (!e.monitor) out->push_back(e.device);
  return 0;
}

int PulseDevices::Default(int flow, std::string* name) {
  if (!name || (flow != kAudioInput && flow != kAudioOutput)) return -1;
  name->clear();
  Listing l{this, {}, {}, {}, {}, false};
  pa_threaded_mainloop_lock(m_loop);
  bool ok = Wait(pa_context_get_server_info(m_context, &PulseDevices::OnServer, &l)) && !l.failed;
  // The server gives only a name, which does not tell a monitor from an input; the source list
  // does. An output needs no such second request, and without a default source the list stays
  // unread and the name empty.
  if (ok && flow == kAudioInput && !l.default_source.empty()) ok = Read(kAudioInput, &l);
  pa_threaded_mainloop_unlock(m_loop);
  if (!ok) return -1;
  if (flow == kAudioOutput) {
    *name = l.default_sink;
    return 0;
  }
  // With null sinks alone the server makes a monitor the default source: that is no
  // microphone.
  for (const Entry& e : l.entries)
    if (e.device.name == l.default_source && !e.monitor) *name = e.device.name;
  return 0;
}

void PulseDevices::OnSuccess(pa_context*, int ok, void* data) {
  Listing* l = static_cast<Listing*>(data);
  if (!ok) l->failed = true;
  pa_threaded_mainloop_signal(l->self->m_loop, 0);
}

// The callback lock is let go before the loop's lock is taken. Deliver takes them the other way
// round, on the loop's thread with the loop's lock held, so holding both here could deadlock.
int PulseDevices::Subscribe(AudioEventCallback callback, void* context) {
  {
    std::lock_guard<std::mutex> lock(m_callback_lock);
    m_callback = callback;
    m_callback_context = context;
  }
  // A null callback leaves the server subscription in place: events still keep m_names and
  // m_monitors up to date, and Deliver drops them.
  if (!callback || m_subscribed) return 0;
  Listing l{this, {}, {}, {}, {}, false};
  pa_threaded_mainloop_lock(m_loop);
  pa_context_set_subscribe_callback(m_context, &PulseDevices::OnEvent, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_CARD);
  // Subscribed before the names are read: a device that arrives in between is then reported by its
  // event, where the other order would leave a gap.
  const bool ok = Wait(pa_context_subscribe(m_context, mask, &PulseDevices::OnSuccess, &l)) && !l.failed;
  // The names of what is there now, so that a removal can be named.
  Listing in{this, {}, {}, {}, {}, false}, out{this, {}, {}, {}, {}, false};
  if (ok) {
    Read(kAudioInput, &in);
    Read(kAudioOutput, &out);
  }
  pa_threaded_mainloop_unlock(m_loop);
  m_subscribed = ok;
  return ok ? 0 : -1;
}

void PulseDevices::Remember(int facility, uint32_t index, const std::string& name, bool monitor) {
  // Facilities run from 1 to 3 and index m_names directly, which is why it has four slots with
  // slot 0 unused.
  if (facility < 1 || facility > 3) return;
  m_names[facility][index] = name;
  if (facility == kAudioEventSource) {
    if (monitor)
      m_monitors.insert(index);
    else
      m_monitors.erase(index);
  }
}

void PulseDevices::Deliver(int facility, int type, uint32_t index, const char* name) {
  std::lock_guard<std::mutex> lock(m_callback_lock);
  if (m_callback) m_callback(m_callback_context, facility, type, index, name ? name : "");
}

// Runs on the loop's thread, so it must not wait for an answer: the answer could only arrive on
// this same thread.
void PulseDevices::OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* data) {
  PulseDevices* self = static_cast<PulseDevices*>(data);
  const unsigned f = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned k = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The server's own number for a sink is 0, so facilities are translated to numbers from 1, and 0
  // is free to mean one that is not reported.
  const int facility = f == PA_SUBSCRIPTION_EVENT_SINK     ? kAudioEventSink
                       : f == PA_SUBSCRIPTION_EVENT_SOURCE ? kAudioEventSource
                       : f == PA_SUBSCRIPTION_EVENT_CARD   ? kAudioEventCard
                                                           : 0;
  if (!facility) return;
  const int type = k == PA_SUBSCRIPTION_EVENT_NEW ? kAudioEventNew
                   : k == PA_SUBSCRIPTION_EVENT_REMOVE ? kAudioEventRemove
                                                       : kAudioEventChange;
  // The object is gone and cannot be asked for its name, so the remembered one is used and
  // forgotten. An index that was not remembered gives an empty name.
  if (type == kAudioEventRemove) {
    std::string name;
    auto it = self->m_names[facility].find(index);
    if (it != self->m_names[facility].end()) {
      name = it->second;
      self->m_names[facility].erase(it);
    }
    // The facility is tested first because sinks, sources and cards are numbered separately:
    // removing sink 4 must not erase monitor source 4.
    const bool monitor = facility == kAudioEventSource && self->m_monitors.erase(index) > 0;
    if (!monitor) self->Deliver(facility, type, index, name.c_str());
    return;
  }
  // New and changed objects are named first; the answer comes on this thread.
  Pending* p = new Pending{self, facility, type, index, false};
  pa_operation* op = facility == kAudioEventSink     ? pa_context_get_sink_info_by_index(c, index, &OnEventSink, p)
                     : facility == kAudioEventSource ? pa_context_get_source_info_by_index(c, index, &OnEventSource, p)
                                                     : pa_context_get_card_info_by_index(c, index, &OnEventCard, p);
  if (op) {
    // Only this reference is dropped; the context holds its own until the answer has come. From
    // here OnEventAnswer owns p and deletes it at eol.
    pa_operation_unref(op);
  } else {
    self->Deliver(facility, type, index, "");
    delete p;
  }
}

// Each info answer ends with an eol call (also after a failure): the event is delivered
// once, named when the object was still there.
void PulseDevices::OnEventAnswer(Pending* p, const char* name, bool monitor, int eol) {
  if (name && eol == 0 && !p->delivered) {
    p->self->Remember(p->facility, p->index, name, monitor);
    if (!monitor) p->self->Deliver(p->facility, p->type, p->index, name);
    p->delivered = true;
  }
  if (eol) {
    if (!p->delivered) p->self->Deliver(p->facility, p->type, p->index, "");
    delete p;
  }
}

void PulseDevices::OnEventSink(pa_context*, const pa_sink_info* i, int eol, void* data) {
  // A record without a name gives "" and no record gives null, since OnEventAnswer takes null to
  // mean that there is no object in this call.
  OnEventAnswer(static_cast<Pending*>(data), i ? (i->name ? i->name : "") : nullptr, false, eol);
}

void PulseDevices::OnEventSource(pa_context*, const pa_source_info* i, int eol, void* data) {
  OnEventAnswer(static_cast<Pending*>(data), i ? (i->name ? i->name : "") : nullptr,
                i && i->monitor_of_sink != PA_INVALID_INDEX, eol);
}

void PulseDevices::OnEventCard(pa_context*, const pa_card_info* i, int eol, void* data) {
  OnEventAnswer(static_cast<Pending*>(data), i ? (i->name ? i->name : "") : nullptr, false, eol);
}

}  // namespace

// The caller owns the result and deletes it. A source whose Connect failed is deleted here, which
// releases the parts already made.
AudioDeviceSource* audio_devices_open_pulse(const char* server, const char* client_name, int timeout_ms) {
  PulseDevices* d = new PulseDevices();
  if (!d->Connect(server, client_name, timeout_ms)) {
    delete d;
    return nullptr;
  }
  return d;
}

}  // namespace plat
