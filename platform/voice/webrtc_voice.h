// The voice engine's interfaces as the endpoint uses them: the engine object, its
// sub-interfaces (each taken with GetInterface and given back with Release, each with the
// engine's last error) and the trace callback. Two engines stand behind them: the real one
// (VoiceEngine::CreateReal: channels, codecs, RTP/RTCP, jitter buffer, DTMF, statistics)
// and the null one (VoiceEngine::Create, until audio devices exist: every call succeeds,
// no devices, the codec list the endpoint's payload-type defaults come from).
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace webrtc {

class VoEInterface;

// The sub-interfaces an engine hands out.
enum class VoESub { kBase, kAudioProcessing, kHardware, kRtpRtcp, kNetEqStats, kDtmf, kCodec, kVolume, kNetwork };

// Where a channel's packets go; called on the engine's threads with no engine lock held.
// Each answers the bytes sent, or -1.
class Transport {
 public:
  virtual int SendPacket(int channel, const void* data, size_t len) = 0;
  virtual int SendRTCPPacket(int channel, const void* data, size_t len) = 0;

 protected:
  virtual ~Transport() = default;
};

// The engine's side of an audio device: 10 ms blocks of 16-bit interleaved samples.
class AudioTransport {
 public:
  virtual int32_t RecordedDataIsAvailable(const int16_t* samples, size_t samples_per_channel, size_t channels,
                                          uint32_t sample_rate) = 0;
  // Fills samples_per_channel * channels samples; n_out answers samples per channel.
  virtual int32_t NeedMorePlayData(size_t samples_per_channel, size_t channels, uint32_t sample_rate,
                                   int16_t* out, size_t& n_out) = 0;

 protected:
  virtual ~AudioTransport() = default;
};

// The least of an audio device the engine drives: its clock comes from the device, which
// records and plays while the engine asks it to.
class AudioDeviceModule {
 public:
  virtual ~AudioDeviceModule() = default;
  virtual int32_t RegisterAudioCallback(AudioTransport* transport) = 0;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
};

// Where the engines' trace lines go; called on the engines' threads.
class TraceCallback {
 public:
  virtual void Print(int level, const char* message, int length) = 0;

 protected:
  virtual ~TraceCallback() = default;
};

// Level bits of a trace line; the filter passes a line when it holds one of them.
enum TraceLevel {
  kTraceStateInfo = 0x0001,
  kTraceWarning = 0x0002,
  kTraceError = 0x0004,
  kTraceCritical = 0x0008,
  kTraceApiCall = 0x0010,
  kTraceStream = 0x0400,
  kTraceDebug = 0x0800,
  kTraceInfo = 0x1000,
};

// What the line's module field names: "VoE ch:3" for a voice channel (plain "VoE" for
// engine-wide lines), "AudioDevice" for an audio device and its module.
enum class TraceModule { kVoice, kAudioDevice };

// The engines' trace facility, also for devices that run under the engine (a device
// supplied from above traces its own lines here). A line is 60 characters of head (level
// name, time, module field at offset 34) followed by the message.
class Trace {
 public:
  // id: the voice channel, -1 for none.
  static void Add(int level, TraceModule module, int id, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // True when a line of this level would reach a callback (to skip building costly texts).
  static bool Enabled(int level);
};

// One codec of the engine's list.
struct CodecInst {
  int pltype;
  char plname[32];
  int plfreq;
  int pacsize;
  int channels;
  int rate;
};

class VoiceEngine {
 public:
  // The null engine.
  static VoiceEngine* Create();
  // Our own engine.
  static VoiceEngine* CreateReal();
  // Clears the pointer; false for a null engine.
  static bool Delete(VoiceEngine*& engine);
  // Process-wide, shared with the video engine's trace.
  static int SetTraceFilter(uint32_t filter);
  static int SetTraceCallback(TraceCallback* callback);

  virtual ~VoiceEngine() = default;
  // Takes a reference to one sub-interface; GetInterface is the way to call it.
  virtual VoEInterface* TakeInterface(VoESub which) = 0;
};

// Every sub-interface: Release answers the references left (0 when the last went), -1
// when more were released than taken.
class VoEInterface {
 public:
  virtual int Release() = 0;
  virtual int LastError() = 0;

 protected:
  virtual ~VoEInterface() = default;
};

class VoEBase : public VoEInterface {
 public:
  static VoEBase* GetInterface(VoiceEngine* engine);
  // audio_layer: the KCTI_AUDIO_LAYER choice, 0 for the platform default.
  virtual int Init(int audio_layer) = 0;
  // Drives the engine from this device (not owned; it outlives Terminate).
  virtual int Init(AudioDeviceModule* device) = 0;
  virtual int Terminate() = 0;
  virtual int CreateChannel() = 0;
  virtual int DeleteChannel(int channel) = 0;
  virtual int StartReceive(int channel) = 0;
  virtual int StartPlayout(int channel) = 0;
  virtual int StartSend(int channel) = 0;
  virtual int StopReceive(int channel) = 0;
  virtual int StopPlayout(int channel) = 0;
  virtual int StopSend(int channel) = 0;
};

class VoEAudioProcessing : public VoEInterface {
 public:
  static VoEAudioProcessing* GetInterface(VoiceEngine* engine);
  virtual int SetEcStatus(bool enable) = 0;
  virtual int SetNsStatus(bool enable) = 0;
  virtual int SetAgcStatus(bool enable) = 0;
};

class VoEHardware : public VoEInterface {
 public:
  static VoEHardware* GetInterface(VoiceEngine* engine);
  virtual int GetNumOfRecordingDevices(int& count) = 0;
  virtual int GetNumOfPlayoutDevices(int& count) = 0;
  // name and guid hold at least 128 bytes.
  virtual int GetRecordingDeviceName(int index, char* name, char* guid) = 0;
  virtual int GetPlayoutDeviceName(int index, char* name, char* guid) = 0;
  virtual int SetRecordingDevice(int index) = 0;
  virtual int SetPlayoutDevice(int index) = 0;
};

class VoERTP_RTCP : public VoEInterface {
 public:
  static VoERTP_RTCP* GetInterface(VoiceEngine* engine);
  virtual int SetLocalSSRC(int channel, uint32_t ssrc) = 0;
  virtual int SetRTCPStatus(int channel, bool enable) = 0;
  virtual int GetRTCPStatistics(int channel, struct CallStatistics& stats) = 0;
};

struct CallStatistics {
  uint16_t fractionLost;  // 0..255
  uint32_t cumulativeLost;
  uint32_t extendedMax;
  uint32_t jitterSamples;
  int64_t rttMs;
  size_t bytesSent;
  int packetsSent;
  size_t bytesReceived;
  int packetsReceived;
};

struct NetworkStatistics {
  uint16_t currentBufferSize;    // ms
  uint16_t preferredBufferSize;  // ms
  bool jitterPeaksFound;
  uint16_t currentPacketLossRate;  // Q14
  uint16_t currentDiscardRate;     // Q14
  uint16_t currentExpandRate;      // Q14
  uint16_t currentPreemptiveRate;  // Q14; 0, no time stretching
  uint16_t currentAccelerateRate;  // Q14; 0, no time stretching
  int32_t clockDriftPPM;           // 0
  int meanWaitingTimeMs;
  int medianWaitingTimeMs;
  int minWaitingTimeMs;
  int maxWaitingTimeMs;
};

struct AudioDecodingCallStats {
  int calls_to_silence_generator;
  int calls_to_neteq;
  int decoded_normal;
  int decoded_plc;
  int decoded_cng;
  int decoded_plc_cng;
};

class VoENetEqStats : public VoEInterface {
 public:
  static VoENetEqStats* GetInterface(VoiceEngine* engine);
  virtual int GetNetworkStatistics(int channel, NetworkStatistics& stats) = 0;
  virtual int GetDecodingCallStatistics(int channel, AudioDecodingCallStats& stats) = 0;
};

class VoENetwork : public VoEInterface {
 public:
  static VoENetwork* GetInterface(VoiceEngine* engine);
  virtual int RegisterExternalTransport(int channel, Transport& transport) = 0;
  // Returns when no further transport call for the channel can start.
  virtual int DeRegisterExternalTransport(int channel) = 0;
  virtual int ReceivedRTPPacket(int channel, const void* data, size_t len) = 0;
  virtual int ReceivedRTCPPacket(int channel, const void* data, size_t len) = 0;
};

class VoEDtmf : public VoEInterface {
 public:
  static VoEDtmf* GetInterface(VoiceEngine* engine);
  virtual int GetDtmfFeedbackStatus(bool& enabled, bool& direct) = 0;
  virtual int SendTelephoneEvent(int channel, int event_code, bool out_of_band, int length_ms, int attenuation_db) = 0;
  virtual int SetSendTelephoneEventPayloadType(int channel, unsigned char type) = 0;
};

class VoECodec : public VoEInterface {
 public:
  static VoECodec* GetInterface(VoiceEngine* engine);
  virtual int NumOfCodecs() = 0;
  virtual int GetCodec(int index, CodecInst& codec) = 0;
  virtual int SetSendCodec(int channel, const CodecInst& codec) = 0;
  virtual int GetSendCodec(int channel, CodecInst& codec) = 0;
  // pltype -1 unregisters the codec's receive payload type.
  virtual int SetRecPayloadType(int channel, const CodecInst& codec) = 0;
  // mode 0..3; with disableDTX the channel sends speech frames through silence.
  virtual int SetVADStatus(int channel, bool enable, int mode = 0, bool disableDTX = false) = 0;
  virtual int GetVADStatus(int channel, bool& enabled, int& mode, bool& disabledDTX) = 0;
};

class VoEVolumeControl : public VoEInterface {
 public:
  static VoEVolumeControl* GetInterface(VoiceEngine* engine);
  virtual int GetInputMute(int channel, bool& muted) = 0;
  virtual int SetInputMute(int channel, bool muted) = 0;
  virtual int GetSystemOutputMute(bool& muted) = 0;
  virtual int SetSystemOutputMute(bool muted) = 0;
  // 0..255
  virtual int GetMicVolume(unsigned& volume) = 0;
  virtual int SetMicVolume(unsigned volume) = 0;
  virtual int GetSpeakerVolume(unsigned& volume) = 0;
  virtual int SetSpeakerVolume(unsigned volume) = 0;
  // A channel's playout scaling, 0.0..10.0.
  virtual int SetChannelOutputVolumeScaling(int channel, float scaling) = 0;
};

// The sub-interface asked for, of an engine class that derives from every one of them.
template <class Engine>
VoEInterface* voe_sub_interface(Engine* engine, VoESub which) {
  switch (which) {
    case VoESub::kBase: return static_cast<VoEBase*>(engine);
    case VoESub::kAudioProcessing: return static_cast<VoEAudioProcessing*>(engine);
    case VoESub::kHardware: return static_cast<VoEHardware*>(engine);
    case VoESub::kRtpRtcp: return static_cast<VoERTP_RTCP*>(engine);
    case VoESub::kNetEqStats: return static_cast<VoENetEqStats*>(engine);
    case VoESub::kDtmf: return static_cast<VoEDtmf*>(engine);
    case VoESub::kCodec: return static_cast<VoECodec*>(engine);
    case VoESub::kVolume: return static_cast<VoEVolumeControl*>(engine);
    case VoESub::kNetwork: return static_cast<VoENetwork*>(engine);
  }
  return nullptr;
}

// The null engine's trace settings, for tests.
uint32_t null_engine_trace_filter();
TraceCallback* null_engine_trace_callback();

}  // namespace webrtc
