// The voice engine's interfaces as the endpoint uses them: the engine object, its
// sub-interfaces (each taken with GetInterface and given back with Release, each with the
// engine's last error) and the trace callback. Two engines stand behind them: the real one
// (VoiceEngine::CreateReal: channels, codecs, RTP/RTCP, jitter buffer, DTMF, statistics)
// and the null one (VoiceEngine::Create: every call succeeds, its devices are the sound
// server's (platform/audio_devices), the codec list the endpoint's payload-type defaults come from).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/os/webrtc_transport.h"

namespace webrtc {

class VoEInterface;

// The sub-interfaces an engine hands out.
enum class VoESub {
  kBase,
  kAudioProcessing,
  kHardware,
  kRtpRtcp,
  kNetEqStats,
  kDtmf,
  kCodec,
  kVolume,
  kNetwork,
  kFile,
  kExternalMedia
};

// Transport and TraceCallback: platform/os/webrtc_transport.h (shared with the video engine).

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

// The engine's real-time millisecond clock (monotonic, never faked by tests), which a
// device paces its 10 ms cadence on.
class Clock {
 public:
  static Clock* GetRealTimeClock();
  virtual int64_t TimeInMilliseconds() = 0;

 protected:
  virtual ~Clock() = default;
};

// A thread that runs its function again while it answers true. A device's "highest"
// priority thread asks for real-time scheduling; where the process may not have it the
// thread still runs, at normal priority, with a warning trace.
class ThreadWrapper {
 public:
  using RunFunction = bool (*)(void* object);
  enum Priority { kNormalPriority, kHighestPriority };
  static ThreadWrapper* CreateThread(RunFunction run, void* object, Priority priority, const char* name);
  virtual ~ThreadWrapper() = default;
  // True when the thread was started (false when it already runs or cannot be created).
  virtual bool Start() = 0;
  // Asks the loop to end after its pass and joins it; true once no pass runs.
  virtual bool Stop() = 0;
  // False before the thread set its priority, and when the highest was refused.
  virtual bool RunsAtRequestedPriority() const = 0;
};

// Between a device and the engine: the device states its sample rates and channels,
// asks for playout in any number of samples and hands over recorded samples in any
// number; the engine always sees whole 10 ms blocks of 16-bit interleaved samples.
// Playout and recording may run on two device threads.
class AudioDeviceBuffer {
 public:
  AudioDeviceBuffer();
  ~AudioDeviceBuffer();
  AudioDeviceBuffer(const AudioDeviceBuffer&) = delete;
  AudioDeviceBuffer& operator=(const AudioDeviceBuffer&) = delete;

  // The engine's side; null detaches (returns once no call into the old one runs).
  int32_t RegisterAudioCallback(AudioTransport* transport);

  // Rates are 8000..48000 Hz in steps of 100 (a whole 10 ms block); channels 1 or 2.
  // A refused value answers -1 and keeps the old one. A change drops held samples.
  int32_t SetRecordingSampleRate(uint32_t hz);
  int32_t SetPlayoutSampleRate(uint32_t hz);
  int32_t SetRecordingChannels(size_t channels);
  int32_t SetPlayoutChannels(size_t channels);
  uint32_t RecordingSampleRate() const;
  uint32_t PlayoutSampleRate() const;
  size_t RecordingChannels() const;
  size_t PlayoutChannels() const;

  // Pulls 10 ms blocks from the engine until n samples per channel are ready (leftovers
  // stay for the next request); answers n, or -1 (no engine, bad size, engine refused:
  // then silence is ready). At most one second per request.
  int32_t RequestPlayoutData(size_t samples_per_channel);
  // Copies the samples of the last request (interleaved, the playout channels) into out;
  // answers samples per channel.
  int32_t GetPlayoutData(void* out);
  // Keeps n samples per channel (interleaved, the recording channels) for delivery; at
  // most one second. -1 for a null buffer or a bad size.
  int32_t SetRecordedBuffer(const void* samples, size_t samples_per_channel);
  // Hands every whole 10 ms block held to the engine; the remainder waits. Answers the
  // blocks delivered, or -1 without an engine.
  int32_t DeliverRecordedData();
  // The device's current playout and recording delays (ms), which the echo canceller's
  // stream delay is made of; TotalDelayMs answers their sum.
  void SetVQEData(int play_delay_ms, int rec_delay_ms);
  int TotalDelayMs() const;

