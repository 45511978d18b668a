/*
 * Keeps arrays of inputs, outputs, headsets and cameras in step with the sound server, the voice
 * engine and the camera source. A change notice is posted to the main loop, where OnNotify arms
 * one timer for a burst and OnTimer runs KSeptDevice::Scan. A scan gathers each source into one
 * shared scratch list, which Merge folds into the kept list by id and then empties; PairSets next
 * derives the headsets, and Compact drops the removed entries. The listing is logged before
 * Compact, because the new and removed marks live only until then. The recursive lock is held from
 * the first merge to the last Compact.
 */
#include "KSeptDevList.h"

#include <stdio.h>
#include <string.h>

// GCC 12 warns inside <regex>'s own code under the sanitizers (a known false alarm).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <vector>

#include "KSeptBase.h"
#include "KSeptDevTable.h"
#include "KSeptMLC.h"
#include "KsLogger.h"
#include "common2/src/conn/api/conn_connection.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "platform/voice/webrtc_voice.h"

namespace {

uint32_t conn_timer(int ms, void (*callback)(void*), void* data) { return conn_set_timer(ms, callback, data); }
int conn_timer_delete(uint32_t id) { return conn_delete_timer(id); }

bool blank(const char* p) {
  if (!p) return true;
  for (; *p; ++p)
    if (*p != ' ' && *p != '\t') return false;
  return true;
}

bool state_code(int code) { return code == 1 || code == 2 || code == 4 || code == 6 || code == 8; }

// A notice's text on one command line: line breaks become blanks, long texts are cut.
std::string line_text(const char* text) {
  std::string t = text ? text : "";
  if (t.size() > 255) t.resize(255);
  for (char& c : t)
    if (c == '\r' || c == '\n') c = ' ';
  return t;
}

}  // namespace

// The names are padded to three characters so that the columns of the listing line up.
const char* KSeptDevEntry::KindName(int kind) {
  static const char* const kNames[] = {"n/a", " in", "out", "set", "cap"};
  return kind >= 0 && kind <= 4 ? kNames[kind] : kNames[0];
}

KSeptDevList& KSeptDevList::Instance() {
  static KSeptDevList* list = new KSeptDevList();
  return *list;
}

KSeptDevList::KSeptDevList() : m_set_timer(&conn_timer), m_delete_timer(&conn_timer_delete) {}
KSeptDevList::~KSeptDevList() = default;

// List numbers 1 to 4 equal the device kinds, so ScanAudio can hand its kind to Merge as a list
// number. Any other number falls to the scratch list; EntriesOf has to map the numbers the same
// way.
int* KSeptDevList::CountOf(int list) {
  switch (list) {
    case kInputs: return &m_in_count;
    case kOutputs: return &m_out_count;
    case kSets: return &m_set_count;
    case kCameras: return &m_cap_count;
    default: return &m_scratch_count;
  }
}

KSeptDevEntry* KSeptDevList::EntriesOf(int list) {
  switch (list) {
    case kInputs: return m_in;
    case kOutputs: return m_out;
    case kSets: return m_sets;
    case kCameras: return m_caps;
    default: return m_scratch;
  }
}

// A scan uses these pointers while it holds the same lock, so once this returns no scan is still
// working with the previous sources.
void KSeptDevList::SetSources(plat::AudioDeviceSource* audio, webrtc::VoEHardware* hardware,
                              KSeptCameraSource* cameras) {
  m_lock.Lock();
  m_audio = audio;
  m_hardware = hardware;
  m_cameras = cameras;
  m_lock.Unlock();
}

void KSeptDevList::SetTimerHooks(SetTimerFn set, DeleteTimerFn del) {
  m_set_timer = set ? set : &conn_timer;
  m_delete_timer = del ? del : &conn_timer_delete;
}

