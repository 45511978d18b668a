// Write paths of the log server, its outputs list, the start-up spool and the writer.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "common2/src/base/KCMessage.h"
#include "TLogServer.h"
#include "TLogWindow.h"
#include "log_clock.h"
#include "log_format_engine.h"
#include "log_level_names.h"
#include "log_output_factory.h"
#include "common2/src/base/tbuf.h"
#include "log_codes.h"

namespace {
// Longest message text in characters. The record's text needs one byte more, because WriteMessageV
// may put the terminator at this index.
const int kTextArea = 9998;
}  // namespace

// True only on the writer thread itself. The write paths use it to let that thread deliver
// directly instead of queueing records to itself.
bool TLogServer::OnWriter() const {
  return m_writer_running && m_writer_thread_id.load() == cmn_thread_self();
}

TLogRecord* TLogServer::NewRecord() {
  // While the writer runs, records cycle through the pool between the threads.
  void* block = m_pool ? m_pool->Get() : malloc(sizeof(TLogRecord));
  if (!block) return nullptr;
  // Zeroing the whole 11 KB per line costs more than writing it: every field and name
  // buffer is cleared, but of the text only its terminator, since the text is always
  // written (and terminated) before it is read, and read only up to its terminator.
  char* bytes = static_cast<char*>(block);
  const size_t text_at = offsetof(TLogRecord, text);
  const size_t after_text = text_at + sizeof(TLogRecord::text);
  memset(bytes, 0, text_at + 1);
  memset(bytes + after_text, 0, sizeof(TLogRecord) - after_text);
  return static_cast<TLogRecord*>(block);
}

// Releases what the record holds before its block goes back. The choice between pool and heap must
// match the one in NewRecord, so m_pool may not appear or vanish while records are in use.
void TLogServer::DropRecord(TLogRecord* r) {
  if (!r) return;
  log_record_release(r);
  if (m_pool)
    m_pool->Put(r);
  else
    free(r);
}

int TLogServer::WriteMessage(int id, ...) {
  va_list args;
  va_start(args, id);
  const int r = WriteMessageV(id, nullptr, args);
  va_end(args);
  return r;
}

// Prepares the record, filters by level, stamps the time, formats the text, then spools or writes
// it. The result is 0 on every path, so it does not tell whether anything was written.
int TLogServer::WriteMessageV(int id, const TLogAttrDescriptor* attributes, va_list args) {
  if (m_state != 1 || m_server_mask == 0) return 0;
  TLogRecord* stack_record = NewRecord();
  if (!stack_record) return 0;
  m_catalogue_lock.Lock();
  PrepareRecord(stack_record, id, attributes);
  m_catalogue_lock.Unlock();
  uint32_t bit = uint32_t(stack_record->level_mask);
  // The level is known only after preparation, so the test comes here, ahead of the costly
  // formatting. The effective mask counts only while the writer runs.
  if (!(bit & m_server_mask) || (m_writer_running && !(bit & m_effective_mask.load()))) {
    DropRecord(stack_record);
    return 0;
  }
  log_clock_now(reinterpret_cast<int64_t*>(&stack_record->time),
                reinterpret_cast<int32_t*>(&stack_record->microseconds));
  if (stack_record->format) {
    TLogWindow window(this, stack_record->text, kTextArea + 1);
    // The engine works on a copy, which leaves the caller's argument list unconsumed.
    va_list copy;
    va_copy(copy, args);
    int n = log_format_engine(&window, stack_record->format, copy);
    va_end(copy);
    // On failure the part already in the window is kept. A length over the area is cut: 12000
    // becomes 9998, and the terminator goes to text[9998].
    if (n < 0) n = window.Written();
    if (n > kTextArea) n = kTextArea;
    stack_record->text[n] = 0;
  }
  // The writer thread never spools: the configuring thread owns the spool.
  if (!OnWriter() && m_startup) {
    // The spool takes a packed copy, so the record can be dropped at once. Its header is not made
    // yet; FlushStartupQueue does that through WriteRecord, with the time taken above.
    SpoolStartupRecord(stack_record);
    DropRecord(stack_record);
    return 0;
  }
  WriteRecord(stack_record);
  return 0;
}

// Takes over the record: it is queued for the writer or delivered and dropped here, and the caller
// must not touch it afterwards. The header is made before queueing, on the calling thread.
void TLogServer::WriteRecord(TLogRecord* r) {
  FormatHeader(r);
  if (m_writer_running && !OnWriter()) {
    QueueRecord(r, nullptr);
    return;
  }
  Deliver(r, nullptr);
  DropRecord(r);
}

void TLogServer::Deliver(TLogRecord* r, TLogOutput* except) {
  for (TLogOutput* o = m_outputs; o; o = o->m_next)
    if (o != except && (o->m_mask & uint32_t(r->level_mask))) o->WriteRecord(*r);
}