 private:
  struct State;
  State* m_state;
};

// Device events reported to the module's observer.
class AudioDeviceObserver {
 public:
  enum ErrorCode { kRecordingError = 0, kPlayoutError = 1 };
  enum WarningCode { kRecordingWarning = 0, kPlayoutWarning = 1 };
  virtual void OnErrorIsReported(ErrorCode error) = 0;
  virtual void OnWarningIsReported(WarningCode warning) = 0;

 protected:
  virtual ~AudioDeviceObserver() = default;
};

// An audio device as the engine drives it. The engine attaches its AudioDeviceBuffer,
// which the device fills and drains on its own clock (the device states the rates and
// channels there). Answers are 0 or -1 unless named otherwise. The calls a device may
// not have (native rates, loudspeaker, reset, sound-device control, built-in echo
// cancellation) answer -1 or false with "... not supported on this platform" unless the
// device overrides them.
class AudioDeviceModule {
 public:
  enum AudioLayer {
    kPlatformDefaultAudio = 0,
    kWindowsWaveAudio = 1,
    kWindowsCoreAudio = 2,
    kDummyAudio = 5,
  };
  enum BufferType { kFixedBufferSize = 0, kAdaptiveBufferSize = 1 };
  enum ChannelType { kChannelLeft = 0, kChannelRight = 1, kChannelBoth = 2 };
  static constexpr size_t kNameSize = 128;

  // The module for a layer, owned by the caller: 5 or 7 the dummy device the layer-5
  // factory supplies (null without one); every other layer the sound server's (PulseAudio)
  // device, whose ids are the server's names and whose names its descriptions.
  static AudioDeviceModule* Create(int32_t id, int layer);
  // The layer-5 factory: set by the library above that brings the paced dummy device;
  // null clears it. Process-wide.
  using Factory = AudioDeviceModule* (*)(int32_t id);
  static void SetDummyDeviceFactory(Factory factory);
  static Factory DummyDeviceFactory();

  virtual ~AudioDeviceModule() = default;

  virtual int32_t ActiveAudioLayer(AudioLayer* layer) const = 0;
  virtual int32_t RegisterEventObserver(AudioDeviceObserver* observer);
  // Stores the buffer (null detaches: the device stops using it) and states the
  // device's rates and channels there.
  virtual void AttachAudioBuffer(AudioDeviceBuffer* buffer) = 0;

  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;

  // Enumeration, names (kNameSize bytes each, guid may be null) and selection.
  virtual int16_t PlayoutDevices() = 0;
  virtual int16_t RecordingDevices() = 0;
  virtual int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) = 0;
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;

  virtual int32_t PlayoutIsAvailable(bool* available) = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t RecordingIsAvailable(bool* available) = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;

  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;

  virtual int32_t SetAGC(bool enable) = 0;
  virtual bool AGC() const = 0;

  virtual int32_t SetWaveOutVolume(uint16_t left, uint16_t right) = 0;
  virtual int32_t WaveOutVolume(uint16_t* left, uint16_t* right) const = 0;
  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() const = 0;
  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() const = 0;

  virtual int32_t SpeakerVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t MaxSpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t MinSpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t SpeakerVolumeStepSize(uint16_t* step) const = 0;
  virtual int32_t MicrophoneVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t MaxMicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t MinMicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t MicrophoneVolumeStepSize(uint16_t* step) const = 0;

  virtual int32_t SpeakerMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t SpeakerMute(bool* enabled) const = 0;
  virtual int32_t MicrophoneMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t MicrophoneMute(bool* enabled) const = 0;
  virtual int32_t MicrophoneBoostIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneBoost(bool enable) = 0;
  virtual int32_t MicrophoneBoost(bool* enabled) const = 0;

