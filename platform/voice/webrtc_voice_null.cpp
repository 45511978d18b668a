// The null voice engine: no devices, no audio; every operation succeeds.
#include "webrtc_voice.h"

#include <atomic>
#include <string.h>

namespace webrtc {
namespace {


// Reference counting shared by the null sub-interfaces.
class Counted {
 public:
  void Take() { ++m_refs; }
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

class NullVoice final : public VoiceEngine,
                        public VoEBase,
                        public VoEAudioProcessing,
                        public VoEHardware,
                        public VoERTP_RTCP,
                        public VoENetEqStats,
                        public VoEDtmf,
                        public VoECodec,
                        public VoEVolumeControl,
                        public VoENetwork {
 public:
  VoEInterface* TakeInterface(VoESub which) override {
    refs.Take();
    return voe_sub_interface(this, which);
  }
  Counted refs;
  int next_channel = 0;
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
  int SetEcStatus(bool) override { return 0; }
  int SetNsStatus(bool) override { return 0; }
  int SetAgcStatus(bool) override { return 0; }
  // VoEHardware: no devices.
  int GetNumOfRecordingDevices(int& count) override { return count = 0; }
  int GetNumOfPlayoutDevices(int& count) override { return count = 0; }
  int GetRecordingDeviceName(int, char* name, char* guid) override { return Empty(name, guid); }
  int GetPlayoutDeviceName(int, char* name, char* guid) override { return Empty(name, guid); }
  int SetRecordingDevice(int) override { return 0; }
  int SetPlayoutDevice(int) override { return 0; }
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
    memset(&codec, 0, sizeof(codec));
    if (index < 0 || index >= NumOfCodecs()) return -1;
    const NullCodec& c = kCodecs[index];
    codec.pltype = c.pt;
    strncpy(codec.plname, c.name, sizeof(codec.plname) - 1);
    codec.plfreq = c.clock;
    codec.pacsize = c.pacsize;
    codec.channels = c.channels;
    codec.rate = c.rate;
    return 0;
  }
  int SetSendCodec(int, const CodecInst&) override { return 0; }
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
  int SetMicVolume(unsigned volume) override { return volume > 255 ? -1 : (mic_volume = volume, 0); }
  int GetSpeakerVolume(unsigned& volume) override { return volume = speaker_volume, 0; }
  int SetSpeakerVolume(unsigned volume) override { return volume > 255 ? -1 : (speaker_volume = volume, 0); }
  int SetChannelOutputVolumeScaling(int, float scaling) override { return scaling < 0 || scaling > 10 ? -1 : 0; }

 private:
  static int Empty(char* name, char* guid) {
    if (name) name[0] = 0;
    if (guid) guid[0] = 0;
    return -1;
  }
};

}  // namespace

VoiceEngine* VoiceEngine::Create() { return new NullVoice(); }

bool VoiceEngine::Delete(VoiceEngine*& engine) {
  if (!engine) return false;
  delete engine;
  engine = nullptr;
  return true;
}

}  // namespace webrtc
