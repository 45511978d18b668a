// The machine's audio and video devices as the endpoint sees them: the sound server's
// inputs and outputs, the voice engine's devices merged onto them (the engine index), the
// video engine's cameras, and the headsets that pair one input with one output ("sets").
// Every device has an id that stays the same for the life of the process (KSeptDevTable).
// Notices of device changes become one debounced rescan on the main-loop thread, followed
// by a change report ("E" on the command channel) and the endpoint's re-selection.
//
// Threads: the lists change on the main-loop thread (or the initialising thread before the
// loop runs), always under Lock(); readers on other threads (the front ends' device lists)
// take Lock() too, or use the copying getters. Notify may come from any thread; OnNotify
// and the rescan timer run on the main loop, which owns ConnLib's timers.
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>

#include "common2/src/base/CKMutex.h"
#include "common2/src/base/CKSString.h"
#include "core/SmDoNotCopy.h"

namespace plat {
class AudioDeviceSource;
}
namespace webrtc {
class VoEHardware;
class ViECapture;
}

// Device kinds, list numbers and entry states.
enum {
  KSEPT_DEV_IN = 1,
  KSEPT_DEV_OUT = 2,
  KSEPT_DEV_SET = 3,
  KSEPT_DEV_CAP = 4,
};
enum {
  KSEPT_DEV_PRESENT = 1,
  KSEPT_DEV_NEW = 3,
  KSEPT_DEV_GONE_FROM_ENGINE = 4,
  KSEPT_DEV_GONE = 8,
};
constexpr int KSEPT_DEV_MAX = 32;
// Scan results: an addition and a removal, beside the list number.
constexpr int KSEPT_DEV_ADDED = 0xA00;
constexpr int KSEPT_DEV_REMOVED = 0xD00;
// Notice codes: a general rescan, interface arrival and removal.
constexpr int KSEPT_NOTICE_GENERAL = 7;
constexpr int KSEPT_NOTICE_ARRIVAL = 8000;
constexpr int KSEPT_NOTICE_REMOVAL = 8004;
// Debounce of a state notice and of a general one; how long a burst holds its rescan.
constexpr int KSEPT_RESCAN_STATE_MS = 100;
constexpr int KSEPT_RESCAN_GENERAL_MS = 3200;
constexpr int KSEPT_RESCAN_HOLD_MS = 1600;

struct KSeptDevEntry {
  int kind = 0;
  int id = -1;
  CKSString name;
  CKSString device_name;
  CKSString key;
  int state = 0;
  int engine_index = -1;
  int link_a = -1;
  int link_b = -1;

  void Clear() { *this = KSeptDevEntry(); }
  bool Removed() const { return state == KSEPT_DEV_GONE || state == KSEPT_DEV_GONE_FROM_ENGINE; }
  // " in", "out", "set", "cap", else "n/a".
  static const char* KindName(int kind);
};

// The cameras of the video engine (its capture interface), behind a seam for tests.
class KSeptCameraSource {
 public:
  virtual ~KSeptCameraSource() = default;
  // The number of cameras; below 0 on failure.
  virtual int Count() = 0;
  // Name and unique id of camera index (texts of the sizes given); 0 or -1.
  virtual int Get(int index, char* name, int name_size, char* unique_id, int id_size) = 0;
  virtual int LastError() { return -1; }
};

// The cameras of the video engine's capture interface (not owning it); the caller deletes it.
KSeptCameraSource* ksept_vie_cameras(webrtc::ViECapture* capture);

class KSeptDevList : private SmDoNotCopy {
 public:
  enum { kScratch = 0, kInputs = 1, kOutputs = 2, kSets = 3, kCameras = 4 };

  static KSeptDevList& Instance();
  virtual ~KSeptDevList();

  // Guards every list and the selected ids (recursive).
  CKMutex& Lock() { return m_lock; }

  // Under Lock(): entries point into the lists until the next scan.
  KSeptDevEntry* Find(int list, const char* pattern, bool on_device_name);
  KSeptDevEntry* FindById(int id);
  KSeptDevEntry* GetAt(int list, int position);
  int Count(int list);
  int DefaultId(int kind);
  // Copies taken under the lock; false when there is no such entry.
  bool CopyById(int id, KSeptDevEntry* out);
  bool CopyAt(int list, int position, KSeptDevEntry* out);
  bool CopyFind(int list, const char* pattern, bool on_device_name, KSeptDevEntry* out);

