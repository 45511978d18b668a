// Handshakes, records, shutdown and reporting of the built-in engine; its certificate
// side is in SChannelNTCredentials.cpp.
#include "SChannelNT.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common2/src/base/cmn_log.h"
#include "platform/tls/plat_tls.h"
#include "sc_config.h"
#include "common2/src/base/tmalloc.h"

namespace tls = plat::tls;

namespace {

// Runs TLS for one connection on top of plat::tls and reaches the connection through callbacks_.
// HandleConnect or HandleAccept acquires credentials and sets the starting state; HandleInput then
// gathers received bytes in one buffer and lets the state choose a server handshake step, a client
// handshake step or decryption. These steps share the unread window start_/length_ and answer 0 to
// go on, 1 to wait for more bytes, or an error that ends the loop. OpenChannel reports the first
// completed handshake, and Write takes data only in the open state.
int g_trace_level = 1;
// A header other than 0 replaces both sizes in Write; a forced trailer alone has no effect.
uint32_t g_forced_header = 0;
uint32_t g_forced_trailer = 0;

constexpr int L1 = 1, L2 = 2, L3 = 3, L8 = 8;
// Size of one outgoing record with header and trailer, and also the size to which HandleInput
// shrinks an input buffer that has grown.
constexpr size_t kWorkBuffer = 16384;

const char* bool_text(bool b) { return b ? "TRUE" : "FALSE"; }

char* dup_or_null(const char* text) { return text ? tstrdup(text) : nullptr; }

// Tells whether a step's token is to be sent. A failed step may still carry an alert, and the peer
// learns the reason only if that goes out before the error is returned.
bool handshake_produced(int32_t status, const tls::Buffer& token) {
  // Success, a request to go on, or a failure that left an alert for the peer.
  return status == tls::kOk || status == tls::kContinueNeeded || (status < 0 && token.length > 0);
}

}  // namespace

extern "C" {
void SChannelNT_SetTraceLevel(int level) { g_trace_level = level; }
int SChannelNT_GetTraceLevel(void) { return g_trace_level; }
}

namespace conn_test {
void schannel_force_stream_sizes(uint32_t header, uint32_t trailer) {
  g_forced_header = header;
  g_forced_trailer = trailer;
}
}  // namespace conn_test

// Copies the texts, so the engine does not depend on the configuration record after construction.
SChannelNT::SChannelNT(ISecuredConnection* callbacks, const CONN_SC_CONFIG* config)
    : callbacks_(callbacks),
      protocol_(config->protocol),
      mutual_auth_((config->flags & SC_FLAG_MUTUAL_AUTH) != 0),
      client_auth_(config->client_auth != 0),
      // Checked unless turned off explicitly: an unchecked name lets any holder of a
      // trusted certificate stand in for the server.
      target_name_check_((config->flags & SC_FLAG_NO_TARGET_NAME_CHECK) == 0) {
  certificate_ = dup_or_null(config->certificate);
  certificate_key_ = dup_or_null(config->certificate_key);
  trusted_ca_ = dup_or_null(config->trusted_ca);
  crl_ = dup_or_null(config->crl);
  cipher_ = dup_or_null(sc_config_pair(config, "cipher"));
  const char* target = sc_config_pair(config, "tls-target-name");
  // An empty "tls-target-name" counts as not set, so that CheckedName falls back to the connect
  // target.
  configured_target_ = target && *target ? tstrdup(target) : nullptr;
  if (config->parent) {
    parent_ = config->parent;
    // The listener's engine must outlive this one, so the reference is held until the destructor.
    parent_->AddRef();
  }
  memset(&peer_info_, 0, sizeof(peer_info_));
  peer_subject_[0] = peer_issuer_[0] = 0;
  // The description points at arrays inside this object, so the engine must not be copied or moved
  // in memory.
  peer_info_.subject = peer_subject_;
  peer_info_.issuer = peer_issuer_;
  peer_pair_.peer = nullptr;
  peer_pair_.local = nullptr;
  Trace(L3, "fMutualAuth=%s\n", bool_text(mutual_auth_));
  Trace(L3, "fAuthClient=%s\n", bool_text(client_auth_));
  Trace(L3, "fTargetNameCheck=%s\n", bool_text(target_name_check_));
  Trace(L3, "SC: created\n");
}

