// The built-in TLS engine against a bare OpenSSL pair over memory BIOs: full
// handshakes per second and 1 MiB of application data, client to server, in memory,
// with the same protocol (TLS 1.3), suite and certificate checks on both sides.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common2/src/conn/tls/ISChannel.h"
#include "common2/src/conn/tls/SChannelNT.h"

namespace {

// Handshakes and bulk transfer are measured twice, through SChannelNT engines and through plain
// OpenSSL objects, with the bytes moved in memory. End plays both transport and application for
// one engine: what the engine writes collects in out, and take() feeds it to the other side, with
// pump() alternating until both fall quiet. Bare holds the OpenSSL contexts and BarePair one
// connection, whose memory BIOs move() drains. Both halves use the certificate from material(),
// the engines by file path and OpenSSL as objects. The bulk runs shake hands once before the loop
// and check the byte total after it.
const char kSuite[] = "TLS_AES_128_GCM_SHA256";
constexpr size_t kBulk = 1 << 20;

// A self-signed certificate for sip.test with its key, in one PEM file.
struct Material {
  std::string file;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  Material() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The stored value 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting an hour in the past makes the certificate valid as soon as the first handshake
    // checks it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sip.test"), -1, -1,
                               0);
    // Issuer equal to subject, together with signing by its own key, makes it self-signed, so a
    // client can use it as its own trust anchor.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const char* ext : {"subjectAltName=DNS:sip.test", "basicConstraints=critical,CA:TRUE"}) {
      std::string e(ext);
      // Splits at the first equals sign only: "basicConstraints" and "critical,CA:TRUE". The DNS
      // entry is what the host name check matches.
      size_t eq = e.find('=');
      X509_EXTENSION* x = X509V3_EXT_conf(nullptr, &ctx, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
      X509_add_ext(cert, x, -1);
      // X509_add_ext stores a copy, so the local extension is still ours to free.
      X509_EXTENSION_free(x);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(cert, key, EVP_sha256());
    char t[] = "/tmp/tls_bench_XXXXXX";
    // mkstemp overwrites the X characters in t, so the path is only final after this call. fdopen
    // then takes over the descriptor, and fclose closes it.
    int fd = mkstemp(t);
    file = t;
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, cert);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
  }
  ~Material() {
    unlink(file.c_str());
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

Material& material() {
  // Created on first use and destroyed at exit, so the PEM file stays in place for all the
  // benchmarks.
  static Material m;
  return m;
}

// One side of a connection. The engine is handed this object in the constructor and calls back
// into it, so an End must stay at its address while the engine is in use.
struct End : ISecuredConnection {
  ISChannel* engine = nullptr;
  std::string out;
  size_t received = 0;
  bool connected = false;
  bool failed = false;
  explicit End(bool server, ISChannel* parent = nullptr) {
    // Room for 1 MiB of data plus the record overhead, so that the string does not regrow during a
    // timed transfer.
    out.reserve(2 * kBulk);
    CONN_SC_CONFIG c = {};
    std::string& file = material().file;
    // The configuration takes writable char pointers, so the literals are put into arrays. Being
    // static, these remain valid after the constructor returns.
    static char cipher_name[] = "cipher";
    static char suite[sizeof(kSuite)];
    memcpy(suite, kSuite, sizeof(kSuite));
    c.pairs[0] = {cipher_name, suite};
    c.pair_count = 1;
    c.client_auth = 1;
    c.parent = parent;
    // The same PEM file serves as the server's certificate and as the client's trusted root.
    if (server) c.certificate = &file[0];
    else c.trusted_ca = &file[0];
    SChannelNT* e = new SChannelNT(this, &c);
    // This reference belongs to End and is given back in the destructor.
    e->AddRef();
    engine = e;
  }
  ~End() override { engine->Release(); }
  // Only queues the bytes. Nothing reaches the peer until its take() is called, so an engine is
  // not entered from inside the other's write.
  int Write(const void* data, int length) override {
    out.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return 0;
  }
  int HandleInput(const void*, int length, int) override {
    // Counts decrypted bytes for the check at the end of the bulk run; the contents are not
    // compared.
    received += static_cast<size_t>(length);
    return 0;
  }
  int HandleConnected(SC_CERT_PAIR*) override {
    connected = true;
    return 0;
  }
  int HandleError(int) override {
    failed = true;
    return 0;
  }
  // Feeds what the peer wrote in socket-sized reads, as a transport would.
  void take(End& from) {
    // 40000 queued bytes arrive as 16384, 16384 and 7232. Replies go to this side's own out, so
    // from.out does not grow during the loop.
    for (size_t at = 0; at < from.out.size(); at += 16384) {
      size_t n = std::min<size_t>(16384, from.out.size() - at);
      engine->HandleInput(from.out.data() + at, static_cast<int>(n), 0);
    }
    from.out.clear();  // keeps its capacity: the harness should not allocate per run
  }
};

// Stops when neither side has output waiting. The limit of 20 rounds keeps a handshake that never
// settles from looping forever.
void pump(End& client, End& server) {
  for (int i = 0; i < 20 && (!client.out.empty() || !server.out.empty()); ++i) {
    if (!client.out.empty()) server.take(client);
    if (!server.out.empty()) client.take(server);
  }
}

bool engine_handshake(End& client, End& server) {
  // Both engines are started before any bytes move, so the server is ready when pump() delivers
  // the client's first message.
  server.engine->HandleAccept(2, "sip.test");
  client.engine->HandleConnect(1, "sip.test");
  pump(client, server);
  return client.connected && server.connected;
}

void BM_EngineHandshake(benchmark::State& state) {
  SChannelNT_SetTraceLevel(0);
  // Accepted engines borrow the listener's credentials, as on a listening port.
  End listener(true);
  listener.engine->Listen(1, "sip.test");
  for (auto _ : state) {
    // A new pair on each pass, so creating and destroying the engines is part of the measured
    // time. The listener is declared outside and outlives them.
    End client(false), server(true, listener.engine);
    if (!engine_handshake(client, server)) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineHandshake)->Unit(benchmark::kMicrosecond);

void BM_EngineBulk(benchmark::State& state) {
  SChannelNT_SetTraceLevel(0);
  End client(false), server(true);
  if (!engine_handshake(client, server)) state.SkipWithError("handshake failed");
  std::vector<char> data(kBulk, 'a');
  for (auto _ : state) {
    // Encrypts the whole 1 MiB into client.out; take() then decrypts it on the server side within
    // the same pass.
    client.engine->Write(data.data(), static_cast<int>(data.size()));
    server.take(client);
  }
  if (server.received != kBulk * state.iterations()) state.SkipWithError("data lost");
  state.SetBytesProcessed(static_cast<int64_t>(kBulk) * state.iterations());
}
BENCHMARK(BM_EngineBulk)->Unit(benchmark::kMicrosecond);

// The same work on bare OpenSSL objects.
struct Bare {
  SSL_CTX* server_ctx;
  SSL_CTX* client_ctx;
  Bare() {
    server_ctx = SSL_CTX_new(TLS_method());
    client_ctx = SSL_CTX_new(TLS_method());
    for (SSL_CTX* c : {server_ctx, client_ctx}) {
      // The floor is TLS 1.2, but both ends support 1.3, so 1.3 is what they negotiate, with the
      // one suite set below.
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_ciphersuites(c, kSuite);
      SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    }
    // The contexts take their own references, so Material still owns and frees its certificate and
    // key.
    SSL_CTX_use_certificate(server_ctx, material().cert);
    SSL_CTX_use_PrivateKey(server_ctx, material().key);
    // With no tickets and no session cache, each handshake is a full one rather than a resumption.
    SSL_CTX_set_num_tickets(server_ctx, 0);
    SSL_CTX_set_session_cache_mode(server_ctx, SSL_SESS_CACHE_OFF);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), material().cert);
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
  }
  ~Bare() {
    SSL_CTX_free(server_ctx);
    SSL_CTX_free(client_ctx);
  }
};