  // Any thread: a change notice (posted as "j" once the command channel is open, else the
  // lists are only marked not valid).
  void Notify(int code, const char* text);
  // Main loop: the "j" command (debounced rescan).
  void OnNotify(int code, const char* text);
  // Scans when the lists are not valid.
  void RescanIfStale();
  // The listing; with keys the "device guids:" block.
  CKSString Dump(bool keys);
  CKSString DumpScratch();

  bool Valid() const { return m_valid; }
  bool Registered() const { return m_registered; }
  // The selected microphone, speaker and camera ids (kinds 1, 2, 4); -1 when none.
  int Selected(int kind);
  void SetSelected(int kind, int id);
  // The rescan timer pending (0 when none) and its code; for tests.
  uint32_t PendingTimer() const { return m_timer; }
  int PendingCode() const { return m_pending_code; }

  // Sources of a scan (not owned): the sound server, the voice engine's hardware
  // interface, the cameras. KSeptDevices::Init sets them from the engine.
  void SetSources(plat::AudioDeviceSource* audio, webrtc::VoEHardware* hardware, KSeptCameraSource* cameras);
  void SetRegistered(bool registered) { m_registered = registered; }
  // Timers of the debounce: ConnLib's unless a test installs its own.
  using SetTimerFn = uint32_t (*)(int ms, void (*callback)(void*), void* data);
  using DeleteTimerFn = int (*)(uint32_t id);
  void SetTimerHooks(SetTimerFn set, DeleteTimerFn del);
  // Deletes a pending rescan (the loop's owner, once the loop has ended).
  void CancelRescan();
  // Empties the lists, the pending notice and the selections (not the id tables); tests.
  void Reset();

 private:
  friend class KSeptDevice;
  KSeptDevList();

  int* CountOf(int list);
  KSeptDevEntry* EntriesOf(int list);
  int ScanAudio(int kind);
  void ListEngineDevices(int kind);
  int ScanCameras();
  int Merge(int list, int removal_state);
  void PairSets();
  void Compact(int list);
  void AppendLine(std::string* out, const KSeptDevEntry& e);
  static void OnTimer(void* data);

  CKMutex m_lock;
  std::atomic<bool> m_registered{false};
  std::atomic<bool> m_valid{false};
  int m_in_count = 0;
  KSeptDevEntry m_in[KSEPT_DEV_MAX];
  KSeptDevEntry m_in_default;
  int m_out_count = 0;
  KSeptDevEntry m_out[KSEPT_DEV_MAX];
  KSeptDevEntry m_out_default;
  int m_set_count = 0;
  KSeptDevEntry m_sets[KSEPT_DEV_MAX];
  int m_set_default = -1;
  int m_cap_count = 0;
  KSeptDevEntry m_caps[KSEPT_DEV_MAX];
  // Callers check that the scratch list has room.
  KSeptDevEntry& Scanned(int kind, const char* key, const char* name, const char* device_name);
  int m_scratch_count = 0;
  KSeptDevEntry m_scratch[KSEPT_DEV_MAX];
  int m_selected_mic = -1;
  int m_selected_speaker = -1;
  int m_selected_camera = -1;

  plat::AudioDeviceSource* m_audio = nullptr;
  webrtc::VoEHardware* m_hardware = nullptr;
  KSeptCameraSource* m_cameras = nullptr;
  SetTimerFn m_set_timer;
  DeleteTimerFn m_delete_timer;
  // Main loop only.
  uint32_t m_timer = 0;
  int m_pending_code = 0;
  int64_t m_last_general = 0;
};

// The scan of every source (mode 0 ordinary, 1 initial; above 0 the listing has keys).
class KSeptDevice {
 public:
  // The change bits (the merge results of inputs, outputs and cameras).
  static int Scan(int mode);
};

// The device list's life with the engine: its sources and their notices.
class KSeptDevices {
 public:
  // Connects to the sound server (or takes the injected source), subscribes to its events,
  // shares it with the voice engine, and scans with mode 1 when registered; logs
  // "KSeptDevices::Init(ok|FAILED)".
  static void Init(webrtc::VoEHardware* hardware, KSeptCameraSource* cameras);
  // Unsubscribes, stops sharing, closes the source; the lists keep their entries.
  static void Term();
  // Tests: a source used in place of the sound server (not owned; null: the server again).
  static void InjectAudioSource(plat::AudioDeviceSource* source);
};
