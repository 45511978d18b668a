// The LogWriter thread: it takes the records the writing threads queue and hands them
// to the outputs, flushes idle outputs, and raises the verbose level while it falls
// behind. The configuring thread starts, stops and pauses it; the writer itself never
// takes the server lock.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "TLogServer.h"
#include "TLogWindow.h"
#include "log_clock.h"
#include "log_format_engine.h"
#include "log_level_names.h"

namespace {

log_test::thread_start_t g_thread_start = nullptr;
const int kTextArea = 9998;
const int kIdleWaitMs = 50;
const int kPausedWaitMs = 10;
// Records taken from the queue at once.
const int kBatch = 64;

int64_t now_seconds() {
  int64_t s = 0;
  log_clock_now(&s, nullptr);
  return s;
}

}  // namespace

namespace log_test {
void set_writer_thread_start(thread_start_t fn) { g_thread_start = fn; }
}  // namespace log_test

extern "C" int log_writer_thread(void* settings) {
  TLogWriterSettings* s = static_cast<TLogWriterSettings*>(settings);
  if (s && s->server) s->server->WriterLoop(s);
  return 0;
}

void TLogServer::StartWriter() {
  if (m_writer_running) return;
  if (m_flush_timer) DeleteTimer(&m_flush_timer);
  ResetOutputs();
  m_writer_lock.Lock();
  m_writer.changed = 1;
  m_writer.stop_state = 0;
  m_writer.stopped = 0;
  m_writer.paused_ack = 0;
  m_writer_lock.Unlock();
  m_pause_depth = 0;
  m_req_pause = 0;
  // Threaded (and pooled) before the thread exists: its first record already finds
  // the server in that state.
  m_pool = new (std::nothrow) TLogRecordPool(sizeof(TLogRecord), LOG_POOL_KEEP, true);
  m_writer_running = true;
  cmn_thread_t thread = nullptr;
  // Without its queue (not built) the thread would have nothing to take records from.
  const log_test::thread_start_t start = g_thread_start ? g_thread_start : cmn_create_thread;
  const int r = m_pool && m_queue.Capacity() > 0 ? start(log_writer_thread, &m_writer, &thread) : -1;
  if (r != 0 || !thread) {
    m_writer_running = false;
    delete m_pool;
    m_pool = nullptr;
    WriteMessage(9900, "[WARNING] Can't create LogWriter thread");
    // Unthreaded, the timer flushes the outputs again.
    if (!m_flush_timer) AddTimer("logFlush", log_flush_timer, 1000, &m_flush_timer);
    return;
  }
  m_thread = thread;
}

void TLogServer::StopWriter(bool restart_flush) {
  if (!m_writer_running || OnWriter()) return;
  m_writer_lock.Lock();
  m_writer.stop_state = 1;
  m_writer_lock.Unlock();
  m_wakeup.Set();
  for (;;) {
    m_writer_lock.Lock();
    const int stopped = m_writer.stopped;
    m_writer_lock.Unlock();
    if (stopped) break;
    m_stopped.Wait(kIdleWaitMs);
  }
  if (m_thread) cmn_thread_join(m_thread);
  m_thread = nullptr;
  m_writer_thread_id = 0;
  m_writer_running = false;
  delete m_pool;
  m_pool = nullptr;
  if (restart_flush && !m_flush_timer) AddTimer("logFlush", log_flush_timer, 1000, &m_flush_timer);
}

void TLogServer::PauseWriter() {
  // The writer cannot wait for its own acknowledgement.
  if (!m_writer_running || OnWriter()) return;
  if (m_pause_depth++ > 0) return;
  m_writer_lock.Lock();
  m_req_pause = 1;
  m_writer.changed = 1;
  m_writer_lock.Unlock();
  m_wakeup.Set();
  while (!m_writer.paused_ack.load()) cmn_sleep(kPausedWaitMs);
}

void TLogServer::ResumeWriter() {
  if (!m_writer_running || OnWriter() || m_pause_depth <= 0) return;
  if (--m_pause_depth > 0) return;
  m_writer_lock.Lock();
  m_req_pause = 0;
  m_writer.changed = 1;
  m_writer_lock.Unlock();
  m_wakeup.Set();
}

// ---- On the writer thread ----

void TLogServer::WriterMessage(int id, ...) {
  TLogRecord* r = static_cast<TLogRecord*>(calloc(1, sizeof(TLogRecord)));
  if (!r) return;
  m_catalogue_lock.Lock();
  PrepareRecord(r, id, nullptr);
  m_catalogue_lock.Unlock();
  log_clock_now(reinterpret_cast<int64_t*>(&r->time), reinterpret_cast<int32_t*>(&r->microseconds));
  if (r->format) {
    TLogWindow window(this, r->text, kTextArea + 1);
    va_list args;
    va_start(args, id);
    int n = log_format_engine(&window, r->format, args);
    va_end(args);
    if (n < 0) n = window.Written();
    if (n > kTextArea) n = kTextArea;
    r->text[n] = 0;
  }
  FormatHeader(r);
  if (uint32_t(r->level_mask) & m_server_mask.load()) {
    for (TLogOutput* o = m_outputs; o; o = o->m_next) {
      if (!(o->m_mask & uint32_t(r->level_mask))) continue;
      o->WriteRecord(*r);
      o->Flush();
    }
  }
  log_record_release(r);
  free(r);
}