// Takes things down in the reverse order of their use: the context before the credential it was
// made with, and the credential before the parent engine.
SChannelNT::~SChannelNT() {
  tls::context_delete(context_);
  tls::credential_release(credential_);  // a borrowed one holds its own reference
  tls::store_close(store_);
  if (parent_) parent_->Release();
  ClearPeerInfo();
  free(certificate_);
  free(certificate_key_);
  free(trusted_ca_);
  free(crl_);
  free(cipher_);
  free(configured_target_);
  free(input_);
  free(target_name_);
  Trace(L3, "SC(%d): deleted\n", handle_);
}

int SChannelNT::AddRef() { return ++refs_; }

// The count is a member, so after the delete only a constant may be returned. A caller that gets 0
// must not touch the engine again.
int SChannelNT::Release() {
  if (--refs_ == 0) {
    delete this;
    return 0;
  }
  return refs_;
}

// The client speaks first: credentials are acquired and the first handshake message is sent before
// this returns. On an engine that already has a role it does nothing and answers 0.
int SChannelNT::HandleConnect(int handle, const char* target) {
  Trace(L2, "SC(%d): handle connect to %s\n", handle, target ? target : "");
  if (role_ != kNone) return 0;
  handle_ = handle;
  role_ = kConnecting;
  if (AcquireCredentials(certificate_, protocol_, tls::kOutbound) != 0) return SC_ERR_CREDENTIALS;
  return StartClientHandshake(target);
}

// The server sends nothing yet. The state is set only after the credentials are there, and the
// client's first bytes then reach ServerStep through HandleInput.
int SChannelNT::HandleAccept(int handle, const char* host) {
  Trace(L2, "SC(%d): handle accept from %s\n", handle, host ? host : "");
  handle_ = handle;
  role_ = kAccepted;
  if (AcquireCredentials(certificate_, protocol_, tls::kInbound) != 0) return SC_ERR_CREDENTIALS;
  state_ = kServerHandshake;
  return 0;
}

// Only acquires the inbound credential. The state is left alone, because a listening engine
// carries no traffic of its own.
int SChannelNT::Listen(int handle, const char* host) {
  if (host && *host) Trace(L2, "SC(%d): prepare credentials for %s\n", handle, host);
  else Trace(L2, "SC(%d): prepare credentials\n", handle);
  if (role_ != kNone) return SC_ERR_CREDENTIALS;
  handle_ = handle;
  role_ = kListening;
  return AcquireCredentials(certificate_, protocol_, tls::kInbound);
}

int SChannelNT::Control(int, void*, int) { return SC_ERR_CONTROL; }

const char* SChannelNT::CheckedName() const {
  if (!target_name_check_) return nullptr;
  return configured_target_ ? configured_target_ : target_name_;
}

// Calls the TLS library without input to get the opening message. The target is remembered here
// because later handshake steps pass null for it, while CheckedName still needs it.
int SChannelNT::StartClientHandshake(const char* target) {
  if (target && *target && target_name_check_ && !target_name_) target_name_ = tstrdup(target);
  tls::Buffer token{nullptr, 0};
  size_t extra = 0;
  int32_t status = tls::initialize_context(credential_, &context_, target, nullptr, 0, &token, &extra);
  // At this point the only good answer is a request to continue, since the server has not spoken
  // yet; any other status is logged and fails the connect.
  if (status == tls::kContinueNeeded) {
    if (token.length) {
      int sent = callbacks_->Write(token.data, static_cast<int>(token.length));
      if (sent != 0) {
        Trace(L2, "cannot send data\n");
        tls::buffer_free(&token);
        return SC_ERR_WRITE;
      }
      Trace(L3, "SC(%d,%s): %d bytes of handshake data sent\n", handle_, target ? target : "",
            static_cast<int>(token.length));
      Dump(token.data, token.length);
    }
    tls::buffer_free(&token);
    // Set after the write has succeeded, so a failed start does not leave the engine expecting a
    // reply.
    state_ = kClientHandshake;
    return 0;
  }
  tls::buffer_free(&token);
  if (status == tls::kCertUnknown)
    LogText("InitializeSecurityContext failed, %.8X the server certificate may be not valid, verify the server "
            "certificate usage",
            static_cast<uint32_t>(status));
  else
    LogSys("InitializeSecurityContext failed", status);
  return SC_ERR_ACQUIRE;
}