  virtual int32_t StereoPlayoutIsAvailable(bool* available) = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool* enabled) const = 0;
  virtual int32_t StereoRecordingIsAvailable(bool* available) = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool* enabled) const = 0;

  virtual int32_t SetPlayoutBuffer(BufferType type, uint16_t size_ms) = 0;
  virtual int32_t PlayoutBuffer(BufferType* type, uint16_t* size_ms) const = 0;
  virtual int32_t PlayoutDelay(uint16_t* delay_ms) const = 0;
  virtual int32_t RecordingDelay(uint16_t* delay_ms) const = 0;
  virtual int32_t CPULoad(uint16_t* load) const = 0;

  virtual int32_t SetRecordingSampleRate(uint32_t hz);
  virtual int32_t RecordingSampleRate(uint32_t* hz) const;
  virtual int32_t SetPlayoutSampleRate(uint32_t hz);
  virtual int32_t PlayoutSampleRate(uint32_t* hz) const;
  virtual int32_t SetLoudspeakerStatus(bool enable);
  virtual int32_t GetLoudspeakerStatus(bool* enabled) const;
  virtual int32_t ResetAudioDevice();
  virtual int32_t SoundDeviceControl(unsigned par1, unsigned par2, unsigned par3, unsigned par4);
  virtual int32_t EnableBuiltInAEC(bool enable);
  virtual bool BuiltInAECIsEnabled() const;

  virtual bool PlayoutWarning() const = 0;
  virtual bool PlayoutError() const = 0;
  virtual bool RecordingWarning() const = 0;
  virtual bool RecordingError() const = 0;
  virtual void ClearPlayoutWarning() = 0;
  virtual void ClearPlayoutError() = 0;
  virtual void ClearRecordingWarning() = 0;
  virtual void ClearRecordingError() = 0;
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

// Processing modes as the endpoint passes them; "unchanged" keeps the mode set before.
enum AgcModes { kAgcUnchanged = 0, kAgcDefault, kAgcAdaptiveAnalog, kAgcAdaptiveDigital, kAgcFixedDigital };
enum EcModes { kEcUnchanged = 0, kEcDefault, kEcConference, kEcAec, kEcAecm };
enum NsModes {
  kNsUnchanged = 0,
  kNsDefault,
  kNsConference,
  kNsLowSuppression,
  kNsModerateSuppression,
  kNsHighSuppression,
  kNsVeryHighSuppression
};
struct AgcConfig {
  unsigned short targetLeveldBOv;          // 0..31: dB below full scale
  unsigned short digitalCompressionGaindB;  // 0..90
  bool limiterEnable;
};

// The capture path (echo control, noise suppression, gain control of what all channels
// send) and each channel's receive gain control.
class VoEAudioProcessing : public VoEInterface {
 public:
  static VoEAudioProcessing* GetInterface(VoiceEngine* engine);
  virtual int SetEcStatus(bool enable, EcModes mode = kEcUnchanged) = 0;
  virtual int GetEcStatus(bool& enabled, EcModes& mode) = 0;
  virtual int SetNsStatus(bool enable, NsModes mode = kNsUnchanged) = 0;
  virtual int GetNsStatus(bool& enabled, NsModes& mode) = 0;
  virtual int SetAgcStatus(bool enable, AgcModes mode = kAgcUnchanged) = 0;
  virtual int GetAgcStatus(bool& enabled, AgcModes& mode) = 0;
  virtual int SetRxAgcStatus(int channel, bool enable, AgcModes mode = kAgcUnchanged) = 0;
  virtual int GetRxAgcStatus(int channel, bool& enabled, AgcModes& mode) = 0;
  virtual int SetRxAgcConfig(int channel, AgcConfig config) = 0;
  virtual int GetRxAgcConfig(int channel, AgcConfig& config) = 0;
};

// A caller's audio source for file playback (8, 16 or 32 kHz 16-bit PCM): Read answers the
// bytes read (0 or -1 at the end), Rewind 0 when it started again. Its shape is that of the
// processing library's class of this name, which exports Rewind (-1) too.
class InStream {
 public:
  virtual int Read(void* buf, size_t len) = 0;
  virtual int Rewind();
  virtual ~InStream() {}

 protected:
  InStream() {}
};

enum FileFormats {
  kFileFormatWavFile = 1,
  kFileFormatCompressedFile = 2,
  kFileFormatPreencodedFile = 4,
  kFileFormatPcm16kHzFile = 7,
  kFileFormatPcm8kHzFile = 8,
  kFileFormatPcm32kHzFile = 9
};

