// The base of every codec object: one codec id, and default operations that read the
// codec table's row of that id. Owned by the call leg that created it; used on the
// thread of that leg.
#pragma once
#include <stdint.h>

class SMcodecBase {
 public:
  explicit SMcodecBase(int32_t codec_id) : m_codec_id(codec_id) {}
  virtual ~SMcodecBase() = default;

  virtual int Configure(int pt_in, int pt_out, const char* fmtp);
  virtual int SetPtime(int ms);
  // -1 for an id outside 1..31.
  virtual int BytesPerFrame();
  // Packet time over frame duration; 1 for an id outside 1..31.
  virtual int FramesPerPacket();
  // 1000 / Ptime(), 0 when that is 0; follows an overridden Ptime.
  virtual int PacketsPerSecond();
  // 0 for an id outside 1..31.
  virtual int Ptime();
  // 8000 for an id outside 1..31.
  virtual int ClockRate();

  int32_t CodecId() const { return m_codec_id; }

 protected:
  int32_t m_codec_id;
};
