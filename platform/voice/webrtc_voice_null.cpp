// The null voice engine: no audio; every operation succeeds. Its devices are the sound
// server's, as the shared device source lists them (none while no source is shared).
#include "webrtc_voice.h"

#include <atomic>
#include <mutex>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/audio_devices/plat_audio_devices.h"

namespace webrtc {
namespace {


// Reference counting shared by the null sub-interfaces.
class Counted {
 public:
  void Take() { ++m_refs; }
  // The clamp stops an extra call from driving the count below zero: after one Take, the first
  // Drop returns 0, the next returns -1 and the count is put back to 0. Reaching 0 frees nothing.
  int Drop() { return --m_refs < 0 ? (m_refs = 0, -1) : m_refs.load(); }

 private:
  std::atomic<int> m_refs{0};
};

struct NullCodec {
  int pt;
  const char* name;
  int clock;
  int pacsize;
  int channels;
  int rate;
};

// The codecs a real voice engine of this kind offers, with its default payload types.
const NullCodec kCodecs[] = {
    {0, "PCMU", 8000, 160, 1, 64000},   {8, "PCMA", 8000, 160, 1, 64000},
    {9, "G722", 16000, 320, 1, 64000},  {18, "G729", 8000, 160, 1, 8000},
    {111, "opus", 48000, 960, 2, 64000}, {13, "CN", 8000, 240, 1, 0},
    {106, "telephone-event", 8000, 160, 1, 0},
};

// One object stands behind all the sub-interfaces, so they share one reference count, one set of
// volumes and mutes and one device list, and a single Release serves them all.
class NullVoice final : public VoiceEngine,
                        public VoEBase,
                        public VoEAudioProcessing,
                        public VoEHardware,
                        public VoERTP_RTCP,
                        public VoENetEqStats,
                        public VoEDtmf,
                        public VoECodec,
                        public VoEVolumeControl,
                        public VoENetwork,
                        public VoEFile,
                        public VoEExternalMedia {
 public:
  VoEInterface* TakeInterface(VoESub which) override {
    refs.Take();
    return voe_sub_interface(this, which);
  }
  Counted refs;
  // Channel numbers run 0, 1, 2 and so on. DeleteChannel gives none back, so a deleted channel's
  // number is not reused.
  int next_channel = 0;
  // The mutes belong to the whole engine: SetInputMute ignores its channel, so muting channel 0
  // also reads back as muted on channel 1.
  bool input_mute = false;
  bool output_mute = false;
  unsigned mic_volume = 128;
  unsigned speaker_volume = 128;

  int Release() override { return refs.Drop(); }
  int LastError() override { return 0; }
  // VoEBase
  int Init(int) override { return 0; }
  int Init(AudioDeviceModule*) override { return 0; }
  int Terminate() override { return 0; }
  int CreateChannel() override { return next_channel++; }
  int DeleteChannel(int) override { return 0; }
  int StartReceive(int) override { return 0; }
  int StartPlayout(int) override { return 0; }
  int StartSend(int) override { return 0; }
  int StopReceive(int) override { return 0; }
  int StopPlayout(int) override { return 0; }
  int StopSend(int) override { return 0; }
  // VoEAudioProcessing
  int SetEcStatus(bool enable, EcModes mode) override { return Keep(&ec, enable, mode); }
  int GetEcStatus(bool& enabled, EcModes& mode) override { return Read(ec, &enabled, &mode); }
  int SetNsStatus(bool enable, NsModes mode) override { return Keep(&ns, enable, mode); }
  int GetNsStatus(bool& enabled, NsModes& mode) override { return Read(ns, &enabled, &mode); }
  int SetAgcStatus(bool enable, AgcModes mode) override { return Keep(&agc, enable, mode); }
  int GetAgcStatus(bool& enabled, AgcModes& mode) override { return Read(agc, &enabled, &mode); }
  int SetRxAgcStatus(int, bool enable, AgcModes mode) override { return Keep(&rx_agc, enable, mode); }
  int GetRxAgcStatus(int, bool& enabled, AgcModes& mode) override { return Read(rx_agc, &enabled, &mode); }
  int SetRxAgcConfig(int, AgcConfig config) override { return rx_config = config, 0; }
  int GetRxAgcConfig(int, AgcConfig& config) override { return config = rx_config, 0; }
  struct Status {
    bool on = false;
    // A status that was not set yet reads back as off with mode 1.
    int mode = 1;
  };
  Status ec, ns, agc, rx_agc;
  AgcConfig rx_config{3, 9, true};
  // Mode 0 leaves the stored mode alone, so a feature can be switched without losing its mode: on
  // with mode 3, followed by off with mode 0, reads back as off with mode 3.
  template <typename M>
  static int Keep(Status* s, bool on, M mode) {
    s->on = on;
    if (mode != 0) s->mode = mode;
    return 0;
  }
  template <typename M>
  static int Read(const Status& s, bool* on, M* mode) {
    *on = s.on;
    *mode = static_cast<M>(s.mode);
    return 0;
  }
  // VoEFile and VoEExternalMedia: accepted, nothing plays.
  int StartPlayingFileLocally(int, const char*, bool, FileFormats, float, int, int) override { return 0; }
  int StopPlayingFileLocally(int) override { return 0; }
  int IsPlayingFileLocally(int) override { return 0; }
  int StartPlayingFileAsMicrophone(int, const char*, bool, bool, FileFormats, float) override { return 0; }
  int StartPlayingFileAsMicrophone(int, InStream*, bool, FileFormats, float) override { return 0; }
  int StopPlayingFileAsMicrophone(int) override { return 0; }
  int IsPlayingFileAsMicrophone(int) override { return 0; }
  int StartRecordingPlayout(int, const char*, CodecInst*, int) override { return 0; }
  int StopRecordingPlayout(int) override { return 0; }
  int RegisterExternalMediaProcessing(int, ProcessingTypes, VoEMediaProcess&) override { return 0; }
  int DeRegisterExternalMediaProcessing(int, ProcessingTypes) override { return 0; }
  // VoEHardware: the count reads the server's list; the names come from that reading.
  int GetNumOfRecordingDevices(int& count) override { return count = Refresh(plat::kAudioInput); }
  int GetNumOfPlayoutDevices(int& count) override { return count = Refresh(plat::kAudioOutput); }
  int GetRecordingDeviceName(int index, char* name, char* guid) override {
    return Name(plat::kAudioInput, index, name, guid);
  }
  int GetPlayoutDeviceName(int index, char* name, char* guid) override {
    return Name(plat::kAudioOutput, index, name, guid);
  }
  int SetRecordingDevice(int index, AudioDeviceModule::ChannelType) override { return Select(plat::kAudioInput, index); }
  int SetPlayoutDevice(int index) override { return Select(plat::kAudioOutput, index); }
  // Guards the lists, the selections and their counters below. null_engine_devices takes it too.
  std::mutex devices_lock;
  // Indexed by flow, like the two arrays below. A list stays empty until the count for its flow
  // has been asked for.
  std::vector<plat::AudioDevice> devices[3];
  int selected[3] = {-1, -1, -1};
  // Counts accepted calls, so choosing the same device twice adds 2.
  int selections[3] = {0, 0, 0};
  // VoERTP_RTCP
  int SetLocalSSRC(int, uint32_t) override { return 0; }
  int SetRTCPStatus(int, bool) override { return 0; }
  int GetRTCPStatistics(int, CallStatistics& stats) override {
    memset(&stats, 0, sizeof(stats));
    return 0;
  }
  int GetDecodingCallStatistics(int, AudioDecodingCallStats& stats) override {
    memset(&stats, 0, sizeof(stats));
    return 0;
  }
  // VoENetwork
  int RegisterExternalTransport(int, Transport&) override { return 0; }
  int DeRegisterExternalTransport(int) override { return 0; }
  int ReceivedRTPPacket(int, const void*, size_t) override { return 0; }
  int ReceivedRTCPPacket(int, const void*, size_t) override { return 0; }
  // VoENetEqStats
  int GetNetworkStatistics(int, NetworkStatistics& stats) override {
    memset(&stats, 0, sizeof(stats));
    return 0;
  }
  // VoEDtmf
  int GetDtmfFeedbackStatus(bool& enabled, bool& direct) override {
    enabled = true;
    direct = false;
    return 0;
  }
  int SendTelephoneEvent(int, int, bool, int, int) override { return 0; }
  int SetSendTelephoneEventPayloadType(int, unsigned char) override { return 0; }
  // VoECodec
  int NumOfCodecs() override { return static_cast<int>(sizeof(kCodecs) / sizeof(kCodecs[0])); }
  int GetCodec(int index, CodecInst& codec) override {
    // Cleared before the index is checked, so a refused index leaves zeros behind. The table has
    // seven entries: 0 to 6 are accepted and 7 returns -1.
    memset(&codec, 0, sizeof(codec));
    if (index < 0 || index >= NumOfCodecs()) return -1;
    const NullCodec& c = kCodecs[index];
    codec.pltype = c.pt;
    // At most one byte less than the field is copied; the last byte is still 0 from the memset, so
    // the name is terminated even when cut.
    strncpy(codec.plname, c.name, sizeof(codec.plname) - 1);
    codec.plfreq = c.clock;
    codec.pacsize = c.pacsize;
    codec.channels = c.channels;
    codec.rate = c.rate;
    return 0;
  }
  int SetSendCodec(int, const CodecInst&) override { return 0; }
  // The answer is the first table entry, PCMU at 8000 with a pacsize of 160, whatever SetSendCodec
  // was given, since that call stores nothing.
  int GetSendCodec(int, CodecInst& codec) override { return GetCodec(0, codec); }
  int SetRecPayloadType(int, const CodecInst&) override { return 0; }
  int SetVADStatus(int, bool, int, bool) override { return 0; }
  int GetVADStatus(int, bool& enabled, int& mode, bool& disabled) override {
    enabled = false;
    mode = 0;
    disabled = false;
    return 0;
  }
  // VoEVolumeControl
  int GetInputMute(int, bool& muted) override { return muted = input_mute, 0; }
  int SetInputMute(int, bool muted) override { return input_mute = muted, 0; }
  int GetSystemOutputMute(bool& muted) override { return muted = output_mute, 0; }
  int SetSystemOutputMute(bool muted) override { return output_mute = muted, 0; }
  int GetMicVolume(unsigned& volume) override { return volume = mic_volume, 0; }
  // The argument is unsigned, so a negative number turns into a huge one and is refused too. 256
  // returns -1 and leaves the volume as it was.
  int SetMicVolume(unsigned volume) override { return volume > 255 ? -1 : (mic_volume = volume, 0); }
  int GetSpeakerVolume(unsigned& volume) override { return volume = speaker_volume, 0; }
  int SetSpeakerVolume(unsigned volume) override { return volume > 255 ? -1 : (speaker_volume = volume, 0); }
  int SetChannelOutputVolumeScaling(int, float scaling) override { return scaling < 0 || scaling > 10 ? -1 : 0; }

 private:
  // Both texts are emptied on failure, so a caller that ignores the -1 still reads a terminated
  // string. Either pointer may be null.
  static int Empty(char* name, char* guid) {
    if (name) name[0] = 0;
    if (guid) guid[0] = 0;
    return -1;
  }
  // The shared source is asked before the lock is taken, so a slow answer does not hold up name
  // lookups or selections.
  int Refresh(int flow) {
    std::vector<plat::AudioDevice> list;
    if (plat::audio_devices_shared_list(flow, &list) != 0) list.clear();
    std::lock_guard<std::mutex> lock(devices_lock);
    // The old list is replaced whole, so an index from an earlier count may now name another
    // device or none.
    devices[flow] = list;
    return static_cast<int>(list.size());
  }
  // Both texts hold 128 bytes: cut, always terminated.
  int Name(int flow, int index, char* name, char* guid) {
    std::lock_guard<std::mutex> lock(devices_lock);
    // An index holds against the last counted list; with no count made yet, even index 0 fails.
    if (index < 0 || static_cast<size_t>(index) >= devices[flow].size()) return Empty(name, guid);
    const plat::AudioDevice& d = devices[flow][static_cast<size_t>(index)];
    if (name) snprintf(name, 128, "%s", d.description.c_str());
    if (guid) snprintf(guid, 128, "%s", d.name.c_str());
    return 0;
  }
  // -1 stands for the default device.
  int Select(int flow, int index) {
    std::lock_guard<std::mutex> lock(devices_lock);
    // There is no upper check here: an index past the list is recorded as asked, and
    // null_engine_devices gives it an empty name.
    if (index < -1) return -1;
    selected[flow] = index;
    ++selections[flow];
    return 0;
  }

  friend void null_engine_devices(VoiceEngine*, NullEngineDevices*);
};

}  // namespace

void null_engine_devices(VoiceEngine* engine, NullEngineDevices* out) {
  // The cast yields null both for a null engine and for an engine of another class; out is then
  // left untouched.
  NullVoice* v = dynamic_cast<NullVoice*>(engine);
  if (!v || !out) return;
  // Held to the end so that the indexes, the counters and the name belong to the same moment.
  std::lock_guard<std::mutex> lock(v->devices_lock);
  out->recording = v->selected[plat::kAudioInput];
  out->playout = v->selected[plat::kAudioOutput];
  out->recording_sets = v->selections[plat::kAudioInput];
  out->playout_sets = v->selections[plat::kAudioOutput];
  const int p = out->playout;
  const std::vector<plat::AudioDevice>& outputs = v->devices[plat::kAudioOutput];
  // The name comes from the list as last counted. It is empty for -1, the default device, and for
  // an index past the list.
  out->playout_name = p >= 0 && static_cast<size_t>(p) < outputs.size() ? outputs[static_cast<size_t>(p)].name : "";
}

// The caller owns the engine and ends it with Delete; the reference count has no part in its
// lifetime.
VoiceEngine* VoiceEngine::Create() { return new NullVoice(); }

// Takes the pointer by reference and nulls it, so a second call with the same variable returns
// false. Sub-interface pointers taken earlier die with the engine.
bool VoiceEngine::Delete(VoiceEngine*& engine) {
  if (!engine) return false;
  delete engine;
  engine = nullptr;
  return true;
}

}  // namespace webrtc
