/*
 * Loads certificates and keys from PEM sources, finds them in store folders by hash or in
 * file-name order, and verifies chains with OpenSSL. certificate_load takes a source apart with
 * read_pem and hands the pieces to certificate_wrap, which makes one reference-counted object. For
 * a chain, chain_build gets a cached X509_STORE from trust_store and gathers trust bits through
 * the collect_errors callback; chain_check_policy then reduces them to one error, and chain_free
 * ends it. The folder overrides and the cached trust stores are shared by the whole process, each
 * under its own mutex.
 */
#include "plat_certstore.h"

#include <dirent.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "plat_tls_internal.h"

namespace plat {
namespace tls {
namespace {

// Guards the two arrays below, which are indexed by StoreKind.
std::mutex g_folder_mutex;
std::string g_folder[2];  // empty: the default
// This flag decides whether an override is in force, not the text in g_folder.
bool g_folder_set[2];

// A relative XDG_CONFIG_HOME is ignored and HOME is used instead. With HOME unset or empty the
// user's folder becomes "/.config/softphone/certs".
std::string default_folder(StoreKind kind) {
  if (kind == kStoreMachine) return "/etc/softphone/certs";
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/softphone/certs";
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "") + "/.config/softphone/certs";
}

// Returns a copy made under the lock, so a later store_set_folder cannot change the text while a
// caller is using it.
std::string folder_of(StoreKind kind) {
  std::lock_guard<std::mutex> g(g_folder_mutex);
  return g_folder_set[kind] ? g_folder[kind] : default_folder(kind);
}

// Never let the library prompt on a terminal for a passphrase.
int no_passphrase(char*, int, int, void*) { return 0; }

// Compares the first 10 characters, so PEM text with a blank or a comment before its BEGIN line is
// taken for a file path.
bool looks_like_pem_text(const char* text) { return strncmp(text, "-----BEGIN", 10) == 0; }

// For PEM text the BIO reads straight from the caller's string without copying it, so source has
// to outlive the BIO. The length -1 means up to the terminating zero.
BIO* open_source(const char* source) {
  if (looks_like_pem_text(source)) return BIO_new_mem_buf(source, -1);
  return BIO_new_file(source, "r");
}

// Returns a key the caller must free, or null when the source cannot be opened, holds no private
// key or needs a passphrase. Errors stay in OpenSSL's queue; certificate_load clears them.
EVP_PKEY* read_key(const char* source) {
  BIO* bio = open_source(source);
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
  BIO_free(bio);
  return key;
}

// First certificate, the others, and the key when the source has one.
bool read_pem(const char* source, X509** first, STACK_OF(X509)** rest, EVP_PKEY** key) {
  *first = nullptr;
  *rest = nullptr;
  // A null key pointer means the caller has no use for the key, as in the hash search and when
  // filling a trust store.
  if (key) *key = nullptr;
  BIO* bio = open_source(source);
  if (!bio) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, no_passphrase, nullptr);
  BIO_free(bio);
  // OpenSSL's error queue belongs to the thread, and entries left in it could be mistaken for the
  // failure of a later, unrelated call.
  ERR_clear_error();
  if (!infos) return false;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) {
      // The order in the file matters: the first certificate becomes the main one and the later
      // ones its companions.
      if (!*first) {
        *first = info->x509;
      } else {
        if (!*rest) *rest = sk_X509_new_null();
        if (*rest) sk_X509_push(*rest, info->x509);
        else X509_free(info->x509);
      }
      // The certificate has moved to the outputs. Clearing the field keeps the final pop_free from
      // freeing it a second time.
      info->x509 = nullptr;
    }
    // The first decoded key wins. dec_pkey is null for a key that is still encrypted, which is
    // therefore passed over.
    if (key && !*key && info->x_pkey && info->x_pkey->dec_pkey) {
      *key = info->x_pkey->dec_pkey;
      // The key stays in the info entry too, unlike the certificate, so the output needs a
      // reference of its own.
      EVP_PKEY_up_ref(*key);
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // A source with a key but no certificate counts as a failure, and all outputs go back to null so
  // that the caller has nothing to free.
  if (!*first) {
    sk_X509_pop_free(*rest, X509_free);
    *rest = nullptr;
    if (key && *key) {
      EVP_PKEY_free(*key);
      *key = nullptr;
    }
    return false;
  }
  return true;
}

// Lists the full paths of the regular files below 1 MiB (1 << 20 bytes), leaving out names that
// start with a dot. An unreadable folder gives an empty list.
std::vector<std::string> store_files(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = folder + "/" + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) names.push_back(path);
  }
  closedir(dir);
  // readdir has no defined order; sorting makes the walk and the choice between several matching
  // files repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The file list is a snapshot taken by store_open. Files added later are not seen until the store
