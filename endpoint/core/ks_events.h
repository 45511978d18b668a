// The endpoint API's result codes and the three records through which the core reports
// to the front ends: call state changes, account and mailbox state changes, device
// changes. The records live on the reporting thread's stack for the duration of the
// call; their text pointers and the flags block are valid only during it.
#pragma once
#include <stdint.h>

// Result codes of the endpoint API.
enum {
  KS_SUCCESS = 0,
  KS_ALREADY_INITIALIZED = 1,
  KS_INVALID_ARG = 2,
  KS_CALL_NOT_CONNECTED = 3,
  KS_FAILURE = 4,
  KS_DEVICE_BUSY = 5,
  KS_DISABLED = 6,
};

// Session states.
enum {
  KS_SESSION_UNKNOWN = 0,
  KS_SESSION_ALERTING = 1,
  KS_SESSION_CONNECTED = 2,
  KS_SESSION_DISCONNECTED = 3,
  KS_SESSION_IN_PROGRESS = 4,
  KS_SESSION_HELD = 5,
  KS_SESSION_MEDIA_OFFER = 6,
  KS_SESSION_OFFER_WAITING = 7,
  KS_SESSION_MEDIA_ACCEPTED = 8,
  KS_SESSION_MEDIA_REJECTED = 9,
  KS_SESSION_RINGING = 10,
  KS_SESSION_VQ_ALARM_RAISED = 11,
  KS_SESSION_VQ_ALARM_CLEARED = 12,
};

// Connection (account) states.
enum {
  KS_CONNECTION_NONE = 0,
  KS_CONNECTION_STANDALONE = 1,
  KS_CONNECTION_DISABLED = 2,
  KS_CONNECTION_TRYING = 3,
  KS_CONNECTION_FAILED = 4,
  KS_CONNECTION_READY = 5,
  KS_CONNECTION_SHUTDOWN = 6,
};

// Account operations of a connection event.
enum {
  KS_OP_REGISTER = 0,
  KS_OP_UNREGISTER = 1,
  KS_OP_SUBSCRIBE = 2,
  KS_OP_UNSUBSCRIBE = 3,
  KS_OP_MWI_UPDATE = 4,
};

// Device event actions and device kind bits.
enum {
  KS_DEVICE_LIST_CHANGED = 0,
  KS_DEVICE_LOCAL_VIDEO_STARTED = 1,
  KS_DEVICE_INIT_FAILED = 2,
  KS_DEVICE_LOCAL_AUDIO_STARTED = 3,
};
enum { KS_DEVICE_MICROPHONE = 1, KS_DEVICE_SPEAKER = 2, KS_DEVICE_CAMERA = 4 };

struct ks_call_flags {
  int32_t has_video;   // 1 yes, 0 no, -1 unknown
  int32_t local_hold;  // the call's hold origin (1 held locally)
  int32_t play_ring;   // -1 when created; the engine sets 1 or 0
};

struct ks_session_event {
  int32_t account_id;
  int32_t connection_id;  // of the application's connection
  int32_t call_id;
  const char* sip_call_id;
  const char* remote_party;
  int32_t state;  // session state
  ks_call_flags* flags;
};

struct ks_connection_event {
  int32_t operation;  // account operation
  int32_t code;       // 200, or a SIP or endpoint failure code
  int32_t account_id;
  int32_t connection_id;
  const char* text;  // failure text; "NOTIFY" for operation 4
  int32_t mailbox_id;  // above 0 for a mailbox event
  const char* messages_waiting;  // operation 4 only
  const char* message_account;
  const char* voice_message;
  int32_t state;  // connection state
};

struct ks_device_event {
  int32_t action;
  int32_t dev_type_bitmask;  // 0 for action 1
};
