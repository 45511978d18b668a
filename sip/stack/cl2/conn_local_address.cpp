/*
 * Finds local and remote host addresses as text and brings address texts into one form. The
 * literal tests look at the shape of the text without parsing it fully, and the lookup and
 * bracketing functions build on them. Failure shows as an unchanged or empty result, since these
 * functions return no error code.
 */
#include "conn_local_address.h"

#include <string.h>

#include "common2/src/conn/options/ConnOptions.h"
#include "util/ksip_trace.h"
#include "platform/net/plat_ifaddr.h"
#include "platform/net/plat_resolver.h"

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits counted from p, at most max + 1.
static int run_of(const char* p, bool (*in)(char), int max) {
  // Counting one past max lets callers tell a run that is too long from one that just fits: with
  // max 3, "1234" gives 4 and is refused.
  int n = 0;
  while (n <= max && in(p[n])) ++n;
  return n;
}

extern "C" {

void conn_get_local_address(char* buffer, int family) {
  if (!buffer || (family != 4 && family != 6)) return;
  char text[CONN_ADDRESS_TEXT_SIZE];
  // The lookup fills a local text first, so that a failure leaves the caller's buffer as it was.
  int r = plat::local_address_text(family == 4 ? plat::kAddrFamilyV4 : plat::kAddrFamilyV6, text, sizeof text);
  if (r < 0) {
    ksip_trace3("getaddrinfo failed, no local IPV%d addresses found\n", family);
    return;
  }
  if (r > 0) {
    ksip_trace3("no local IPV%d addresses retrieved\n", family);
    return;
  }
  memcpy(buffer, text, strlen(text) + 1);
}

int conn_is_link_local(const char* text) {
  if (!text) return 0;
  if (*text == '[') ++text;
  return strncmp(text, "fe80::", 6) == 0 || strncmp(text, "FE80::", 6) == 0;
}

int conn_is_loopback(const char* text) {
  return text && (strcmp(text, "127.0.0.1") == 0 || strcmp(text, "::1") == 0 || strcmp(text, "[::1]") == 0);
}

int conn_is_ipv4_literal(const char* text) {
  if (!text) return 0;
  const char* p = text;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (*p != '.') return 0;
      ++p;
    }
    int n = run_of(p, is_digit, 3);
    if (n < 1 || n > 3) return 0;
    p += n;
  }
  // The optional port means that a literal with a port still counts as IPv4.
  if (*p == '\0') return 1;
  if (*p != ':') return 0;
  ++p;
  int n = run_of(p, is_digit, 5);
  return n >= 1 && n <= 5 && p[n] == '\0';
}

int conn_is_ipv6_literal(const char* text) {
  if (!text) return 0;
  // An opening bracket is enough; what follows it is not examined.
  if (text[0] == '[') return 1;
  if (text[0] == ':' && text[1] == ':') return is_hex(text[2]);
  int n = run_of(text, is_hex, 4);
  if (n < 1 || n > 4 || text[n] != ':') return 0;
  const char* p = text + n + 1;
  // Two groups and a second colon, or a double colon, are needed. This keeps out a name with a
  // port that happens to be hex: "abc:5060" has no colon after the second group.
  if (*p == ':') return 1;
  int m = run_of(p, is_hex, 4);
  return m >= 1 && m <= 4 && p[m] == ':';
}