// Appends the input to what is still unread and runs steps until the bytes are used up, a step
// wants more, or one fails. TLS records need not match the pieces received: one call may complete
// several records or none. With length 0 only bytes already kept are worked on.
int SChannelNT::HandleInput(const void* data, int length, int wait) {
  Trace(L3, "SC(%d): handle input %d,%d\n", handle_, length, static_cast<int>(length_));
  if (length < 0 || (length > 0 && !data)) return SC_ERR_ARG;
  // A callback may drop the port's reference; this one keeps the engine alive.
  AddRef();
  int answer = 0;
  if (length > 0) {
    // Moves the unread bytes to the front, because the size computed next assumes that they start
    // at offset 0.
    Compact();
    size_t needed = length_ + static_cast<size_t>(length);
    // Grows to exactly what is needed: 5 bytes kept and 1000 new ones make 1005. If realloc fails,
    // the old block stays in input_ and is freed by the destructor.
    if (needed > capacity_) {
      uint8_t* grown = static_cast<uint8_t*>(realloc(input_, needed));
      if (!grown) {
        callbacks_->HandleError(SC_ERR_NOMEM);
        Release();
        return SC_ERR_NOMEM;
      }
      input_ = grown;
      capacity_ = needed;
    }
    memcpy(input_ + length_, data, static_cast<size_t>(length));
    length_ = needed;
  }
  // The state is read again on each pass, so application data that arrives right behind the last
  // handshake message is decrypted in the same call.
  while (length_ > 0) {
    int r;
    if (state_ == kOpen) {
      Trace(L3, "SC(%d): process data %d\n", handle_, static_cast<int>(length_));
      r = Decrypt(wait);
    } else if (state_ == kServerHandshake) {
      Trace(L3, "SC(%d): server handshake %d\n", handle_, static_cast<int>(length_));
      r = ServerStep();
    } else if (state_ == kClientHandshake || state_ == kRenegotiating) {
      Trace(L3, "SC(%d): client handshake %d\n", handle_, static_cast<int>(length_));
      r = HandleClientHandshakeInput();
    } else {
      Trace(L1, "SC(%d): input, invald channel state  %d\n", handle_, state_);
      r = SC_ERR_INPUT_STATE;
    }
    if (r == 0) continue;
    // The incomplete bytes stay in the buffer and the next input is added behind them.
    if (r == 1) break;
    start_ = length_ = 0;  // nothing after a failure can be read
    callbacks_->HandleError(r);
    answer = r;
    break;
  }
  Compact();
  // Gives memory back after a large input. Compact has just run and fewer than 16384 bytes are
  // left, so the shrink cuts off nothing unread. If realloc fails, the larger block simply stays
  // in use.
  if (answer == 0 && length_ < kWorkBuffer && capacity_ > kWorkBuffer) {
    uint8_t* shrunk = static_cast<uint8_t*>(realloc(input_, kWorkBuffer));
    if (shrunk) {
      input_ = shrunk;
      capacity_ = kWorkBuffer;
    }
  }
  // May delete the engine if a callback dropped the last other reference, so only the local answer
  // is used afterwards.
  Release();
  return answer;
}

