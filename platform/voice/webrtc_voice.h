// The voice engine's interfaces as the endpoint uses them: the engine object, its
// sub-interfaces (each taken with GetInterface and given back with Release, each with the
// engine's last error) and the trace callback. This build has no real engine behind them:
// the null engine answers every call with success, has no devices, and offers the codec
// list that the endpoint's payload-type defaults come from.
#pragma once
#include <stdint.h>

namespace webrtc {

// Where the engines' trace lines go; called on the engines' threads.
class TraceCallback {
 public:
  virtual void Print(int level, const char* message, int length) = 0;

 protected:
  virtual ~TraceCallback() = default;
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
  static VoiceEngine* Create();
  // Clears the pointer; false for a null engine.
  static bool Delete(VoiceEngine*& engine);
  // Process-wide, shared with the video engine's trace.
  static int SetTraceFilter(uint32_t filter);
  static int SetTraceCallback(TraceCallback* callback);

  virtual ~VoiceEngine() = default;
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
};

struct NetworkStatistics {
  uint16_t currentBufferSize;
  uint16_t preferredBufferSize;
  uint16_t currentPacketLossRate;
  uint16_t currentExpandRate;
};

class VoENetEqStats : public VoEInterface {
 public:
  static VoENetEqStats* GetInterface(VoiceEngine* engine);
  virtual int GetNetworkStatistics(int channel, NetworkStatistics& stats) = 0;
};

class VoEDtmf : public VoEInterface {
 public:
  static VoEDtmf* GetInterface(VoiceEngine* engine);
  virtual int GetDtmfFeedbackStatus(bool& enabled, bool& direct) = 0;
  virtual int SendTelephoneEvent(int channel, int event_code, bool out_of_band, int length_ms, int attenuation_db) = 0;
};

class VoECodec : public VoEInterface {
 public:
  static VoECodec* GetInterface(VoiceEngine* engine);
  virtual int NumOfCodecs() = 0;
  virtual int GetCodec(int index, CodecInst& codec) = 0;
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

// The null engine's trace settings, for tests.
uint32_t null_engine_trace_filter();
TraceCallback* null_engine_trace_callback();

}  // namespace webrtc