// is opened again, while contents are read afresh on each lookup.
struct Store {
  StoreKind kind;
  std::string folder;
  std::vector<std::string> files;
};

// Holds one verification with all it refers to. The members are references owned by the chain, and
// trust collects the kTrust bits during verification.
struct Chain {
  X509_STORE_CTX* ctx = nullptr;
  X509_STORE* store = nullptr;
  STACK_OF(X509)* untrusted = nullptr;
  X509* leaf = nullptr;
  uint32_t trust = 0;
};

// Takes ownership of all three arguments, on failure as well: when memory runs out they are freed
// here, so the caller must not touch them after the call. key and companions may be null.
Certificate* certificate_wrap(X509* x509, EVP_PKEY* key, STACK_OF(X509)* companions) {
  Certificate* cert = new (std::nothrow) Certificate;
  if (!cert) {
    X509_free(x509);
    EVP_PKEY_free(key);
    sk_X509_pop_free(companions, X509_free);
    return nullptr;
  }
  cert->x509 = x509;
  cert->key = key;
  cert->companions = companions;
  return cert;
}

// Affects stores opened from now on; one that is already open keeps its folder and file list.
void store_set_folder(StoreKind kind, const char* folder) {
  std::lock_guard<std::mutex> g(g_folder_mutex);
  g_folder_set[kind] = folder != nullptr;
  g_folder[kind] = folder ? folder : "";
}

bool store_folder(StoreKind kind, char* buffer, size_t size) {
  std::string f = folder_of(kind);
  // The extra byte is for the terminating zero: "/etc/softphone/certs" has 20 characters and needs
  // a buffer of 21.
  if (!buffer || f.size() + 1 > size) return false;
  memcpy(buffer, f.c_str(), f.size() + 1);
  return true;
}

Store* store_open(StoreKind kind, int* os_error) {
  std::string folder = folder_of(kind);
  // Opened just to learn the reason for a failure, since store_files reports an unreadable folder
  // as an empty one. errno must be read before another call can change it.
  DIR* dir = opendir(folder.c_str());
  // A folder nobody made yet is an empty store, as a fresh system store would be.
  if (!dir && errno != ENOENT) {
    if (os_error) *os_error = errno;
    return nullptr;
  }
  if (dir) closedir(dir);
  Store* store = new (std::nothrow) Store;
  if (!store) {
    if (os_error) *os_error = ENOMEM;
    return nullptr;
  }
  store->kind = kind;
  store->folder = folder;
  store->files = store_files(folder);
  return store;
}

void store_close(Store* store) { delete store; }

// Reads each file once without its key to compare hashes, and loads it in full on a match. A match
// whose key cannot be read or does not fit makes certificate_load return null, and the search goes
// on. The caller releases the result.
Certificate* store_find_sha1(Store* store, const uint8_t* hash, size_t length, const char* key_source) {
  if (!store || !hash || length != 20) return nullptr;
  // A file that also holds the key wins over one with the certificate alone.
  Certificate* keyless = nullptr;
  for (const std::string& file : store->files) {
    X509* first;
    STACK_OF(X509)* rest;
    if (!read_pem(file.c_str(), &first, &rest, nullptr)) continue;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    bool match = X509_digest(first, EVP_sha1(), md, &n) && n == 20 && memcmp(md, hash, 20) == 0;
    X509_free(first);
    sk_X509_pop_free(rest, X509_free);
    if (!match) continue;
    Certificate* cert = certificate_load(file.c_str(), key_source, nullptr);
    if (cert && cert->key) {
      certificate_release(keyless);
      return cert;
    }
    // The first match without a key is kept as the fallback, and later ones are released.
    if (!keyless) keyless = cert;
    else certificate_release(cert);
  }
  return keyless;
}

