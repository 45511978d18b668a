// The built-in TLS engine: runs the client or server handshake on the bytes its
// secure-channel port feeds it, encrypts application data into records and decrypts
// received ones, and reports through the port's ISecuredConnection. Built over the TLS
// stand-in of platform/tls. One engine serves one connection and is used by the thread
// handling it; it takes no lock and its reference count is a plain integer. Engines of
// connections accepted on one listener borrow the listener engine's credentials.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "ISChannel.h"

namespace plat {
namespace tls {
struct Certificate;
struct Context;
struct Credential;
struct Store;
}  // namespace tls
}  // namespace plat

// Result codes of the engine.
enum {
  SC_ERR_CREDENTIALS = 2001,     // credentials or interface not available, handshake failure
  SC_ERR_SERVER_HANDSHAKE = 2002,
  SC_ERR_STORE = 2004,
  SC_ERR_CERT_NOT_FOUND = 2005,  // also an undecodable thumbprint
  SC_ERR_ACQUIRE = 2006,         // credentials refused, or the client handshake cannot start
  SC_ERR_CHAIN = 2007,
  SC_ERR_NO_PEER_CERT = 2008,
  SC_ERR_PEER_REJECTED = 2009,
  SC_ERR_INPUT_STATE = 2011,
  SC_ERR_CLOSED = 2012,          // the peer closed the TLS connection
  SC_ERR_DECRYPT = 2013,
  SC_ERR_ENCRYPT = 2014,
  SC_ERR_WRITE = 2015,
  SC_ERR_SHUTDOWN = 2016,
  SC_ERR_NOMEM = 2017,
  SC_ERR_ARG = 2018,
  SC_ERR_NO_CERT = 2023,
  SC_ERR_CONTROL = 2024,
};

// Message ids of the lines an operator always sees.
#define SC_MSG_ERROR 8102
#define SC_MSG_ESTABLISHED 8103

class SChannelNT : public ISChannel {
 public:
  enum State { kNew = 0, kServerHandshake = 1, kClientHandshake = 2, kRenegotiating = 3, kOpen = 4, kClosed = 5 };
  enum Role { kNone = 0, kListening = 1, kAccepted = 2, kConnecting = 3 };

  SChannelNT(ISecuredConnection* callbacks, const CONN_SC_CONFIG* config);

  int AddRef() override;
  int Release() override;
  int HandleConnect(int handle, const char* target) override;
  int HandleAccept(int handle, const char* host) override;
  int Write(const void* data, int length) override;
  int HandleInput(const void* data, int length, int wait) override;
  int Close() override;
  int Control(int command, void* argument, int size) override;
  int Listen(int handle, const char* host) override;

  // Certificate side.
  int AcquireCredentials(const char* certificate, int protocol, int use);
  int GetNewClientCredentials();
  int VerifyPeer();
  int DescribeCertificate(const plat::tls::Certificate* cert, SC_CERT_INFO* record);

  // "hex:" or "base64:" prefixed, or bare hexadecimal (spaces skipped). False for an
  // empty, odd or foreign text, or one longer than capacity.
  static bool DecodeThumbprint(const char* text, uint8_t* out, size_t capacity, size_t* length);

  int state() const { return state_; }
  int role() const { return role_; }
  bool ValidForInput() const { return state_ >= kServerHandshake && state_ <= kOpen; }

 protected:
  ~SChannelNT() override;

 private:
  int StartClientHandshake(const char* target);
  int ServerStep();
  int HandleClientHandshakeInput();
  int Decrypt(int wait);
  void OpenChannel();
  void KeepExtra(size_t extra);
  void Compact();
  int VerifyChain(const plat::tls::Certificate* cert, uint32_t flags);
  void PrintCertificate(const plat::tls::Certificate* cert, const char* label);
  plat::tls::Certificate* FindCertificate(const char* certificate, int* status);
  void ReplaceStore(plat::tls::Store* store);
  void ClearPeerInfo();
  const char* CheckedName() const;

  void Trace(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void Dump(const void* data, size_t length) const;
  void Report(uint32_t code, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void LogText(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void LogSys(const char* text, int32_t code) const;

  ISecuredConnection* callbacks_;
  int protocol_;
  int state_ = kNew;
  char* certificate_ = nullptr;
  int refs_ = 0;
  int handle_ = 0;
  int role_ = kNone;
  ISChannel* parent_ = nullptr;
  char* target_name_ = nullptr;  // kept only while the name check is on
  uint8_t* input_ = nullptr;
  size_t capacity_ = 0;
  size_t length_ = 0;  // unread bytes, from input_ + start_
  size_t start_ = 0;
  plat::tls::Context* context_ = nullptr;
  plat::tls::Credential* credential_ = nullptr;
  uint32_t header_ = 0, trailer_ = 0, maximum_message_ = 0, buffers_ = 0, block_size_ = 0;
  bool mutual_auth_;
  bool client_auth_;
  bool target_name_check_;
  int min_version_ = 0;
  int max_version_ = 0;
  plat::tls::Store* store_ = nullptr;
  bool first_call_ = true;
  // Settings the Windows engine leaves to the system; copies.
  char* certificate_key_ = nullptr;
  char* trusted_ca_ = nullptr;
  char* crl_ = nullptr;
  char* cipher_ = nullptr;
  char* configured_target_ = nullptr;  // "tls-target-name"
  // The peer-certificate record handed to the connection when the channel opens.
  SC_CERT_INFO peer_info_;
  char peer_subject_[SC_NAME_SIZE];
  char peer_issuer_[SC_NAME_SIZE];
  SC_CERT_PAIR peer_pair_;
};

extern "C" {
void SChannelNT_SetTraceLevel(int level);
int SChannelNT_GetTraceLevel(void);
}

namespace conn_test {
// Stream sizes used to cut writes, in place of the negotiated ones; 0, 0 restores.
void schannel_force_stream_sizes(uint32_t header, uint32_t trailer);
}  // namespace conn_test