// Moves the window to the last `extra` bytes, which the TLS library did not consume. With start 0
// and length 1000, an extra of 200 gives start 800 and length 200; a following extra of 50 gives
// start 950 and length 50. An extra of 0, or one larger than the window, empties it.
void SChannelNT::KeepExtra(size_t extra) {
  // The unread bytes stay where they are until the input loop ends, so that a large
  // input is not moved once per record.
  if (extra > 0 && extra <= length_) {
    start_ += length_ - extra;
    length_ = extra;
  } else {
    start_ = 0;
    length_ = 0;
  }
}

// The old and new places may overlap, hence memmove. Pointers into the buffer taken before this
// call no longer match its contents.
void SChannelNT::Compact() {
  if (start_ == 0) return;
  if (length_) memmove(input_, input_ + start_, length_);
  start_ = 0;
}

// Feeds the unread bytes to the server side of the handshake and sends whatever it produces. It
// answers 0 both after an intermediate step and after completion; HandleInput then goes on with
// the state found.
int SChannelNT::ServerStep() {
  // The first step has to begin with a fresh context, so one left from before is dropped.
  if (first_call_ && context_) {
    tls::context_delete(context_);
    context_ = nullptr;
  }
  first_call_ = false;
  tls::Buffer token{nullptr, 0};
  size_t extra = 0;
  int32_t status = tls::accept_context(credential_, &context_, mutual_auth_, input_ + start_, length_, &token, &extra);
  // The token is sent before the status is judged, so that an alert reaches the client even when
  // the handshake has failed.
  if (handshake_produced(status, token)) {
    Trace(L3, "SC(%d): %d bytes processed\n", handle_, static_cast<int>(length_));
    Dump(input_ + start_, length_);
    if (token.length) {
      int sent = callbacks_->Write(token.data, static_cast<int>(token.length));
      Trace(L3, "SC(%d): send %d handshake bytes to client\n", handle_, static_cast<int>(token.length));
      Dump(token.data, token.length);
      tls::buffer_free(&token);
      if (sent != 0) return sent;
    }
  }
  tls::buffer_free(&token);
  // An incomplete message is kept out of the failure branch: it only means that more bytes are
  // needed.
  if (status < 0 && status != tls::kIncompleteMessage) {
    LogSys("AcceptSecurityContext failed", status);
    Dump(input_ + start_, length_);
    return SC_ERR_SERVER_HANDSHAKE;
  }
  // Returns before KeepExtra, so nothing is consumed and the same bytes are offered again together
  // with the next input.
  if (status == tls::kIncompleteMessage || status == tls::kIncompleteCredentials) return 1;
  KeepExtra(extra);
  if (status != tls::kOk) return 0;
  tls::StreamSizes sizes;
  if (tls::query_stream_sizes(context_, &sizes) != tls::kOk) {
    Trace(L1, "SC(%d): couldn't get Sizes\n", handle_);
    return SC_ERR_CREDENTIALS;
  }
  // Write needs the header and trailer sizes, so they are stored before the channel opens.
  header_ = sizes.header;
  trailer_ = sizes.trailer;
  maximum_message_ = sizes.maximum_message;
  buffers_ = sizes.buffers;
  block_size_ = sizes.block_size;
  // The client's certificate is verified only with mutual authentication, and before OpenChannel,
  // so the port never hears of a connection whose check failed.
  if (mutual_auth_) {
    int verified = VerifyPeer();
    if (verified != 0) return verified;
  }
  OpenChannel();
  return 0;
}