Certificate* store_next(Store* store, int* cursor) {
  if (!store || !cursor) return nullptr;
  while (*cursor >= 0 && static_cast<size_t>(*cursor) < store->files.size()) {
    // The cursor moves on before the file is loaded, so an unreadable or keyless file is passed
    // once and cannot stall the walk. After a hit on file 2 the cursor is 3, where the next call
    // resumes.
    const std::string& file = store->files[(*cursor)++];
    Certificate* cert = certificate_load(file.c_str(), nullptr, nullptr);
    if (cert && cert->key) return cert;
    certificate_release(cert);
  }
  return nullptr;
}

bool certificate_source_is_pem(const char* text) {
  if (!text || !*text) return false;
  if (looks_like_pem_text(text)) return true;
  struct stat st;
  // A path needs a slash to be recognised. A bare thumbprint has none, so it is not mistaken for a
  // file of that name in the working directory.
  return strchr(text, '/') && stat(text, &st) == 0 && S_ISREG(st.st_mode);
}

// The texts given through error_text are string literals and must not be freed. A certificate
// without any key still loads; a caller that needs one checks certificate_has_key.
Certificate* certificate_load(const char* source, const char* key_source, const char** error_text) {
  const char* dummy;
  // Pointing at a local lets the code below set the text without testing for null each time.
  if (!error_text) error_text = &dummy;
  *error_text = nullptr;
  if (!source || !*source) {
    *error_text = "no certificate source";
    return nullptr;
  }
  X509* first;
  STACK_OF(X509)* rest;
  EVP_PKEY* key;
  if (!read_pem(source, &first, &rest, &key)) {
    *error_text = "no certificate could be read";
    return nullptr;
  }
  // A separate key source replaces the key found beside the certificate. If it cannot be read the
  // load fails instead of falling back to that key.
  if (key_source && *key_source) {
    EVP_PKEY_free(key);
    key = read_key(key_source);
    ERR_clear_error();
    if (!key) {
      X509_free(first);
      sk_X509_pop_free(rest, X509_free);
      *error_text = "the certificate key could not be read";
      return nullptr;
    }
  }
  // Catches a mismatched pair here instead of later, when the key is first used.
  if (key && X509_check_private_key(first, key) != 1) {
    ERR_clear_error();
    X509_free(first);
    sk_X509_pop_free(rest, X509_free);
    EVP_PKEY_free(key);
    *error_text = "the key does not belong to the certificate";
    return nullptr;
  }
  return certificate_wrap(first, key, rest);
}

// Returns its argument so that a caller can take a reference and store it in one expression. Null
// passes through.
Certificate* certificate_addref(Certificate* cert) {
  if (cert) cert->refs.fetch_add(1);
  return cert;
}

void certificate_release(Certificate* cert) {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last
  // reference.
  if (!cert || cert->refs.fetch_sub(1) != 1) return;
  X509_free(cert->x509);
  EVP_PKEY_free(cert->key);
  sk_X509_pop_free(cert->companions, X509_free);
  delete cert;
}

bool is_numeric_address(const char* text) {
  unsigned char bytes[16];
  return text && (inet_pton(AF_INET, text, bytes) == 1 || inet_pton(AF_INET6, text, bytes) == 1);
}

bool certificate_has_key(const Certificate* cert) { return cert && cert->key; }

