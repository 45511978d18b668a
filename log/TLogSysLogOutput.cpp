/*
 * Sends alarm records to this computer's system log. ApplyEntry closes the log, cuts the mask down
 * to the alarm bit and opens a new handle; WriteRecord reports through that handle until Close,
 * which the destructor also runs, gives it up. The methods share m_handle, so nothing is reported
 * before an ApplyEntry succeeds.
 */
#include "TLogSysLogOutput.h"

#include <strings.h>

#include <new>

#include "TLogServer.h"
#include "platform/syslog/plat_syslog.h"
#include "log_codes.h"

namespace {

// Levels count from 1 and mask bits from 0, hence the - 1.
const uint32_t kAlarmBit = 1u << (LOG_LEVEL_ALARM - 1);
const uint32_t kEventIdBits = 0xC0000000u;

// Only this computer's log can be opened: no name, "localhost" or our own host name.
bool is_local_host(const char* host, const char* own) {
  return !host || !*host || strcasecmp(host, "localhost") == 0 || strcasecmp(host, own) == 0;
}

}  // namespace

TLogSysLogOutput::TLogSysLogOutput(TLogServer* server, const TLogOutputEntry* entry)
    : TLogOutput(server, entry), m_handle(-1) {}

TLogSysLogOutput::~TLogSysLogOutput() { Close(); }

int TLogSysLogOutput::ApplyEntry(const TLogOutputEntry* entry) {
  if (!entry) return LOG_ERR_FAILED;
  Close();
  // Done before the checks below, so an output that fails to open has the narrowed mask too.
  m_mask &= kAlarmBit;
  if (!m_server) return LOG_ERR_EVENT_LOG;
  // With no host configured, our own name is compared with itself and passes.
  const char* host = m_server->m_event_log_host[0] ? m_server->m_event_log_host
                                                   : m_server->m_host_name;
  if (!is_local_host(host, m_server->m_host_name)) return LOG_ERR_EVENT_LOG;
  m_handle = plat::syslog_open(m_server->m_app_name);
  return m_handle < 0 ? LOG_ERR_EVENT_LOG : 0;
}

int TLogSysLogOutput::WriteRecord(const TLogRecord& record) {
  if (!m_server || !m_server->m_event_source_registered) return 0;
  if (m_handle < 0) return 1;
  const bool error = record.level == LOG_LEVEL_STANDARD || record.level == LOG_LEVEL_ALARM;
  // Message 4130 (0x1022), for instance, is reported as 0xC0001022.
  const uint32_t id = uint32_t(record.message_id) | kEventIdBits;
  const int length = record.data && record.data_length > 0 ? record.data_length : 0;
  return plat::syslog_report(m_handle, error, id, record.text, record.data, length) == 0 ? 0 : 1;
}

int TLogSysLogOutput::Close() {
  if (m_handle >= 0) plat::syslog_close(m_handle);
  m_handle = -1;
  return 0;
}

int TLogSysLogOutputFactory::create(TLogServer* server, const TLogOutputEntry* entry,
                                    TLogOutput** output) {
  if (!output) return LOG_ERR_BAD_ARGUMENT;
  *output = new (std::nothrow) TLogSysLogOutput(server, entry);
  return *output ? 0 : 10;
}