// Takes over the record on every path. The mask is tested again because it may have changed since
// the caller looked; a record that the queue refuses is dropped without notice.
void TLogServer::QueueRecord(TLogRecord* r, TLogOutput* except) {
  if (!(uint32_t(r->level_mask) & m_effective_mask.load())) {
    DropRecord(r);
    return;
  }
  if (m_queue.Push(LogQueueElement{r, except}) != 0) {
    DropRecord(r);
    return;
  }
  // The push (and its fence) came before this look: a writer going to sleep sees the
  // record or is seen. A dozing writer comes back by itself; only a batch hurries it.
  const int idle = m_writer_idle.load();
  if (idle == LOG_WRITER_BUSY) return;
  if (idle == LOG_WRITER_DOZING && m_queue.Pending() < LOG_WRITER_WAKE_BATCH) return;
  // The exchange lets just one of several producers see the idle state, so the wakeup is set once
  // for each sleep.
  if (m_writer_idle.exchange(LOG_WRITER_BUSY) != LOG_WRITER_BUSY) m_wakeup.Set();
}

// An output's report about itself: written also while the server is suspended or
// spooling, to the outputs there are.
int TLogServer::WriteMessageExcept(TLogOutput* output, int id, ...) {
  TLogRecord* r = NewRecord();
  if (!r) return 0;
  m_catalogue_lock.Lock();
  PrepareRecord(r, id, nullptr);
  m_catalogue_lock.Unlock();
  const uint32_t bit = uint32_t(r->level_mask);
  // Decided once, so that the level test and the choice between queue and direct delivery agree
  // even if the writer's state changes in between.
  const bool queued = m_writer_running && !OnWriter();
  if (!(bit & m_server_mask) || (queued && !(bit & m_effective_mask.load()))) {
    DropRecord(r);
    return 0;
  }
  log_clock_now(reinterpret_cast<int64_t*>(&r->time), reinterpret_cast<int32_t*>(&r->microseconds));
  if (r->format) {
    va_list args;
    va_start(args, id);
    tbuf_vsnprintf(r->text, LOG_RECORD_TEXT_MAX, r->format, args);
    va_end(args);
  }
  FormatHeader(r);
  if (queued) {
    // The reporting output travels with the record, so that the writer can leave it out too and
    // its report does not come back to it.
    QueueRecord(r, output);
    return 0;
  }
  Deliver(r, output);
  DropRecord(r);
  return 0;
}

// Prints text without a catalogue message, as level bit 1. Written directly, it returns the sum of
// the outputs' results; queued, it returns 0, as no output has run yet.
int TLogServer::PrintV(const char* format, va_list args) {
  if (m_state != 1 || m_verbose_level > 1 || !format) return 0;
  if (m_writer_running && !OnWriter()) {
    if (!(m_server_mask & m_effective_mask.load() & 1u)) return 0;
    TLogRecord* r = NewRecord();
    if (!r) return 0;
    PrepareRecord(r, 0, nullptr);
    tbuf_vsnprintf(r->text, kTextArea, format, args);
    // Set after PrepareRecord, so that the level prepared for id 0 does not replace it.
    r->level_mask = 1;
    QueueRecord(r, nullptr);
    return 0;
  }
  int sum = 0;
  for (TLogOutput* o = m_outputs; o; o = o->m_next) {
    if (!(o->m_mask & 1u)) continue;
    va_list copy;
    // Each output consumes an argument list, so each gets a fresh copy.
    va_copy(copy, args);
    sum += o->VPrint(format, copy);
    va_end(copy);
  }
  return sum;
}

int TLogServer::WriteRaw(const void* data, int length) {
  if (m_state != 1 || m_verbose_level > 1 || !data || length <= 0) return 0;
  if (m_writer_running && !OnWriter()) {
    if (!(m_server_mask & m_effective_mask.load() & 1u)) return 0;
    TLogRecord* r = NewRecord();
    if (!r) return 0;
    PrepareRecord(r, 0, nullptr);
    // The caller may reuse its buffer as soon as this returns, so the queued record carries its
    // own copy, marked as owned.
    r->data = malloc(size_t(length));
    if (!r->data) {
      DropRecord(r);
      return 0;
    }
    memcpy(r->data, data, size_t(length));
    r->data_length = length;
    r->data_owned = 1;
    r->level_mask = 1;
    QueueRecord(r, nullptr);
    return 0;
  }
  int sum = 0;
  for (TLogOutput* o = m_outputs; o; o = o->m_next)
    if (o->m_mask & 1u) sum += o->WriteRaw(data, length);
  return sum;
}

// Formats a message for the caller without filtering or writing it. The length does not count the
// terminator: strncat may add that many characters and a zero, so the buffer needs length + 1
// bytes.
char* TLogServer::FormatMessage(int id, char* buffer, int length, va_list args) {
  if (!buffer) return nullptr;
  buffer[0] = 0;
  TLogRecord* r = NewRecord();
  if (!r) return buffer;
  m_catalogue_lock.Lock();
  PrepareRecord(r, id, nullptr);
  m_catalogue_lock.Unlock();
  log_record_format_text(r, args);
  if (length > 0) {
    strncat(buffer, r->text, size_t(length));
  }
  DropRecord(r);
  return buffer;
}