// Prints the name into a memory BIO and copies it to out, shortened to size - 1 characters when it
// is too long. A shortened name still returns true.
bool certificate_name(const Certificate* cert, bool issuer, char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  if (!cert || !cert->x509) return false;
  X509_NAME* name = issuer ? X509_get_issuer_name(cert->x509) : X509_get_subject_name(cert->x509);
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return false;
  // One line, "CN=a, O=b", multi-valued parts without plus signs.
  unsigned long flags = (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_SN |
                        XN_FLAG_DUMP_UNKNOWN_FIELDS;
  // The separator is a number within a masked field, not a set of separate flags, so the old value
  // has to be cleared first; OR-ing the two would select a third style.
  flags = (flags & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC;
  bool ok = X509_NAME_print_ex(bio, name, 0, flags) >= 0;
  char* text = nullptr;
  long n = BIO_get_mem_data(bio, &text);
  if (ok && n >= 0) {
    // Multi-valued parts are joined by a space instead of " + ".
    size_t j = 0;
    for (long i = 0; i < n && j + 1 < size; ++i) {
      // Turns "CN=a + O=b" into "CN=a O=b": the space before the plus is already copied, and the
      // plus and the space after it are skipped. A plus inside a value is printed as "\+", so it
      // has no space in front and stays.
      if (text[i] == '+' && i > 0 && text[i - 1] == ' ' && i + 1 < n && text[i + 1] == ' ') {
        ++i;
        continue;
      }
      out[j++] = text[i];
    }
    out[j] = 0;
  }
  // Frees the text as well, which the BIO owns, so this has to follow the copy loop.
  BIO_free(bio);
  return ok;
}

bool certificate_validity(const Certificate* cert, int64_t* not_before, int64_t* not_after) {
  if (!cert || !cert->x509) return false;
  struct tm t1, t2;
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert->x509), &t1) != 1) return false;
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->x509), &t2) != 1) return false;
  // The broken-down time is in UTC, hence timegm; mktime would shift the result by the local time
  // zone.
  if (not_before) *not_before = static_cast<int64_t>(timegm(&t1));
  if (not_after) *not_after = static_cast<int64_t>(timegm(&t2));
  return true;
}

int certificate_extension_count(const Certificate* cert) {
  return cert && cert->x509 ? X509_get_ext_count(cert->x509) : 0;
}

// The value pointer leads into the certificate and stays valid while the caller holds a reference
// to it. Each output may be null when it is not wanted.
bool certificate_extension(const Certificate* cert, int index, char* oid, size_t oid_size, const uint8_t** value,
                           size_t* length) {
  if (!cert || !cert->x509 || index < 0 || index >= X509_get_ext_count(cert->x509)) return false;
  X509_EXTENSION* ext = X509_get_ext(cert->x509, index);
  if (oid && oid_size) OBJ_obj2txt(oid, static_cast<int>(oid_size), X509_EXTENSION_get_object(ext), 1);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  if (value) *value = ASN1_STRING_get0_data(data);
  if (length) *length = static_cast<size_t>(ASN1_STRING_length(data));
  return true;
}

int certificate_companion_count(const Certificate* cert) {
  return cert && cert->companions ? sk_X509_num(cert->companions) : 0;
}

bool certificate_companion_name(const Certificate* cert, int index, bool issuer, char* out, size_t size) {
  if (out && size) out[0] = 0;
  if (index < 0 || index >= certificate_companion_count(cert)) return false;
  // A temporary wrapper lets certificate_name work on a companion. It borrows the pointer without
  // taking a reference, so it is cleared again after use and must not be released.
  Certificate view;
  view.x509 = sk_X509_value(cert->companions, index);
  bool ok = certificate_name(&view, issuer, out, size);
  view.x509 = nullptr;
  return ok;
}

bool certificate_sha1(const Certificate* cert, uint8_t out[20]) {
  unsigned int n = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  // The digest goes to a buffer of OpenSSL's maximum size first, so out is left untouched on
  // failure.
  if (!cert || !cert->x509 || !X509_digest(cert->x509, EVP_sha1(), md, &n) || n != 20) return false;
  memcpy(out, md, 20);
  return true;
}