void conn_resolve_fqdn(const char* host, int flags, char* buffer, int length) {
  if (!buffer || length <= 0) return;
  buffer[0] = '\0';
  if (flags == 0) flags = 2;
  // An empty name would be the local host through the system's own lookup, which on
  // Debian answers 127.0.1.1; callers want the interfaces for that.
  if (!host || !*host) {
    ksip_trace3("no IP addresses retrieved for %s\n", host ? host : "");
    return;
  }
  plat::AddrAnswers answers;
  if (plat::lookup_all_v6(host, false, &answers) != 0) {
    ksip_trace3("getaddrinfo failed, ResolveFqdn failed\n");
    return;
  }
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char taken[CONN_ADDRESS_TEXT_SIZE] = "";
  int taken_family = 0;  // 4 or 6 once something is taken
  // With IPv6 off, plain IPv6 answers are skipped, but IPv4-mapped ones still count as IPv4.
  bool v6 = conn_ipv6_enabled() != 0;
  for (int i = 0; i < answers.count; ++i) {
    const plat::AddrAnswer& a = answers.answer[i];
    char text[CONN_ADDRESS_TEXT_SIZE];
    bool is_v4 = a.family == plat::kAddrFamilyV4 ||
                 (a.family == plat::kAddrFamilyV6 && memcmp(a.bytes, kMapped, sizeof kMapped) == 0);
    if (is_v4) {
      // The first IPv4 answer is kept over later ones; it replaces an IPv6 one if bit 1 is set.
      // With flags 2 and the answers IPv6, IPv4, IPv6, the second is taken and stays, as the third
      // would need bit 0.
      if (taken_family != 0 && !(taken_family == 6 && (flags & 2))) continue;
      // A mapped address holds its IPv4 part in the last 4 of its 16 bytes.
      const uint8_t* b = a.family == plat::kAddrFamilyV4 ? a.bytes : a.bytes + 12;
      if (!plat::v4_to_text(b, text, sizeof text)) {
        ksip_trace3("inet_ntoa failed, IPV4 address skipped\n");
        continue;
      }
      memcpy(taken, text, strlen(text) + 1);
      taken_family = 4;
    } else if (a.family == plat::kAddrFamilyV6 && v6) {
      if (!plat::v6_to_text(a.bytes, text, sizeof text)) {
        ksip_trace3("inet_ntop failed, IPV6 address skipped\n");
        continue;
      }
      // Among IPv6 answers the first is kept, except that a link-local one gives way to one that
      // is not.
      bool take = taken_family == 0 || (taken_family == 4 && (flags & 1)) ||
                  (taken_family == 6 && conn_is_link_local(taken) && !conn_is_link_local(text));
      if (!take) continue;
      memcpy(taken, text, strlen(text) + 1);
      taken_family = 6;
    }
  }
  if (taken_family == 0) {
    ksip_trace3("no IP addresses retrieved for %s\n", host);
    return;
  }
  CKSString result(taken);
  if (taken_family == 6 && taken[0] != '[') result = CKSString("[") + result + "]";
  // The brackets and the terminator count too: a 20-character IPv6 text needs 23 bytes. If it does
  // not fit, the buffer stays empty rather than holding a cut address.
  if (result.GetLength() + 1 > length) {
    ksip_trace3("buffer too small, no IP addresses retrieved for %s\n", host);
    return;
  }
  memcpy(buffer, result.GetString(), static_cast<size_t>(result.GetLength()) + 1);
}

}  // extern "C"

void conn_get_local_ipv4_address(CKSString& text) {
  // The zeroed buffer matters: the lookup leaves it untouched on failure, and the text then
  // becomes empty.
  char buffer[CONN_ADDRESS_TEXT_SIZE] = {0};
  conn_get_local_address(buffer, 4);
  text = buffer;
}

void conn_get_local_ipv6_address(CKSString& text) {
  char buffer[CONN_ADDRESS_TEXT_SIZE] = {0};
  if (conn_ipv6_enabled()) {
    conn_get_local_address(buffer, 6);
    if (buffer[0] && buffer[0] != '[') {
      CKSString bracketed = CKSString("[") + buffer;
      // The zone is cut together with everything after it: "fe80::1%eth0" becomes "[fe80::1]".
      int zone = bracketed.Find('%');
      if (zone >= 0)
        bracketed = bracketed.Left(zone) + "]";
      else
        bracketed += "]";
      text = bracketed;
      return;
    }
  }
  text = buffer;
}

void conn_bracket_ipv6_address(CKSString& text) {
  if (conn_is_ipv4_literal(text) || text.GetLength() >= CONN_ADDRESS_TEXT_SIZE) return;
  // A host name is no address: brackets would make it unusable.
  if (!conn_is_ipv6_literal(text)) return;
  CKSString work(text);
  if (work.GetAt(0) != '[') {
    // Two brackets and the terminator must still fit into 50 bytes, so 47 characters is the
    // longest bare text accepted.
    if (work.GetLength() >= CONN_ADDRESS_TEXT_SIZE - 2) return;
    work = CKSString("[") + work + "]";
  }
  int close = work.ReverseFind(']');
  if (close >= 0) {
    // The port goes first, then the zone: "[fe80::1%eth0]:5060" is cut to "[fe80::1%eth0]" and
    // then to "[fe80::1]".
    if (close + 1 < work.GetLength()) work = work.Left(close + 1);  // a port after the bracket
    for (int i = close - 1; i >= 0; --i)
      if (work.GetAt(i) == '%') {
        work = work.Left(i) + "]";
        break;
      }
  }
  int dot = work.Find('.');
  if (dot >= 0) {  // IPv4-mapped: only the dotted part stays
    // Widens from the first dot over digits to the left, and over digits and dots to the right,
    // which drops the brackets and the prefix.
    int start = dot;
    while (start > 0 && is_digit(work.GetAt(start - 1))) --start;
    int end = dot;
    while (end < work.GetLength() && (is_digit(work.GetAt(end)) || work.GetAt(end) == '.')) ++end;
    work = work.Mid(start, end - start);
  }
  if (work != text) text = work;
}