// ---- Outputs ----

int TLogServer::AddOutput(TLogOutput* output) {
  if (!output) return LOG_ERR_FAILED;
  // Appending at the tail makes delivery follow the order in which outputs were added.
  TLogOutput** tail = &m_outputs;
  while (*tail) tail = &(*tail)->m_next;
  output->m_next = nullptr;
  *tail = output;
  return 0;
}

// Only takes the output out of the list; closing and disposing stay with the caller. Walking the
// links rather than the outputs treats the head like any other place.
int TLogServer::UnlinkOutput(TLogOutput* output) {
  for (TLogOutput** link = &m_outputs; *link; link = &(*link)->m_next) {
    if (*link == output) {
      *link = output->m_next;
      output->m_next = nullptr;
      return 0;
    }
  }
  return LOG_ERR_FAILED;
}

int TLogServer::DeleteOutput(TLogOutput* output) {
  if (!output) return LOG_ERR_FAILED;
  const int r = output->Close();
  // Unlinked before the message, so that the closed output is not asked to write it, and disposed
  // after it, because the message still reads the output's name.
  UnlinkOutput(output);
  WriteMessage(4113, output->m_name);
  output->Dispose(1);
  return r;
}

int TLogServer::CreateOutput(TLogOutputEntry* entry) {
  if (!entry) return LOG_ERR_NOT_MADE;
  TLogOutputFactory* factory = log_output_factory_for(entry->name);
  TLogOutput* output = nullptr;
  if (!factory || factory->create(this, entry, &output) != 0 || !output) return LOG_ERR_NOT_MADE;
  // In the list before message 4112 is written, so the new output can receive its own announcement
  // if its mask allows.
  AddOutput(output);
  output->ApplyEntry(entry);
  WriteMessage(4112, output->m_name);
  return 0;
}

int TLogServer::FlushOutputs() {
  // Keeps the writer thread away from the outputs while they are flushed on this thread.
  PauseWriter();
  for (TLogOutput* o = m_outputs; o; o = o->m_next) o->FlushOnRequest();
  ResumeWriter();
  return 0;
}

void TLogServer::ResetOutputs() {
  for (TLogOutput* o = m_outputs; o; o = o->m_next) o->Drain();
}

void TLogServer::FlushAll() {
  for (TLogOutput* o = m_outputs; o; o = o->m_next) o->Flush();
}

// ---- Start-up spool ----

void TLogServer::CreateStartupQueue() {
  if (m_startup) return;
  m_startup = new (std::nothrow) CKSafeSpooledQueue<TKSSQueuePackedData>();
  if (!m_startup) return;
  char base[CKSPOOL_BASE_MAX + 1];
  SpoolPath(base, sizeof base, "logstartup");
  if (m_startup->Init(1000, base, 3) != 0) {
    // Without a spool m_startup stays null, and messages then go straight to the outputs.
    delete m_startup;
    m_startup = nullptr;
  }
}

void TLogServer::SpoolStartupRecord(TLogRecord* r) {
  KCMessage message(0, nullptr, 5120);
  const int length = log_record_pack(r, &message);
  if (length <= 0) return;
  // Allocated with malloc because FlushStartupQueue releases popped blocks with free. If packing
  // or allocation fails, the record is lost without a report.
  void* block = malloc(size_t(length));
  if (!block) return;
  memcpy(block, message.buffer(), size_t(length));
  // A refused push disposes (frees) the block itself.
  m_startup->Push(TKSSQueuePackedData{length, block});
}

void TLogServer::FlushStartupQueue() {
  CKSafeSpooledQueue<TKSSQueuePackedData>* spool = m_startup;
  // Cleared first, so that messages written during the replay go to the outputs and not back into
  // the spool being emptied.
  m_startup = nullptr;
  if (!spool) return;
  while (spool->Count() > 0) {
    TKSSQueuePackedData e{0, nullptr};
    if (spool->Pop(&e) != 0) break;
    if (!e.data || e.length <= 0) continue;
    TLogRecord* r = NewRecord();
    if (r && log_record_unpack(r, e.data, e.length) == 0) {
      // Levels may have been reassigned since the record was spooled, so the level is looked up
      // again and the mask rebuilt: level 3 gives 1 << 2 = 4. A level outside 1 to 5 gives mask 0,
      // which no output accepts.
      if (TLogReassignEntry* re = FindReassign(r->message_id))
        r->level = uint32_t(re->level == LOG_VERBOSE_NONE ? 0 : re->level);
      r->level_mask = r->level >= 1 && r->level <= 5 ? 1 << (r->level - 1) : 0;
      WriteRecord(r);
    } else {
      // Also reached when no record could be had; DropRecord accepts null.
      DropRecord(r);
    }
    free(e.data);
  }
  spool->Clear();
  delete spool;
}