// Decodes the wanted names, then compares them with the issuer of the certificate and of each
// companion. With a leaf issued by A and a companion A issued by B, a list holding just B matches
// through the companion. An empty list matches nothing.
bool certificate_client_for_issuers(const Certificate* cert, const uint8_t* const* names, const size_t* lengths,
                                    int count) {
  if (!cert || !cert->x509) return false;
  if (X509_check_purpose(cert->x509, X509_PURPOSE_SSL_CLIENT, 0) != 1) return false;
  std::vector<X509_NAME*> wanted;
  for (int i = 0; i < count; ++i) {
    // d2i_X509_NAME advances the pointer it is given, so it works on a local copy. A name that
    // cannot be decoded is left out and the others still count.
    const unsigned char* p = names[i];
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(lengths[i]));
    if (name) wanted.push_back(name);
  }
  auto issued_by_wanted = [&](X509* x) {
    for (X509_NAME* n : wanted)
      if (X509_NAME_cmp(X509_get_issuer_name(x), n) == 0) return true;
    return false;
  };
  bool found = issued_by_wanted(cert->x509);
  for (int i = 0; !found && i < certificate_companion_count(cert); ++i)
    found = issued_by_wanted(sk_X509_value(cert->companions, i));
  for (X509_NAME* n : wanted) X509_NAME_free(n);
  ERR_clear_error();
  return found;
}

namespace {

// One row of the table below. A row may set several bits: a bad CRL signature sets 0x08 and 0x40,
// together 0x48.
struct ErrorBit {
  int error;
  uint32_t bits;
};
// The library's verification errors onto trust-status bits.
static const ErrorBit kErrorBits[] = {
    {X509_V_ERR_CERT_NOT_YET_VALID, kTrustIsNotTimeValid},
    {X509_V_ERR_CERT_HAS_EXPIRED, kTrustIsNotTimeValid},
    {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, kTrustIsNotTimeValid},
    {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, kTrustIsNotTimeValid},
    {X509_V_ERR_CERT_REVOKED, kTrustIsRevoked},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, kTrustIsNotSignatureValid},
    {X509_V_ERR_CRL_SIGNATURE_FAILURE, kTrustIsNotSignatureValid | kTrustRevocationStatusUnknown},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, kTrustIsNotSignatureValid},
    {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, kTrustIsNotSignatureValid},
    {X509_V_ERR_EE_KEY_TOO_SMALL, kTrustIsNotSignatureValid},
    {X509_V_ERR_CA_KEY_TOO_SMALL, kTrustIsNotSignatureValid},
    {X509_V_ERR_CA_MD_TOO_WEAK, kTrustIsNotSignatureValid},
    {X509_V_ERR_INVALID_PURPOSE, kTrustIsNotValidForUsage},
    {X509_V_ERR_CERT_REJECTED, kTrustIsNotValidForUsage},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kTrustIsUntrustedRoot},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kTrustIsUntrustedRoot},
    {X509_V_ERR_CERT_UNTRUSTED, kTrustIsUntrustedRoot},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kTrustIsPartialChain},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, kTrustIsPartialChain},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, kTrustIsPartialChain},
    {X509_V_ERR_CERT_CHAIN_TOO_LONG, kTrustIsPartialChain},
    {X509_V_ERR_UNABLE_TO_GET_CRL, kTrustRevocationStatusUnknown | kTrustIsOfflineRevocation},
    {X509_V_ERR_CRL_NOT_YET_VALID, kTrustRevocationStatusUnknown},
    {X509_V_ERR_CRL_HAS_EXPIRED, kTrustRevocationStatusUnknown},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, kTrustRevocationStatusUnknown},
    {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, kTrustRevocationStatusUnknown},
    {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, kTrustRevocationStatusUnknown},
    {X509_V_ERR_DIFFERENT_CRL_SCOPE, kTrustRevocationStatusUnknown},
    {X509_V_ERR_INVALID_CA, kTrustInvalidBasicConstraints},
    {X509_V_ERR_PATH_LENGTH_EXCEEDED, kTrustInvalidBasicConstraints},
    {X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED, kTrustInvalidBasicConstraints},
    {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, kTrustIsNotValidForUsage},
    {X509_V_ERR_INVALID_EXTENSION, kTrustInvalidExtension},
    {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, kTrustInvalidExtension},
    {X509_V_ERR_INVALID_POLICY_EXTENSION, kTrustInvalidPolicyConstraints},
    {X509_V_ERR_NO_EXPLICIT_POLICY, kTrustNoIssuanceChainPolicy},
    {X509_V_ERR_PERMITTED_VIOLATION, kTrustHasNotPermittedNameConstraint},
    {X509_V_ERR_EXCLUDED_VIOLATION, kTrustHasExcludedNameConstraint},
    {X509_V_ERR_SUBTREE_MINMAX, kTrustHasNotSupportedNameConstraint},
    {X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, kTrustHasNotSupportedNameConstraint},
    {X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, kTrustHasNotSupportedNameConstraint},
    {X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, kTrustInvalidNameConstraints},
};