void KSeptDevList::Reset() {
  m_lock.Lock();
  for (int list = 0; list <= 4; ++list) {
    *CountOf(list) = 0;
    for (int i = 0; i < KSEPT_DEV_MAX; ++i) EntriesOf(list)[i].Clear();
  }
  m_in_default.Clear();
  m_out_default.Clear();
  m_set_default = -1;
  m_selected_mic = m_selected_speaker = m_selected_camera = -1;
  m_valid = false;
  m_lock.Unlock();
  if (m_timer) m_delete_timer(m_timer);
  m_timer = 0;
  m_pending_code = 0;
  m_last_general = 0;
}

void KSeptDevList::CancelRescan() {
  if (m_timer) m_delete_timer(m_timer);
  m_timer = 0;
  m_pending_code = 0;
  m_last_general = 0;
}

int KSeptDevList::Count(int list) {
  m_lock.Lock();
  const int n = *CountOf(list);
  m_lock.Unlock();
  return n;
}

KSeptDevEntry* KSeptDevList::GetAt(int list, int position) {
  m_lock.Lock();
  KSeptDevEntry* e = position >= 0 && position < *CountOf(list) ? &EntriesOf(list)[position] : nullptr;
  m_lock.Unlock();
  return e;
}

KSeptDevEntry* KSeptDevList::FindById(int id) {
  // The thousands digit of an id is its list number: 2003 / 1000 gives 2, the outputs. The range
  // check turns away -1 and also keeps an id such as 5 from reaching list 0, the scratch list.
  if (id < 1000 || id > 4999) return nullptr;
  const int list = id / 1000;
  m_lock.Lock();
  KSeptDevEntry* found = nullptr;
  for (int i = 0; i < *CountOf(list) && !found; ++i)
    if (EntriesOf(list)[i].id == id) found = &EntriesOf(list)[i];
  m_lock.Unlock();
  return found;
}

KSeptDevEntry* KSeptDevList::Find(int list, const char* pattern, bool on_device_name) {
  ks_log(KS_LOG_DEBUG, "Find(%d,%s)..\n", list, pattern ? pattern : "NULL");
  // An empty expression would match the first entry, so a blank pattern finds nothing instead.
  if (blank(pattern)) return nullptr;
  m_lock.Lock();
  const int n = *CountOf(list);
  KSeptDevEntry* entries = EntriesOf(list);
  KSeptDevEntry* found = nullptr;
  try {
    const std::regex re(pattern, std::regex::ECMAScript);
    for (int i = 0; i < n && !found; ++i) {
      const char* text = (on_device_name ? entries[i].device_name : entries[i].name).GetString();
      ks_log(KS_LOG_DEBUG, "..trying(%s)\n", text);
      if (std::regex_search(text, re)) found = &entries[i];
    }
  } catch (const std::exception&) {
    // An invalid expression (or one too complex to run) is still a plain text to find.
    ks_log(KS_LOG_DEBUG, "..regex-error\n");
  }
  // Runs when the expression matched nothing as well as when it failed. A name with special
  // characters needs this: as an expression, Mic (USB) matches the text Mic USB, while the plain
  // search finds the parentheses as written.
  for (int i = 0; i < n && !found; ++i) {
    const char* text = (on_device_name ? entries[i].device_name : entries[i].name).GetString();
    if (strstr(text, pattern)) found = &entries[i];
  }
  m_lock.Unlock();
  return found;
}

// The outer lock spans the lookup and the copy, so no scan can move the entry in between. A null
// out makes this a plain test for existence. CopyAt and CopyFind work the same way.
bool KSeptDevList::CopyById(int id, KSeptDevEntry* out) {
  m_lock.Lock();
  KSeptDevEntry* e = FindById(id);
  if (e && out) *out = *e;
  m_lock.Unlock();
  return e != nullptr;
}

bool KSeptDevList::CopyAt(int list, int position, KSeptDevEntry* out) {
  m_lock.Lock();
  KSeptDevEntry* e = GetAt(list, position);
  if (e && out) *out = *e;
  m_lock.Unlock();
  return e != nullptr;
}