// One client handshake step, used for the first handshake and for renegotiation. It loops only
// when the server asks for a client certificate: new credentials are chosen and the same unread
// bytes are given to the library again. After an intermediate step it answers 1, because the
// server has to speak next.
int SChannelNT::HandleClientHandshakeInput() {
  for (;;) {
    Trace(L2, "Calling HandleClientHandshakeInput size: %d\n", static_cast<int>(length_));
    tls::Buffer token{nullptr, 0};
    size_t extra = 0;
    int32_t status = tls::initialize_context(credential_, &context_, nullptr, input_ + start_, length_, &token, &extra);
    if (handshake_produced(status, token) && token.length) {
      int sent = callbacks_->Write(token.data, static_cast<int>(token.length));
      if (sent != 0) {
        Trace(L2, "SC(%d): error sending data to server\n", handle_);
        tls::buffer_free(&token);
        return sent;
      }
      Trace(L3, "SC(%d): %d bytes of handshake data sent\n", handle_, static_cast<int>(token.length));
      Dump(token.data, token.length);
    }
    tls::buffer_free(&token);
    // Tested before the general failure test below, so that a partial message is kept and not
    // reported as an error.
    if (status == tls::kIncompleteMessage) return 1;
    if (status == tls::kOk) {
      Trace(L3, "SC(%d): handshake was successful\n", handle_);
      tls::StreamSizes sizes;
      if (tls::query_stream_sizes(context_, &sizes) != tls::kOk) {
        Trace(L2, "SC(%d): couldn't get sizes\n", handle_);
        return SC_ERR_CREDENTIALS;
      }
      header_ = sizes.header;
      trailer_ = sizes.trailer;
      maximum_message_ = sizes.maximum_message;
      buffers_ = sizes.buffers;
      block_size_ = sizes.block_size;
      // Takes the handshake bytes out of the window; what follows them may already be application
      // data, which HandleInput decrypts next.
      KeepExtra(extra);
      // A client always checks whom it talks to, with or without its own certificate.
      int verified = VerifyPeer();
      if (verified != 0) return verified;
      // After a renegotiation the port is not told again; it heard of the connection when the
      // first handshake ended.
      if (state_ == kRenegotiating) state_ = kOpen;
      else OpenChannel();
      return 0;
    }
    if (status < 0) {
      if (status == tls::kCertUnknown)
        LogText("InitializeSecurityContext failed, %.8X the server certificate may be not valid, verify the server "
                "certificate usage",
                static_cast<uint32_t>(status));
      else
        LogSys("InitializeSecurityContext failed", status);
      Dump(input_ + start_, length_);
      return SC_ERR_CREDENTIALS;
    }
    if (status == tls::kIncompleteCredentials) {
      Trace(L2, "InitializeSecurityContextA returned SEC_I_INCOMPLETE_CREDENTIALS calling GetNewClientCredentials");
      // Neither KeepExtra nor a return comes before the repeat, so the server's message is still
      // complete in the window.
      GetNewClientCredentials();
      continue;
    }
    KeepExtra(extra);
    return 1;
  }
}

// Opens the state before calling the port, because the port may write from inside HandleConnected
// and Write refuses in any other state. The port gets null when the peer showed no certificate.
// Otherwise the pair points into this engine, so it must not be used after the engine is gone.
void SChannelNT::OpenChannel() {
  state_ = kOpen;
  Trace(L2, "calling QueryContextAttributes\n");
  tls::Certificate* peer = tls::query_peer_certificate(context_);
  int status = 0;
  SC_CERT_PAIR* pair = nullptr;
  if (peer) {
    status = DescribeCertificate(peer, &peer_info_);
    peer_pair_.peer = &peer_info_;
    peer_pair_.local = nullptr;
    pair = &peer_pair_;
  }
  // The status of the description is only traced; a certificate that could not be fully described
  // does not stop the connection.
  Trace(L2, "QueryContextAttributes returned %d\n", status);
  callbacks_->HandleConnected(pair);
  tls::certificate_release(peer);
}