// An error missing from the table still yields a bit, so it can never look like a good chain.
uint32_t bits_for(int error) {
  for (const ErrorBit& row : kErrorBits)
    if (row.error == error) return row.bits;
  return kTrustIsPartialChain;  // anything else: the chain cannot be completed
}

// The slot in which a verification context carries its Chain. chain_build reserves it once per
// process, before any context uses it.
int g_chain_ex_index = -1;
std::once_flag g_chain_index_once;

// Keeps going after each error so that every problem of the chain is collected.
int collect_errors(int ok, X509_STORE_CTX* ctx) {
  if (!ok) {
    // The callback has no argument for user data, so the Chain comes from the slot that
    // chain_build filled.
    Chain* chain = static_cast<Chain*>(X509_STORE_CTX_get_ex_data(ctx, g_chain_ex_index));
    if (chain) chain->trust |= bits_for(X509_STORE_CTX_get_error(ctx));
  }
  return 1;
}

// Adds the certificates of a file or folder to the store. Unreadable files in a folder are skipped
// and the folder still counts as added, whereas a single file has to load.
bool add_trusted(X509_STORE* store, const char* source) {
  struct stat st;
  if (stat(source, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    // A folder of PEM files: each file's certificates are trusted.
    for (const std::string& file : store_files(source)) {
      X509* first;
      STACK_OF(X509)* rest;
      if (!read_pem(file.c_str(), &first, &rest, nullptr)) continue;
      // The store takes its own reference, so the certificates read here are freed below as usual.
      X509_STORE_add_cert(store, first);
      for (int i = 0; i < sk_X509_num(rest); ++i) X509_STORE_add_cert(store, sk_X509_value(rest, i));
      X509_free(first);
      sk_X509_pop_free(rest, X509_free);
    }
    ERR_clear_error();
    return true;
  }
  bool ok = X509_STORE_load_file(store, source) == 1;
  ERR_clear_error();
  return ok;
}

// Adds each list in the file and succeeds when at least one was added. The loop ends at the first
// read that gives none; reaching the end of the file also queues an error, which is cleared below.
bool add_crl(X509_STORE* store, const char* source) {
  BIO* bio = BIO_new_file(source, "r");
  if (!bio) return false;
  int added = 0;
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, no_passphrase, nullptr)) {
    if (X509_STORE_add_crl(store, crl) == 1) ++added;
    X509_CRL_free(crl);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added > 0;
}

}  // namespace