bool KSeptDevList::CopyFind(int list, const char* pattern, bool on_device_name, KSeptDevEntry* out) {
  m_lock.Lock();
  KSeptDevEntry* e = Find(list, pattern, on_device_name);
  if (e && out) *out = *e;
  m_lock.Unlock();
  return e != nullptr;
}

// The known default wins, then the first entry of the list, then -1. For sets the default is the
// one PairSets made from the default input; cameras have none, so the first camera stands in.
int KSeptDevList::DefaultId(int kind) {
  m_lock.Lock();
  int id = -1;
  switch (kind) {
    case KSEPT_DEV_IN: id = m_in_default.id > 0 ? m_in_default.id : m_in_count > 0 ? m_in[0].id : -1; break;
    case KSEPT_DEV_OUT: id = m_out_default.id > 0 ? m_out_default.id : m_out_count > 0 ? m_out[0].id : -1; break;
    case KSEPT_DEV_SET: id = m_set_default > 0 ? m_set_default : m_set_count > 0 ? m_sets[0].id : -1; break;
    case KSEPT_DEV_CAP: id = m_cap_count > 0 ? m_caps[0].id : -1; break;
    default: break;
  }
  m_lock.Unlock();
  return id;
}

int KSeptDevList::Selected(int kind) {
  m_lock.Lock();
  const int id = kind == 1 ? m_selected_mic : kind == 2 ? m_selected_speaker : kind == 4 ? m_selected_camera : -1;
  m_lock.Unlock();
  return id;
}

void KSeptDevList::SetSelected(int kind, int id) {
  m_lock.Lock();
  if (kind == 1) m_selected_mic = id;
  if (kind == 2) m_selected_speaker = id;
  if (kind == 4) m_selected_camera = id;
  m_lock.Unlock();
}

// ---- scan --------------------------------------------------------------------------------

int KSeptDevList::Merge(int list, int removal_state) {
  // Entries are matched by id, which stands for the key. The result is the list number plus what
  // happened: for inputs (1) an addition gives 0xA01, a removal 0xD01 and both 0xF01. It is 0 when
  // nothing came or went, even if names or indexes were refreshed.
  int* count = CountOf(list);
  KSeptDevEntry* entries = EntriesOf(list);
  const int before = *count;
  std::vector<bool> matched(static_cast<size_t>(before), false);
  bool added = false, removed = false;
  for (int s = 0; s < m_scratch_count; ++s) {
    const KSeptDevEntry& fresh = m_scratch[s];
    int at = -1;
    for (int i = 0; i < before && at < 0; ++i)
      if (entries[i].id == fresh.id) at = i;
    if (at >= 0) {
      KSeptDevEntry& e = entries[at];
      e.kind = fresh.kind;
      e.id = fresh.id;
      e.name = fresh.name;
      e.key = fresh.key;
      e.link_a = fresh.link_a;
      e.link_b = fresh.link_b;
      // An engine entry has no device name and a server entry no index, so these two fields change
      // only when the source knows them. The state is not copied, so a mark from the server's
      // merge survives the engine's.
      if (!fresh.device_name.IsEmpty()) e.device_name = fresh.device_name;
      if (fresh.engine_index >= 0) e.engine_index = fresh.engine_index;
      matched[static_cast<size_t>(at)] = true;
    } else if (*count < KSEPT_DEV_MAX) {
      entries[*count] = fresh;
      entries[*count].state = KSEPT_DEV_NEW;
      ++*count;
      added = true;
    }
  }
  for (int i = 0; i < before; ++i) {
    // One that the system's list already dropped keeps that mark.
    if (matched[static_cast<size_t>(i)] || entries[i].Removed()) continue;
    entries[i].state = removal_state;
    entries[i].engine_index = -1;
    removed = true;
  }
  for (int s = 0; s < m_scratch_count; ++s) m_scratch[s].Clear();
  m_scratch_count = 0;
  if (!added && !removed) return 0;
  return list | (added ? KSEPT_DEV_ADDED : 0) | (removed ? KSEPT_DEV_REMOVED : 0);
}
// The next scratch entry, as a scan found it: present, with its kept id.
KSeptDevEntry& KSeptDevList::Scanned(int kind, const char* key, const char* name, const char* device_name) {
  KSeptDevEntry& e = m_scratch[m_scratch_count++];
  e.Clear();
  e.kind = kind;
  e.key = key;
  e.name = name;
  e.device_name = device_name;
  e.state = KSEPT_DEV_PRESENT;
  // A key seen before gets its old id from the process-wide table. Merge relies on this to
  // recognise a device across scans and between server and engine.
  e.id = KSeptDevTable::ForKind(kind)->GetId(key);
  return e;
}


