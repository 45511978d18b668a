// TMCServerProxy: one connection to a management-side server. It connects through
// ConnLib with "simple" framing (or the protocol its parameters name), sends the hello
// when the connection is up, turns received messages into records and hands every
// record to its consumer.
//
// Made, registered and deleted by TMCManager; runs on the thread that dispatches
// ConnLib's callbacks, like the manager.
#pragma once
#include <stdint.h>

#include "TMCBaseConsumer.h"
#include "TMCRecord.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/api/conn_connection.h"

class TMCManager;

#define TMC_SEND_BUFFER 65536
#define TMC_MODE_SYNC 0
#define TMC_MODE_ASYNC 1
#define TMC_HOST_MAX 255

class TMCServerProxy {
 public:
  // Copies the parameters; a list without "host" or "port" gets "host" = "" and
  // "port" = -1 in their place.
  TMCServerProxy(TMCManager* manager, TMCBaseConsumer* consumer, XKVList* parameters);
  virtual ~TMCServerProxy();
  virtual void SetHandle(int handle) { m_handle = handle; }
  // State 1 and the hello; the port's flag (conn_query_port_flag).
  virtual int OnConnected();
  // State 0 and a local 103 for the consumer.
  virtual void OnDisconnected();
  virtual int GetHandle() const { return m_handle; }

  // Sets host and port when both are usable, and the mode.
  void SetTarget(const char* host, int port, int mode);
  // 0, or -1 without a manager, a valid target or a connection.
  int Connect();
  // A local 104 for the consumer; -1 without one.
  int ConnectionLost();
  // Closes the connection, tells the consumer (103) and forgets the handle.
  int Close();
  // Stamps "received", switches the protocol on a setup answer that asks for it and
  // hands the record over. -1 (record freed) without record or consumer.
  int Deliver(TMCRecord* record);
  // The packed length, or -1.
  int SendRecord(TMCRecord* record);
  int Send(int32_t type, int32_t subtype, int32_t flags, int32_t value1, int32_t value2,
           const char* text, const void* payload, int32_t payload_length, int32_t argument);
  // Drains the connection's input queue into records (the polling path). 0, or -1.
  int Receive();

  int Request201();
  int Request202(int32_t number);
  int Request203(int32_t number, const TMCRequestBlock* block);
  int Request250();
  int Request251(int32_t number);
  int Request252(int32_t number, const TMCRequestBlock* block);

  int Mode() const { return m_mode; }
  int State() const { return m_state; }
  TMCBaseConsumer* Consumer() const { return m_consumer; }
  XKVList* Settings() const { return m_settings; }

  // The callbacks taken from the manager at Connect; the adapters call them.
  new_handler_t m_on_connected;
  conn_ioctl_handler_t m_on_disconnected;
  conn_request_handler_t m_on_input;

 private:
  int Request(int32_t type, int32_t number, const TMCRequestBlock* block);

  int m_mode;
  int m_state;
  int m_handle;
  TMCBaseConsumer* m_consumer;
  TMCManager* m_manager;
  unsigned char m_buffer[TMC_SEND_BUFFER];
  XKVList* m_settings;
};