namespace {

// Trust stores are costly to fill (the system's authorities are parsed each time), so
// one is kept per set of files and made again when a file changes.
struct CachedStore {
  // The two paths joined by a line break, so that a CA file alone and a CRL file alone give
  // different keys.
  std::string key;
  int64_t ca_stamp;
  int64_t crl_stamp;
  // The cache owns one reference; each chain that uses the store holds another.
  X509_STORE* store;
};
std::mutex g_store_mutex;
std::vector<CachedStore> g_stores;
constexpr size_t kMaxCachedStores = 8;

// Returns 0 for a missing or unnamed file, so an option that is not given compares equal from call
// to call.
int64_t file_stamp(const char* file) {
  struct stat st;
  if (!file || !*file || stat(file, &st) != 0) return 0;
  // Nanoseconds of the change time; a rewrite within one tick still changes the size.
  return (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) ^ (static_cast<int64_t>(st.st_size) << 1);
}

void free_cached_stores() {
  std::lock_guard<std::mutex> g(g_store_mutex);
  for (CachedStore& c : g_stores) X509_STORE_free(c.store);
  g_stores.clear();
}
std::once_flag g_cache_exit_once;

// A new reference on the store for these options, or null with the failure.
X509_STORE* trust_store(const ChainOptions& options, uint32_t* failure) {
  std::string key = std::string(options.trusted_ca ? options.trusted_ca : "") + '\n' + (options.crl ? options.crl : "");
  // Taken before the files are read: if one changes during loading, the stored stamp is already
  // out of date and the next call builds the store again.
  int64_t ca_stamp = file_stamp(options.trusted_ca), crl_stamp = file_stamp(options.crl);
  // Held while the store is filled, so threads asking for the same files wait and then share the
  // result instead of each parsing the authorities.
  std::lock_guard<std::mutex> g(g_store_mutex);
  for (auto it = g_stores.begin(); it != g_stores.end(); ++it) {
    if (it->key != key) continue;
    if (it->ca_stamp == ca_stamp && it->crl_stamp == crl_stamp) {
      X509_STORE_up_ref(it->store);
      return it->store;
    }
    // Drops the cache's reference alone. Chains still using the old store keep it alive until they
    // are freed. The erase invalidates the iterator, so the loop has to end here.
    X509_STORE_free(it->store);
    g_stores.erase(it);
    break;
  }
  X509_STORE* store = X509_STORE_new();
  // Registered after the library's own exit handler, so it runs before the library
  // is torn down.
  std::call_once(g_cache_exit_once, [] { atexit(free_cached_stores); });
  if (!store) {
    *failure = 0x8007000E;  // out of memory
    return nullptr;
  }
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
  *failure = 0;
  if (options.trusted_ca && *options.trusted_ca && !add_trusted(store, options.trusted_ca))
    *failure = 0x80092004;  // the authorities cannot be read
  if (!*failure && options.crl && *options.crl) {
    // The check is switched on once a list is present; without any list OpenSSL would report a
    // missing CRL for each chain.
    if (add_crl(store, options.crl)) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    else *failure = 0x80092004;
  }
  // A failed store is not cached, so the next call tries the files again.
  if (*failure) {
    X509_STORE_free(store);
    return nullptr;
  }
  // Makes room by dropping the entry that was added first, however recently it was used.
  if (g_stores.size() >= kMaxCachedStores) {
    X509_STORE_free(g_stores.front().store);
    g_stores.erase(g_stores.begin());
  }
  // One reference goes to the cache and the original one to the caller.
  X509_STORE_up_ref(store);
  g_stores.push_back(CachedStore{key, ca_stamp, crl_stamp, store});
  return store;
}

}  // namespace