void TLogServer::RaiseThrottling(int steps) {
  int level = m_verbose_level + steps;
  if (level > LOG_VERBOSE_NONE) level = LOG_VERBOSE_NONE;
  WriterMessage(4130, log_level_name(level));
  m_effective_mask &= uint32_t(log_verbose_mask(level));
}

void TLogServer::EndThrottling() {
  m_effective_mask = m_server_mask.load();
  WriterMessage(4131);
}

void TLogServer::DeliverQueued(const LogQueueElement& e) {
  TLogRecord* r = e.record;
  if (!r) return;
  if (r->message_id != 0) {
    for (TLogOutput* o = m_outputs; o; o = o->m_next) {
      if (o == e.excluded || !(o->m_mask & uint32_t(r->level_mask))) continue;
      o->WriteRecord(*r);
      o->Flush();
    }
  } else if (r->data && r->data_length > 0) {
    for (TLogOutput* o = m_outputs; o; o = o->m_next)
      if (o->m_mask & 1u) o->WriteRaw(r->data, r->data_length);
  } else {
    for (TLogOutput* o = m_outputs; o; o = o->m_next) {
      if (!(o->m_mask & 1u)) continue;
      o->WriteTextEntry(r->text);
      o->Flush();
    }
  }
  DropRecord(r);
}

// True when the wait ran out with nothing signalled.
bool TLogServer::Doze(int state, int milliseconds) {
  m_writer_idle.store(state);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (m_queue.Pending() > 0) return false;
  return m_wakeup.Wait(milliseconds) != 0;
}

void TLogServer::WriterLoop(TLogWriterSettings* settings) {
  m_writer_lock.Lock();
  int threshold = settings->threshold;
  int period = settings->period;
  m_writer_lock.Unlock();
  int steps = 0;
  int64_t reference = now_seconds();
  bool paused = false;
  bool end_pending = false;  // a threshold of 0 ends throttling once the pause is lifted
  m_writer_thread_id = cmn_thread_self();
  for (;;) {
    const int64_t now = now_seconds();
    m_writer_lock.Lock();
    const bool changed = settings->changed != 0;
    if (changed) {
      settings->threshold = m_req_threshold;
      settings->period = m_req_period;
      settings->pause = m_req_pause;
      settings->changed = 0;
    }
    const int new_threshold = settings->threshold;
    const int new_period = settings->period;
    paused = settings->pause != 0;
    const bool stop = settings->stop_state == 1;
    m_writer_lock.Unlock();
    if (changed) {
      if (new_threshold == 0 && threshold != 0) {
        end_pending = true;
        steps = 0;
      }
      if (new_threshold != threshold || new_period != period) {
        threshold = new_threshold;
        period = new_period;
        reference = now - period;
      }
      settings->paused_ack = paused ? 1 : 0;
    }
    if (paused) {
      // Acknowledged: nothing touches the outputs until the pause is lifted.
      m_wakeup.Wait(kPausedWaitMs);
      continue;
    }
    if (end_pending) {
      end_pending = false;
      EndThrottling();
    }
    const int n = m_queue.Pending();
    if (threshold != 0) {
      const int q = n / threshold;
      if (q > steps) {
        RaiseThrottling(q);
        reference = now;
        steps = q;
      } else if (steps > 0 && now - reference >= period) {
        reference = now;
        if (n <= threshold / 2) {
          EndThrottling();
          steps = 0;
        }
      }
    }
    if (n < 1) {
      if (stop) break;
      for (TLogOutput* o = m_outputs; o; o = o->m_next)
        if (o->HasPending()) o->Flush();
      // Idle first, then look again: a record queued in between is either seen here or
      // its writer sees the state and wakes us. A short doze first: while lines keep
      // coming, the writing threads then wake the writer once a batch, not once a line.
      if (Doze(LOG_WRITER_DOZING, LOG_WRITER_DOZE_MS) && m_queue.Pending() < 1)
        Doze(LOG_WRITER_ASLEEP, kIdleWaitMs);
      m_writer_idle.store(LOG_WRITER_BUSY);
      continue;
    }
    // What has gathered goes out in one take; settings and throttling are looked at
    // again between takes.
    LogQueueElement batch[kBatch];
    const int got = m_queue.PopBatch(batch, n < kBatch ? n : kBatch);
    for (int i = 0; i < got; ++i) DeliverQueued(batch[i]);
  }
  m_writer_lock.Lock();
  settings->stop_state = 2;
  settings->stopped = 1;
  m_writer_lock.Unlock();
  m_stopped.Set();
}