// Handles one record per call; HandleInput calls again while unread bytes remain. A token from the
// library is sent first, whatever the status, and an incomplete record is left in place.
int SChannelNT::Decrypt(int wait) {
  uint8_t* data = nullptr;
  size_t data_length = 0, extra = 0;
  tls::Buffer token{nullptr, 0};
  int32_t status = tls::decrypt_message(context_, input_ + start_, length_, &data, &data_length, &extra, &token);
  if (token.length) {
    int sent = callbacks_->Write(token.data, static_cast<int>(token.length));
    tls::buffer_free(&token);
    if (sent != 0) return SC_ERR_WRITE;
  }
  tls::buffer_free(&token);
  bool renegotiate = false;
  if (status == tls::kIncompleteMessage) {
    Trace(L3, "SC(%d) result pending, size(%d)\n", handle_, static_cast<int>(length_));
    return 1;
  }
  // The peer asks for a new handshake. This is not an error: the remaining bytes belong to that
  // handshake and are passed on below.
  if (status == tls::kRenegotiate) {
    Trace(L3, "SC(%d) requested renegotation, size(%d)\n", handle_, static_cast<int>(length_));
    renegotiate = true;
  } else if (status == tls::kContextExpired) {
    return SC_ERR_CLOSED;
  } else if (status != tls::kOk) {
    Report(static_cast<uint32_t>(status), "couldn't decrypt, error %.8x,%d\n", static_cast<uint32_t>(status),
           static_cast<int>(length_));
    return SC_ERR_DECRYPT;
  }
  int answer = 0;
  // Records without application data are consumed without calling the port.
  if (!renegotiate && data_length > 0) {
    Trace(L3, "SC(%d): >> handle input %d\n", handle_, static_cast<int>(data_length));
    answer = callbacks_->HandleInput(data, static_cast<int>(data_length), wait);
  }
  // Must come before the renegotiation step, which reads from start_; otherwise it would be given
  // the record just handled once more.
  KeepExtra(extra);
  if (renegotiate) {
    // While this state lasts Write refuses data, and HandleInput sends further bytes to the client
    // handshake.
    state_ = kRenegotiating;
    return HandleClientHandshakeInput();
  }
  return answer;
}

// Splits the data into records and sends each as soon as it is encrypted. If a later record fails,
// the earlier ones are already out, so the caller cannot repeat the whole call without sending
// data twice. Length 0 sends nothing and answers 0.
int SChannelNT::Write(const void* data, int length) {
  if (state_ != kOpen) {
    Trace(L1, "SC(%d): write(%d) in invalid channel state\n", handle_, length);
    return SC_ERR_WRITE;
  }
  Trace(L3, "SC(%d): write(%d)\n", handle_, length);
  if (length < 0 || (length > 0 && !data)) return SC_ERR_ARG;
  uint32_t header = g_forced_header ? g_forced_header : header_;
  uint32_t trailer = g_forced_header ? g_forced_trailer : trailer_;
  // Without this test the unsigned subtraction below could wrap round, or leave pieces of 0 bytes
  // and a loop that never ends.
  if (header + trailer >= kWorkBuffer) return SC_ERR_ENCRYPT;
  // With a header of 13 and a trailer of 16 a piece holds 16355 bytes, so 40000 bytes go out as
  // 16355, 16355 and 7290.
  size_t piece = kWorkBuffer - header - trailer;
  uint8_t work[kWorkBuffer];
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t left = static_cast<size_t>(length);
  while (left > 0) {
    size_t n = left < piece ? left : piece;
    // Encryption works on a copy, which leaves the caller's data unchanged and keeps room for the
    // header in front and the trailer behind.
    memcpy(work + header, p, n);
    size_t record = 0;
    int32_t status = tls::encrypt_message(context_, work, sizeof(work), header, n, &record);
    if (status != tls::kOk) {
      Report(static_cast<uint32_t>(status), " EncryptMessage failed with %.8x,%d\n", static_cast<uint32_t>(status),
             static_cast<int>(n));
      return SC_ERR_ENCRYPT;
    }
    if (callbacks_->Write(work, static_cast<int>(record)) != 0) return SC_ERR_WRITE;
    p += n;
    left -= n;
  }
  return 0;
}

