// The TLS engine interface of the connection library, the callbacks an engine makes on
// the connection it serves, the TLS configuration record, and the engine factory with
// its security-module loader. An engine serves one secure-channel port and is used by
// the thread that handles that connection; its references are counted by the engine.
#pragma once
#include <stdint.h>

// Control command that hands a CONN_SC_CONFIG to a secure-channel port.
#define CONN_SC_CONFIGURE 5000

// CONN_SC_CONFIG flags.
#define SC_FLAG_MUTUAL_AUTH 0x2        // "tls-mutual" is "1"
#define SC_FLAG_TARGET_NAME_CHECK 0x4  // "tls-target-name-check" is "host"
// "tls-target-name-check" is "none": the only setting that turns the name check off.
#define SC_FLAG_NO_TARGET_NAME_CHECK 0x8

// Protocol selectors ("sec-protocol").
enum {
  SC_PROTOCOL_DEFAULT = 0,
  SC_PROTOCOL_SSL2 = 1,
  SC_PROTOCOL_SSLV3 = 2,
  SC_PROTOCOL_TLSV1 = 3,
  SC_PROTOCOL_SSLV23 = 4,
  SC_PROTOCOL_TLSV11 = 5,
  SC_PROTOCOL_TLSV12 = 6,
};

#define SC_MAX_PAIRS 10
#define SC_MAX_EXTENSIONS 40
#define SC_NAME_SIZE 1000

class ISChannel;

typedef struct _SC_CONFIG_PAIR {
  char* name;
  char* value;
} SC_CONFIG_PAIR;

// Engines of every origin read this record, so its field order is fixed. The texts
// are owned by whoever filled it (a secure-channel port owns copies).
typedef struct _CONN_SC_CONFIG {
  char* certificate;      // "certificate": thumbprint or PEM, or null
  char* certificate_key;  // "certificate-key": PEM file or text, or null
  char* trusted_ca;       // "trusted-ca", or null
  char* crl;              // "crl", or null
  uint32_t flags;         // SC_FLAG_*
  int32_t protocol;       // SC_PROTOCOL_*
  ISChannel* parent;      // engine of the listening port this one was cloned from, or null
  uintptr_t reserved;     // 0
  int32_t pair_count;     // 0..SC_MAX_PAIRS
  int32_t client_auth;    // 0 when "client-auth" is "0", else 1
  SC_CONFIG_PAIR pairs[SC_MAX_PAIRS];  // "cipher", "tls-target-name"
} CONN_SC_CONFIG;

typedef struct _SC_CERT_EXTENSION {
  char* oid;  // dotted identifier
  int32_t length;
  uint8_t* value;
} SC_CERT_EXTENSION;

// A certificate's description; subject and issuer come first so that readers that
// know only those two find them.
typedef struct _SC_CERT_INFO {
  char* subject;  // SC_NAME_SIZE bytes
  char* issuer;   // SC_NAME_SIZE bytes
  int64_t valid_from;  // seconds since 1970
  int64_t valid_to;
  int32_t extension_count;
  SC_CERT_EXTENSION extensions[SC_MAX_EXTENSIONS];
} SC_CERT_INFO;

// What ISecuredConnection::HandleConnected receives; either pointer may be null.
typedef struct _SC_CERT_PAIR {
  SC_CERT_INFO* peer;
  SC_CERT_INFO* local;
} SC_CERT_PAIR;

// Every operation answers 0 or a status of 1000 and above.
class ISChannel {
 public:
  virtual int AddRef() = 0;
  virtual int Release() = 0;
  virtual int HandleConnect(int handle, const char* target) = 0;
  virtual int HandleAccept(int handle, const char* host) = 0;
  virtual int Write(const void* data, int length) = 0;
  virtual int HandleInput(const void* data, int length, int wait) = 0;
  virtual int Close() = 0;
  virtual int Control(int command, void* argument, int size) = 0;
  virtual int Listen(int handle, const char* host) = 0;

 protected:
  virtual ~ISChannel() {}
};

// The connection's side, implemented by the secure-channel port.
class ISecuredConnection {
 public:
  virtual int Write(const void* data, int length) = 0;
  virtual int HandleInput(const void* data, int length, int wait) = 0;
  virtual int HandleConnected(SC_CERT_PAIR* certificates) = 0;
  virtual int HandleError(int code) = 0;

 protected:
  virtual ~ISecuredConnection() {}
};

extern "C" {

// One engine for a secure-channel port, holding one reference for the caller: from the
// loaded security module, else the built-in engine. 2018 without configuration or out
// pointer; 2017 when the built-in engine cannot be made.
int ISChannel_Create(ISecuredConnection* connection, CONN_SC_CONFIG* config, ISChannel** out);
void ISChannel_SetLogLevel(int level);
const char* ISChannel_ModuleDescription(void);
int ISChannel_Unload(void);

// Module file name of a kind (1..5), or null.
const char* security_module_file_name(int kind);
int load_security_module_kind(int kind);
int load_security_modules(void);

}  // extern "C"

namespace conn_test {
// True until the first ISChannel_Create with a configuration.
bool ischannel_first_creation();
// Back to the start state: a loaded module is unloaded.
void ischannel_loader_reset();
}  // namespace conn_test