void KSeptDevList::ListEngineDevices(int kind) {
  int count = 0;
  if (m_hardware) {
    const int r = kind == KSEPT_DEV_IN ? m_hardware->GetNumOfRecordingDevices(count)
                                       : m_hardware->GetNumOfPlayoutDevices(count);
    if (r < 0) count = 0;
  }
  ks_log(KS_LOG_DEBUG, kind == KSEPT_DEV_IN ? "NumOfRecordingDevices=%d\n" : "NumOfPlayoutDevices=%d\n", count);
  for (int i = 0; i < count && m_scratch_count < KSEPT_DEV_MAX; ++i) {
    char name[128] = {0}, guid[128] = {0};
    const int r = kind == KSEPT_DEV_IN ? m_hardware->GetRecordingDeviceName(i, name, guid)
                                       : m_hardware->GetPlayoutDeviceName(i, name, guid);
    if (r != 0) {
      ks_log(KS_LOG_ERROR, "VoEHardware:%s error %d\n",
             kind == KSEPT_DEV_IN ? "GetRecordingDeviceName" : "GetPlayoutDeviceName", m_hardware->LastError());
      continue;
    }
    name[sizeof(name) - 1] = guid[sizeof(guid) - 1] = 0;
    // The index is the engine's own number, not the position in the scratch list: if device 1 of 3
    // fails above, the other two still get 0 and 2.
    Scanned(kind, guid, name, "").engine_index = i;
  }
}

int KSeptDevList::ScanAudio(int kind) {
  std::vector<plat::AudioDevice> devices;
  const int flow = kind == KSEPT_DEV_IN ? plat::kAudioInput : plat::kAudioOutput;
  // A failed listing leaves the entries and the default untouched and reports no change; merging
  // an empty list would mark every device as removed.
  if (!m_audio || m_audio->List(flow, &devices) != 0) {
    ks_log(KS_LOG_WARN, "EnumAudioEndpoints(%d) failed\n", kind == KSEPT_DEV_IN ? 1 : 0);
    return 0;
  }
  ks_log(KS_LOG_DEBUG, "EnumAudioEndpoints(%s):count=%d\n", kind == KSEPT_DEV_IN ? "in" : "out",
         static_cast<int>(devices.size()));
  for (const plat::AudioDevice& d : devices) {
    if (m_scratch_count >= KSEPT_DEV_MAX) break;
    if (d.name.empty() || d.description.empty()) continue;
    Scanned(kind, d.name.c_str(), d.description.c_str(), d.device_name.c_str());
  }
  KSeptDevEntry& def = kind == KSEPT_DEV_IN ? m_in_default : m_out_default;
  def.Clear();
  def.kind = kind;
  std::string name;
  if (m_audio->Default(flow, &name) == 0 && !name.empty()) {
    def.key = name.c_str();
    def.id = KSeptDevTable::ForKind(kind)->GetId(name.c_str());
  }
  const int result = Merge(kind, KSEPT_DEV_GONE);
  // The engine is asked only when the server's list changed, as its indexes may have shifted. This
  // second merge sets engine_index and marks the entries the engine does not list; its result is
  // dropped, so the caller sees the server's changes alone.
  if (result != 0) {
    ListEngineDevices(kind);
    Merge(kind, KSEPT_DEV_GONE_FROM_ENGINE);
  }
  return result;
}