// Files: WAV (16-bit PCM, mono or stereo, any common rate) played into a channel's playout
// or in place of its microphone, and a channel's playout recorded to a WAV file. Other
// formats, and files that are missing or not 16-bit PCM, answer -1 with LastError.
class VoEFile : public VoEInterface {
 public:
  static VoEFile* GetInterface(VoiceEngine* engine);
  // volumeScaling 0..10; start and stop points are not supported and must be 0.
  virtual int StartPlayingFileLocally(int channel, const char* fileNameUTF8, bool loop = false,
                                      FileFormats format = kFileFormatWavFile, float volumeScaling = 1.0,
                                      int startPointMs = 0, int stopPointMs = 0) = 0;
  virtual int StopPlayingFileLocally(int channel) = 0;
  virtual int IsPlayingFileLocally(int channel) = 0;
  virtual int StartPlayingFileAsMicrophone(int channel, const char* fileNameUTF8, bool loop = false,
                                           bool mixWithMicrophone = false, FileFormats format = kFileFormatWavFile,
                                           float volumeScaling = 1.0) = 0;
  // The stream is not owned; it must outlive StopPlayingFileAsMicrophone or the channel.
  virtual int StartPlayingFileAsMicrophone(int channel, InStream* stream, bool mixWithMicrophone = false,
                                           FileFormats format = kFileFormatPcm8kHzFile,
                                           float volumeScaling = 1.0) = 0;
  virtual int StopPlayingFileAsMicrophone(int channel) = 0;
  virtual int IsPlayingFileAsMicrophone(int channel) = 0;
  // compression must be null (16-bit PCM WAV at the device's rate); maxSizeBytes -1.
  virtual int StartRecordingPlayout(int channel, const char* fileNameUTF8, CodecInst* compression = nullptr,
                                    int maxSizeBytes = -1) = 0;
  virtual int StopRecordingPlayout(int channel) = 0;
};

enum ProcessingTypes {
  kPlaybackPerChannel = 0,
  kPlaybackAllChannelsMixed = 1,
  kRecordingPerChannel = 2,
  kRecordingAllChannelsMixed = 3,
  kRecordingPreprocessing = 4
};

// An application's tap on a channel's audio, called every 10 ms on the engine's audio
// threads with the block it may change in place.
class VoEMediaProcess {
 public:
  virtual void Process(int channel, ProcessingTypes type, int16_t audio10ms[], size_t length, int samplingFreq,
                       bool isStereo) = 0;

 protected:
  virtual ~VoEMediaProcess() {}
};

// Per-channel taps: playback (what the channel plays out) and recording (what it sends).
class VoEExternalMedia : public VoEInterface {
 public:
  static VoEExternalMedia* GetInterface(VoiceEngine* engine);
  virtual int RegisterExternalMediaProcessing(int channel, ProcessingTypes type, VoEMediaProcess& processObject) = 0;
  // Returns when no further call of the tap can start.
  virtual int DeRegisterExternalMediaProcessing(int channel, ProcessingTypes type) = 0;
};

class VoEHardware : public VoEInterface {
 public:
  static VoEHardware* GetInterface(VoiceEngine* engine);
  virtual int GetNumOfRecordingDevices(int& count) = 0;
  virtual int GetNumOfPlayoutDevices(int& count) = 0;
  // name and guid hold at least 128 bytes: the device's name and its id (for the sound
  // server's device its description and its server name).
  virtual int GetRecordingDeviceName(int index, char* name, char* guid) = 0;
  virtual int GetPlayoutDeviceName(int index, char* name, char* guid) = 0;
  // A new device while the stream runs moves the stream there.
  virtual int SetRecordingDevice(int index, AudioDeviceModule::ChannelType channel = AudioDeviceModule::kChannelBoth) = 0;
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
  // 0..255, linear over the selected device's volume range (the device's own volume, as the
  // sound server shows it); -1 without a device that has one.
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
    case VoESub::kFile: return static_cast<VoEFile*>(engine);
    case VoESub::kExternalMedia: return static_cast<VoEExternalMedia*>(engine);
  }
  return nullptr;
}

// What the null engine was asked to select (the device indexes, -1 for the default, and
// how often each was set), and the server's name of the selected output; for tests.
struct NullEngineDevices {
  int recording = -1;
  int playout = -1;
  int recording_sets = 0;
  int playout_sets = 0;
  std::string playout_name;
};
void null_engine_devices(VoiceEngine* engine, NullEngineDevices* out);

// The null engine's trace settings, for tests.
uint32_t null_engine_trace_filter();
TraceCallback* null_engine_trace_callback();

}  // namespace webrtc