struct BarePair {
  SSL* client;
  SSL* server;
  BIO *c_in, *c_out, *s_in, *s_out;
  explicit BarePair(Bare& b) {
    client = SSL_new(b.client_ctx);
    server = SSL_new(b.server_ctx);
    c_in = BIO_new(BIO_s_mem());
    c_out = BIO_new(BIO_s_mem());
    s_in = BIO_new(BIO_s_mem());
    s_out = BIO_new(BIO_s_mem());
    // SSL_set_bio passes ownership of both BIOs to the SSL object, so SSL_free releases them and
    // the destructor must not.
    SSL_set_bio(client, c_in, c_out);
    SSL_set_bio(server, s_in, s_out);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // This sends the name to the server; the next call makes the client check the certificate
    // against it.
    SSL_set_tlsext_host_name(client, "sip.test");
    SSL_set1_host(client, "sip.test");
  }
  ~BarePair() {
    SSL_free(client);
    SSL_free(server);
  }
  // Copies until the source is empty, when BIO_read returns no positive count.
  static void move(BIO* from, BIO* to) {
    char buf[16384];
    int n;
    while ((n = BIO_read(from, buf, sizeof(buf))) > 0) BIO_write(to, buf, n);
  }
  // In the first round the client sends its hello and the server answers, both still waiting. In
  // the second the client finishes and its last message lets the server finish too, so both calls
  // return 1.
  bool handshake() {
    for (int i = 0; i < 20; ++i) {
      int c = SSL_do_handshake(client);
      move(c_out, s_in);
      int s = SSL_do_handshake(server);
      move(s_out, c_in);
      if (c == 1 && s == 1) return true;
    }
    return false;
  }
};

void BM_OpenSSLHandshake(benchmark::State& state) {
  Bare bare;
  for (auto _ : state) {
    BarePair pair(bare);
    if (!pair.handshake()) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSLHandshake)->Unit(benchmark::kMicrosecond);

void BM_OpenSSLBulk(benchmark::State& state) {
  Bare bare;
  BarePair pair(bare);
  if (!pair.handshake()) state.SkipWithError("handshake failed");
  std::vector<char> data(kBulk, 'a');
  std::vector<char> sink(16384);
  size_t received = 0;
  for (auto _ : state) {
    size_t done = 0;
    while (done < kBulk) {
      // 16384 bytes is the most plaintext a TLS record carries, so 1 MiB goes as 64 writes, each
      // moved and read before the next.
      size_t piece = std::min<size_t>(16384, kBulk - done);
      size_t w = 0;
      SSL_write_ex(pair.client, data.data() + done, piece, &w);
      done += w;
      BarePair::move(pair.c_out, pair.s_in);
      size_t r = 0;
      while (SSL_read_ex(pair.server, sink.data(), sink.size(), &r) == 1) received += r;
    }
  }
  if (received != kBulk * state.iterations()) state.SkipWithError("data lost");
  state.SetBytesProcessed(static_cast<int64_t>(kBulk) * state.iterations());
}
BENCHMARK(BM_OpenSSLBulk)->Unit(benchmark::kMicrosecond);

}  // namespace