// Unlike in the audio scan, a failed count leads to a merge with an empty list, which marks all
// known cameras gone. The index is known at once, so one merge is enough.
int KSeptDevList::ScanCameras() {
  int count = m_cameras ? m_cameras->Count() : 0;
  if (count < 0) count = 0;
  ks_log(KS_LOG_DEBUG, "NumberOfCaptureDevices=%d\n", count);
  for (int i = 0; i < count && m_scratch_count < KSEPT_DEV_MAX; ++i) {
    char name[256] = {0}, uid[256] = {0};
    if (m_cameras->Get(i, name, sizeof(name), uid, sizeof(uid)) != 0) {
      ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "GetCaptureDevice", m_cameras->LastError());
      continue;
    }
    name[sizeof(name) - 1] = uid[sizeof(uid) - 1] = 0;
    Scanned(KSEPT_DEV_CAP, uid, name, name).engine_index = i;
  }
  return Merge(kCameras, KSEPT_DEV_GONE);
}

void KSeptDevList::PairSets() {
  // Outputs that share their device name with another output mark each other: such a
  // device cannot be told apart as a headset's speaker. Devices without a name pair with
  // nothing, and removed outputs are no twins.
  for (int i = 0; i < m_out_count; ++i) {
    // For an output, link_b is the position of its twin in m_out; for a set it is an id. Compact
    // shifts positions, so this value is used only within PairSets.
    m_out[i].link_b = -1;
    if (m_out[i].Removed() || m_out[i].device_name.IsEmpty()) continue;
    for (int j = 0; j < m_out_count && m_out[i].link_b < 0; ++j)
      if (j != i && !m_out[j].Removed() && m_out[j].device_name.Compare(m_out[i].device_name) == 0)
        m_out[i].link_b = j;
  }
  for (int i = 0; i < m_set_count; ++i) m_sets[i].Clear();
  m_set_count = 0;
  m_set_default = -1;
  KSeptDevTable* table = KSeptDevTable::ForKind(KSEPT_DEV_SET);
  for (int i = 0; i < m_in_count && m_set_count < KSEPT_DEV_MAX; ++i) {
    const KSeptDevEntry& in = m_in[i];
    if (in.Removed() || in.device_name.IsEmpty()) continue;
    const KSeptDevEntry* out = nullptr;
    for (int j = 0; j < m_out_count && !out; ++j)
      if (!m_out[j].Removed() && m_out[j].link_b < 0 && m_out[j].device_name.Compare(in.device_name) == 0)
        out = &m_out[j];
    if (!out) continue;
    char name[400];
    // The text is also the key, so the same pair gets its old set id again: input 1001 and output
    // 2001 of a device named Headset give Headset (in:1001+out:2001).
    snprintf(name, sizeof(name), "%s (in:%d+out:%d)", in.device_name.GetString(), in.id, out->id);
    KSeptDevEntry& s = m_sets[m_set_count++];
    s.Clear();
    s.kind = KSEPT_DEV_SET;
    s.name = name;
    s.key = name;
    s.device_name = in.device_name;
    s.state = KSEPT_DEV_PRESENT;
    s.link_a = in.id;
    s.link_b = out->id;
    s.id = table->GetId(name);
    if (in.id == m_in_default.id) m_set_default = s.id;
  }
}

// Forgets removed entries and ends the new mark. With present, gone and new at positions 0 to 2,
// the third moves to 1 and position 2 is cleared, so an older pointer into the list may now show
// another device.
void KSeptDevList::Compact(int list) {
  int* count = CountOf(list);
  KSeptDevEntry* entries = EntriesOf(list);
  int kept = 0;
  for (int i = 0; i < *count; ++i) {
    if (entries[i].Removed()) continue;
    if (kept != i) entries[kept] = entries[i];
    entries[kept].state = KSEPT_DEV_PRESENT;
    ++kept;
  }
  for (int i = kept; i < *count; ++i) entries[i].Clear();
  *count = kept;
}

