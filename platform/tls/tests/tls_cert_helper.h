// A self-signed certificate for sip.test and 127.0.0.1 with its key, written to a
// temporary PEM file, for the stand-in's own tests.
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

struct SelfSigned {
  std::string dir;
  std::string file;  // certificate and key
  std::string cert_only;
  SelfSigned() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char t[] = "/tmp/plat_tls_XXXXXX";
    dir = mkdtemp(t);
    file = dir + "/self.pem";
    cert_only = dir + "/self-cert.pem";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Valid from a minute ago until a day ahead (86400 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sip.test"), -1, -1, 0);
    // Copies the name, so both entries must be in it by now; issuer equal to subject makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, "subjectAltName", "DNS:sip.test,IP:127.0.0.1");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
    // The signature covers the fields set above, so signing comes last.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = fopen(file.c_str(), "w");
    PEM_write_X509(f, cert);
    // Without a cipher the key is written unencrypted and loads without a password.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    f = fopen(cert_only.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // The files go with the object, so it must outlive their use.
  ~SelfSigned() {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
};
