// Consumers of management records: every record a proxy receives or makes for its
// user (hello answers, lost and closed connections) ends in a consumer's Deliver,
// which hands the record over. Runs on the management client's thread (TMCManager.h).
#pragma once
#include "TMCRecord.h"

class TMCBaseConsumer {
 public:
  TMCBaseConsumer() = default;
  // The record is the consumer's from here on.
  virtual void Deliver(TMCRecord* record) { OnRecord(record); }
  virtual ~TMCBaseConsumer() = default;
  // 1 when the proxy deletes its consumer with itself.
  virtual int OwnedByProxy() { return 0; }
  virtual void OnRecord(TMCRecord* record) { tmc_record_free(record); }

  TMCBaseConsumer(const TMCBaseConsumer&) = delete;
  TMCBaseConsumer& operator=(const TMCBaseConsumer&) = delete;
};

// The callback takes the record over and frees it with tmc_record_free.
typedef void (*tmc_record_callback_t)(TMCRecord* record);

// A plain C callback as a consumer; owned by its proxy.
class TMCSimpleConsumer : public TMCBaseConsumer {
 public:
  explicit TMCSimpleConsumer(tmc_record_callback_t callback) : m_callback(callback) {}
  int OwnedByProxy() override { return 1; }
  void OnRecord(TMCRecord* record) override {
    if (m_callback && record) m_callback(record);
    else tmc_record_free(record);
  }
  void SetCallback(tmc_record_callback_t callback) { m_callback = callback; }
  tmc_record_callback_t Callback() const { return m_callback; }

 private:
  tmc_record_callback_t m_callback;
};