// The result ORs the three merge results, so it does not tell which change belongs to which list:
// an added input (0xA01) and a removed output (0xD02) give 0xF03.
int KSeptDevice::Scan(int mode) {
  KSeptDevList& l = KSeptDevList::Instance();
  ks_log(KS_LOG_INFO, "KSeptDevice:Scan(%d)\n", mode);
  int changes = 0;
  l.m_lock.Lock();
  if (l.m_registered) {
    changes |= l.ScanAudio(KSEPT_DEV_IN);
    changes |= l.ScanAudio(KSEPT_DEV_OUT);
    l.PairSets();
  }
  // Cameras do not depend on the sound server.
  changes |= l.ScanCameras();
  // Bit 0x200 is set in KSEPT_DEV_ADDED but not in KSEPT_DEV_REMOVED, so a scan with mode 0 logs
  // the listing only after an addition.
  if (mode > 0 || (changes & 0x200)) {
    CKSString listing = l.Dump(true);
    ks_log(KS_LOG_INFO, "changed:%X\n%s", changes, listing.GetString());
  }
  l.Compact(KSeptDevList::kInputs);
  l.m_valid = true;
  l.Compact(KSeptDevList::kOutputs);
  l.Compact(KSeptDevList::kCameras);
  l.m_lock.Unlock();
  if (KSeptBase* base = KSeptBase::Instance()) base->OnDevicesScanned(changes, mode);
  return changes;
}

void KSeptDevList::RescanIfStale() {
  if (!m_valid) KSeptDevice::Scan(0);
}

// ---- notices -----------------------------------------------------------------------------

void KSeptDevList::Notify(int code, const char* text) {
  int write_end = -1;
  ks_mlc_sockets(nullptr, &write_end);
  if (write_end < 0) {
    m_valid = false;
    return;
  }
  const std::string t = line_text(text);
  ks_mlc_post('j', code, 0, t.c_str());
}

void KSeptDevList::OnTimer(void* data) {
  KSeptDevList* self = static_cast<KSeptDevList*>(data);
  // The timer has fired, so its id is forgotten before the scan and not deleted later.
  // m_pending_code may stay, as OnNotify reads it only while a timer is pending.
  self->m_timer = 0;
  self->m_last_general = 0;
  KSeptDevice::Scan(0);
}

// A state notice wins over a general one: it replaces a pending general timer, while a pending
// state timer is left to run out. Arrival and removal notices arm no timer, but they can start the
// clock of a burst.
void KSeptDevList::OnNotify(int code, const char* text) {
  const int64_t now = ks_time_ms64();
  ks_log(KS_LOG_DEBUG, "KSeptDevList:OnNotify(%d,%s)\n", code, text ? text : "");
  if (m_last_general == 0) m_last_general = now;
  if (code == KSEPT_NOTICE_ARRIVAL || code == KSEPT_NOTICE_REMOVAL) return;
  if (state_code(code)) {
    if (m_timer && m_pending_code != KSEPT_NOTICE_GENERAL) return;
    if (m_timer) m_delete_timer(m_timer);
    m_pending_code = code;
    m_timer = m_set_timer(KSEPT_RESCAN_STATE_MS, &KSeptDevList::OnTimer, this);
    return;
  }
  if (m_timer && m_pending_code != KSEPT_NOTICE_GENERAL) return;
  if (m_timer) {
    // Within the hold time further general notices leave the timer alone; after it, each one
    // restarts the full delay. With notices at 0, 1000 and 2000 ms, the second is ignored and the
    // third moves the scan from 3200 to 5200 ms.
    if (now - m_last_general < KSEPT_RESCAN_HOLD_MS) return;
    m_last_general = now - KSEPT_RESCAN_HOLD_MS;
    m_delete_timer(m_timer);
  }
  m_pending_code = KSEPT_NOTICE_GENERAL;
  m_timer = m_set_timer(KSEPT_RESCAN_GENERAL_MS, &KSeptDevList::OnTimer, this);
}