// Sends the TLS closing message in two steps: the shutdown is applied to the context, then a call
// without input yields the bytes to send. It does not close the connection itself.
int SChannelNT::Close() {
  // Set first, so that even when a later step fails Write refuses data and further input ends in
  // SC_ERR_INPUT_STATE.
  state_ = kClosed;
  int32_t status = tls::apply_shutdown(context_);
  if (status != tls::kOk) {
    Report(static_cast<uint32_t>(status), "error %.8x returned by ApplyControlToken\n", static_cast<uint32_t>(status));
    return SC_ERR_SHUTDOWN;
  }
  tls::Buffer token{nullptr, 0};
  size_t extra = 0;
  status = tls::accept_context(credential_, &context_, false, nullptr, 0, &token, &extra);
  if (status != tls::kOk) {
    tls::buffer_free(&token);
    Report(static_cast<uint32_t>(status), "error %.8x returned by AcceptSecurityContext\n",
           static_cast<uint32_t>(status));
    return SC_ERR_SHUTDOWN;
  }
  int answer = 0;
  if (token.length) answer = callbacks_->Write(token.data, static_cast<int>(token.length));
  tls::buffer_free(&token);
  return answer;
}

// A message is printed when its level is not above the trace level: at the starting level 1, L1
// messages appear and L2 messages do not.
void SChannelNT::Trace(int level, const char* format, ...) const {
  if (g_trace_level < level) return;
  va_list ap;
  va_start(ap, format);
  cmn_vlog(0, format, ap);
  va_end(ap);
}

// Prints 16 bytes per line as offset, hex and text. 20 bytes give two lines, at 0000 and 0010, the
// second with 4 bytes and 12 blank places so that the text columns line up. A full line takes
// about 72 characters, so the 100 bytes suffice; a longer layout needs a larger buffer.
void SChannelNT::Dump(const void* data, size_t length) const {
  if (g_trace_level < L8 || !data) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t offset = 0; offset < length; offset += 16) {
    char line[100];
    int at = snprintf(line, sizeof(line), "%4.4x  ", static_cast<unsigned>(offset));
    size_t n = length - offset < 16 ? length - offset : 16;
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) at += snprintf(line + at, sizeof(line) - at, "%02x%c", bytes[offset + i], i == 7 ? ':' : ' ');
      else at += snprintf(line + at, sizeof(line) - at, "   ");
    }
    line[at++] = ' ';
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = bytes[offset + i];
      // Control characters, bytes from 127 up and the percent sign become dots, so raw data cannot
      // break up the log line.
      line[at++] = (c < 32 || c >= 127 || c == '%') ? '.' : static_cast<char>(c);
    }
    line[at] = 0;
    cmn_log(0, "%s\n", line);
  }
}

// The trace level decides only about the "SC(n)" prefix; the message and the system's text for the
// code are logged at every level.
void SChannelNT::Report(uint32_t code, const char* format, ...) const {
  if (g_trace_level >= 1) cmn_log(0, "SC(%d): ", handle_);
  va_list ap;
  va_start(ap, format);
  cmn_vlog(0, format, ap);
  va_end(ap);
  const char* text = tls::status_text(static_cast<int32_t>(code));
  if (text) cmn_log(0, "%s\n", text);
}

// Formats in two passes, since the socket number goes in front of the caller's text. Text beyond
// 1199 characters is cut off, and the second buffer is larger to make room for the prefix.
void SChannelNT::LogText(const char* format, ...) const {
  char text[1200];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  char line[1300];
  snprintf(line, sizeof(line), "Socket %d, %s", handle_, text);
  cmn_log(SC_MSG_ERROR, "Secure connection error, %s\n", line);
}

// For failures with a system status: the code is logged in hex together with the system's text, or
// "unknown error" if there is none.
void SChannelNT::LogSys(const char* text, int32_t code) const {
  const char* system = tls::status_text(code);
  char clean[600];
  snprintf(clean, sizeof(clean), "%s", system ? system : "unknown error");
  // System texts may contain line breaks; as spaces they keep the entry on one line.
  for (char* p = clean; *p; ++p)
    if (*p == '\r' || *p == '\n') *p = ' ';
  char line[1300];
  snprintf(line, sizeof(line), "socket %d, %s, syserror %.8x, %s", handle_, text, static_cast<uint32_t>(code), clean);
  cmn_log(SC_MSG_ERROR, "Secure connection error, %s\n", line);
}