// Returns 0 whenever verification could run, even for a bad chain; the verdict is in the trust
// bits. On failure *out is null and *trust_status is not written.
uint32_t chain_build(const Certificate* cert, const ChainOptions& options, Chain** out, uint32_t* trust_status) {
  *out = nullptr;
  if (!cert || !cert->x509) return 0x80070057u;
  std::call_once(g_chain_index_once,
                 [] { g_chain_ex_index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  Chain* chain = new (std::nothrow) Chain;
  if (!chain) return 0x8007000E;  // out of memory
  chain->ctx = X509_STORE_CTX_new();
  if (!chain->ctx) {
    // chain_free accepts a partly filled chain because the OpenSSL free functions ignore null, so
    // each early exit can use it.
    chain_free(chain);
    return 0x8007000E;
  }
  uint32_t failure = 0;
  chain->store = trust_store(options, &failure);
  if (!chain->store) {
    chain_free(chain);
    return failure;
  }
  // The context keeps plain pointers to the leaf and the companions. The chain's own references
  // let the caller release the certificate while the chain is still in use.
  X509_up_ref(cert->x509);
  chain->leaf = cert->x509;
  if (cert->companions) chain->untrusted = X509_chain_up_ref(cert->companions);
  if (X509_STORE_CTX_init(chain->ctx, chain->store, chain->leaf, chain->untrusted) != 1) {
    chain_free(chain);
    return 0x80092004;
  }
  // These settings must come after X509_STORE_CTX_init, which resets the context, and before
  // X509_verify_cert, which uses them.
  X509_STORE_CTX_set_purpose(chain->ctx, options.server_usage ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
  X509_STORE_CTX_set_verify_cb(chain->ctx, collect_errors);
  X509_STORE_CTX_set_ex_data(chain->ctx, g_chain_ex_index, chain);
  int verified = X509_verify_cert(chain->ctx);
  // Covers a failure that did not pass through the callback. Without it such a chain would be
  // reported with no trust bits, as if it were good.
  if (verified != 1 && chain->trust == 0) chain->trust = bits_for(X509_STORE_CTX_get_error(chain->ctx));
  ERR_clear_error();
  *trust_status = chain->trust;
  *out = chain;
  return 0;
}

// The return value tells whether the arguments were usable; the outcome of the check is in
// *policy_error.
uint32_t chain_check_policy(const Chain* chain, const char* target_name, uint32_t* policy_error) {
  if (!chain || !policy_error) return 0x80070057u;
  struct Rule {
    uint32_t bits;
    uint32_t error;
  };
  // The first problem found decides, in the order the system's policy check reports.
  static const Rule kRules[] = {
      {kTrustIsNotSignatureValid, kPolicyBadSignature},
      {kTrustIsRevoked, kPolicyRevoked},
      {kTrustIsPartialChain, kPolicyChaining},
      {kTrustIsUntrustedRoot, kPolicyUntrustedRoot},
      {kTrustIsNotTimeValid, kPolicyExpired},
      {kTrustIsNotValidForUsage, kPolicyWrongUsage},
      {kTrustInvalidBasicConstraints, kPolicyBasicConstraints},
      {kTrustInvalidExtension | kTrustInvalidPolicyConstraints | kTrustInvalidNameConstraints |
           kTrustHasNotSupportedNameConstraint | kTrustHasNotDefinedNameConstraint |
           kTrustHasNotPermittedNameConstraint | kTrustHasExcludedNameConstraint | kTrustNoIssuanceChainPolicy |
           kTrustIsCyclic | kTrustIsNotTimeNested,
       kPolicyChaining},
      {kTrustRevocationStatusUnknown | kTrustIsOfflineRevocation, kPolicyNoRevocationCheck},
  };
  *policy_error = kPolicyOk;
  // The order of the table sets the priority: a chain that is both expired (0x01) and from an
  // untrusted root (0x20) has trust 0x21 and reports kPolicyUntrustedRoot, whose row comes first.
  for (const Rule& rule : kRules) {
    if (chain->trust & rule.bits) {
      *policy_error = rule.error;
      break;
    }
  }
  // A missing revocation answer does not end the check: a wrong name replaces it, since callers
  // may choose to tolerate the former. Any other error stands and the name is not looked at.
  if ((*policy_error == kPolicyOk || *policy_error == kPolicyNoRevocationCheck) && target_name && *target_name) {
    // X509_check_host does not look at IP entries, so an address needs its own call. For host
    // names "*.example.com" can match, but a partial wildcard such as "w*.example.com" cannot.
    bool numeric = is_numeric_address(target_name);
    int match = numeric ? X509_check_ip_asc(chain->leaf, target_name, 0)
                        : X509_check_host(chain->leaf, target_name, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    if (match != 1) *policy_error = kPolicyNameMismatch;
    ERR_clear_error();
  }
  return 0;
}

void chain_free(Chain* chain) {
  if (!chain) return;
  // The context goes first because it points at the store, the companions and the leaf freed after
  // it.
  X509_STORE_CTX_free(chain->ctx);
  X509_STORE_free(chain->store);
  sk_X509_pop_free(chain->untrusted, X509_free);
  X509_free(chain->leaf);
  delete chain;
}

}  // namespace tls
}  // namespace plat