// ---- listing -----------------------------------------------------------------------------

void KSeptDevList::AppendLine(std::string* out, const KSeptDevEntry& e) {
  char head[64];
  const bool selected = (e.kind == KSEPT_DEV_IN && e.id == m_selected_mic) ||
                        (e.kind == KSEPT_DEV_OUT && e.id == m_selected_speaker) ||
                        (e.kind == KSEPT_DEV_CAP && e.id == m_selected_camera);
  // The id test keeps an entry without an id (-1) from showing as selected while nothing is
  // selected, which is -1 too.
  snprintf(head, sizeof(head), "%c %s-%d", selected && e.id >= 0 ? '>' : ' ', KSeptDevEntry::KindName(e.kind), e.id);
  *out += head;
  if (e.engine_index >= 0) {
    snprintf(head, sizeof(head), "[%d]", e.engine_index);
    *out += head;
  } else {
    *out += "[-]";
  }
  *out += e.Removed() ? '-' : e.state == KSEPT_DEV_NEW ? '+' : ' ';
  *out += ' ';
  *out += e.name.GetString();
  const bool is_default = (e.kind == KSEPT_DEV_IN && e.id == m_in_default.id) ||
                          (e.kind == KSEPT_DEV_OUT && e.id == m_out_default.id) ||
                          (e.kind == KSEPT_DEV_SET && e.id == m_set_default);
  // Two dashes mean that the source's own list dropped the device, one dash that the voice engine
  // does not list it. A removed entry never shows the default mark.
  if (e.state == KSEPT_DEV_GONE)
    *out += " -- REMOVED";
  else if (e.state == KSEPT_DEV_GONE_FROM_ENGINE)
    *out += " - REMOVED";
  else if (is_default && e.id > 0)
    *out += " <def";
  *out += '\n';
}

// Takes the lock although Scan already holds it, which the recursive mutex allows. Sets are left
// out of the key block, as their keys are just their names.
CKSString KSeptDevList::Dump(bool keys) {
  m_lock.Lock();
  std::string out;
  if (m_in_count > 0 || m_out_count > 0) {
    out += "audio devices:\n";
    for (int i = 0; i < m_in_count; ++i) AppendLine(&out, m_in[i]);
    for (int i = 0; i < m_out_count; ++i) AppendLine(&out, m_out[i]);
    for (int i = 0; i < m_set_count; ++i) AppendLine(&out, m_sets[i]);
  }
  if (m_cap_count > 0) {
    out += "video devices:\n";
    for (int i = 0; i < m_cap_count; ++i) AppendLine(&out, m_caps[i]);
  }
  if (keys && (m_in_count > 0 || m_out_count > 0 || m_cap_count > 0)) {
    out += "device guids:\n";
    char line[600];
    for (int list : {kInputs, kOutputs, kCameras})
      for (int i = 0; i < *CountOf(list); ++i) {
        snprintf(line, sizeof(line), "  %d:%s\n", EntriesOf(list)[i].id, EntriesOf(list)[i].key.GetString());
        out += line;
      }
  }
  m_lock.Unlock();
  return CKSString(out.c_str());
}

CKSString KSeptDevList::DumpScratch() {
  m_lock.Lock();
  std::string out;
  for (int i = 0; i < m_scratch_count; ++i) AppendLine(&out, m_scratch[i]);
  char line[600];
  for (int i = 0; i < m_scratch_count; ++i) {
    snprintf(line, sizeof(line), "  %d:%s\n", m_scratch[i].id, m_scratch[i].key.GetString());
    out += line;
  }
  m_lock.Unlock();
  return CKSString(out.c_str());
}
