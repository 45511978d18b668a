// The channels of the real video engine. A channel is an RTP sender and receiver for
// video: 90 kHz timestamps, the marker on the last packet of a frame, a random SSRC and
// first sequence number; VP8 through libvpx with the RFC 7741 descriptor, or an external
// encoder and decoder whose images travel one per payload behind a one-byte header
// (bit 0 key image, bit 1 first packet); a frame assembler by timestamp and marker;
// RED's primary block unwrapped and ULPFEC dropped on receive; RTCP SR/RR with SDES,
// PLI and FIR. A received PLI or FIR asks the encoder for a key frame; a frame lost on
// receive sends a PLI (or a FIR, by the key-frame method).
//
// Threads: control calls from any thread. The pictures of a connected camera are
// encoded and sent on its capture thread; received packets are assembled, decoded and
// rendered on the thread that hands them in. RTCP and the once-a-second observer calls
// run on the engine's own thread. No channel lock is held while the transport, a
// renderer or an observer is called, and received packets never send anything from
// the receiving thread (feedback goes out on the engine's thread), so two channels
// wired to each other cannot wait on each other.
#pragma once
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/plat_event.h"
#include "platform/os/plat_sync.h"
#include "platform/os/plat_thread.h"
#include "vie_capture.h"
#include "vie_frames.h"
#include "webrtc_video.h"

namespace vie {

// The largest RTP payload a channel sends.
const size_t kMaxPayload = 1200;
const int kRtcpIntervalMs = 1000;
// A receiver that waits for a key frame repeats its request this often.
const int kKeyRequestRepeatMs = 300;

class Channel;

class ChannelEngine : public ChannelFrameSink {
 public:
  explicit ChannelEngine(CaptureEngine* capture);
  ~ChannelEngine() override;  // ends the engine thread and every channel
  ChannelEngine(const ChannelEngine&) = delete;
  ChannelEngine& operator=(const ChannelEngine&) = delete;

  // The codec list of the engine: VP8, red, ulpfec.
  static int NumberOfCodecs();
  static int GetCodec(int index, webrtc::VideoCodec& codec);

  int CreateChannel(int& channel);
  int DeleteChannel(int channel);
  int StartSend(int channel);
  int StopSend(int channel);
  int StartReceive(int channel);
  int StopReceive(int channel);
  int ConnectAudioChannel(int channel, int audio_channel);
  int DisconnectAudioChannel(int channel);

  int SetSendCodec(int channel, const webrtc::VideoCodec& codec);
  int GetSendCodec(int channel, webrtc::VideoCodec& codec);
  int SetReceiveCodec(int channel, const webrtc::VideoCodec& codec);
  int SendKeyFrame(int channel);
  int RegisterEncoderObserver(int channel, webrtc::ViEEncoderObserver* observer);
  int RegisterDecoderObserver(int channel, webrtc::ViEDecoderObserver* observer);
  int GetSendCodecStatistics(int channel, unsigned& key, unsigned& delta);
  int GetReceiveCodecStatistics(int channel, unsigned& key, unsigned& delta);

  int RegisterExternalSendCodec(int channel, unsigned char pt, webrtc::VideoEncoder* encoder);
  int DeRegisterExternalSendCodec(int channel, unsigned char pt);
  int RegisterExternalReceiveCodec(int channel, unsigned pt, webrtc::VideoDecoder* decoder);
  int DeRegisterExternalReceiveCodec(int channel, unsigned char pt);

  int RegisterSendTransport(int channel, webrtc::Transport* transport);
  int ReceivedRTPPacket(int channel, const void* data, int length);
  int ReceivedRTCPPacket(int channel, const void* data, int length);

  int SetLocalSSRC(int channel, unsigned ssrc);
  int GetLocalSSRC(int channel, unsigned& ssrc);
  int SetFECStatus(int channel, bool enable);
  int SetKeyFrameRequestMethod(int channel, webrtc::ViEKeyFrameRequestMethod method);
  int SetRembStatus(int channel, bool sender, bool receiver);
  int GetReceivedRTCPStatistics(int channel, unsigned short& fraction_lost, unsigned& cumulative_lost,
                                unsigned& extended_max, unsigned& jitter, int& rtt_ms);
  int GetRTPStatistics(int channel, unsigned& bytes_sent, unsigned& packets_sent,
                       unsigned& bytes_received, unsigned& packets_received);

  void ChannelFrame(int channel, const I420Buffer& frame, uint32_t timestamp) override;

  // Runs one round of the engine thread's work now (tests that want it at once).
  void RunPeriodic();

 private:
  std::shared_ptr<Channel> Find(int channel);
  int Fail(int error);
  static void ThreadEntry(void* arg);
  void Run();

  CaptureEngine* capture_;
  plat::RecursiveLock lock_;  // the channel table
  std::map<int, std::shared_ptr<Channel>> channels_;
  plat::Thread* thread_ = nullptr;
  plat::Event* wake_ = nullptr;
  std::atomic<bool> stop_{false};
};

// A trace line of the video engine ("ViE ch:3" in the module field; channel -1 for
// engine-wide lines).
void trace(int level, int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vie
