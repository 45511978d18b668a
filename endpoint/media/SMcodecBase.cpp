/*
 * Answers a codec's timing and size questions from the table row its id selects, with fixed
 * fallbacks for ids without a row. Configure and SetPtime ignore their arguments and return 0.
 */
#include "SMcodecBase.h"

#include "sm_codec.h"

namespace {

const SMcodecInfo* row_of(int32_t id) { return id >= 1 && id <= 31 ? &sm_codec_table[id] : nullptr; }

}  // namespace

int SMcodecBase::Configure(int, int, const char*) { return 0; }

int SMcodecBase::SetPtime(int) { return 0; }

int SMcodecBase::BytesPerFrame() {
  const SMcodecInfo* row = row_of(m_codec_id);
  return row ? row->bytes_per_frame : -1;
}

int SMcodecBase::FramesPerPacket() {
  const SMcodecInfo* row = row_of(m_codec_id);
  if (!row) return 1;
  // Every row of 1..31 has a non-zero frame duration.
  return row->packet_ms / row->frame_ms;
}

int SMcodecBase::PacketsPerSecond() {
  const int ptime = Ptime();
  // Rounds down: 30 ms packets give 33.
  return ptime ? 1000 / ptime : 0;
}

int SMcodecBase::Ptime() {
  const SMcodecInfo* row = row_of(m_codec_id);
  return row ? row->packet_ms : 0;
}

int SMcodecBase::ClockRate() {
  const SMcodecInfo* row = row_of(m_codec_id);
  return row ? row->clock_rate : 8000;
}
