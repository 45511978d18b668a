/*
 * Maps SIP header names to small ids and ids back to names. An id indexes a fixed table of
 * descriptions directly; a name goes through a hash table filled from that table and from the
 * one-letter forms, so that "v" and "Via" give the same id. The hash table is built during
 * start-up, on the first call of lookup(), and is only read after that. Id 0 answers for unknown
 * names, and its row for ids out of range, so a description is never null.
 */
#include "ksip_header.h"

#include <string.h>

#include "ksip_text.h"

// Row n must hold id n, since rows are picked by index, and name_length must equal the length of
// the text, since hashing and comparing rely on it.
static const TKSIPHeaderDesc kHeaders[KSIP_HDR_COUNT] = {
    {0, "Unknown-Header", 14, 0},
    {1, "Via", 3, 0},
    {2, "Call-ID", 7, 0},
    {3, "Content-Length", 14, 0},
    {4, "Content-Type", 12, 0},
    {5, "Contact", 7, 0},
    {6, "To", 2, 0},
    {7, "From", 4, 0},
    {8, "Accept", 6, 0},
    {9, "Accept-Encoding", 15, 0},
    {10, "Accept-Language", 15, 0},
    {11, "Alert-Info", 10, 0},
    {12, "Allow", 5, 0},
    {13, "Authentication-Info", 19, 0},
    {14, "Authorization", 13, 0},
    {15, "Call-Info", 9, 0},
    {16, "Content-Disposition", 19, 0},
    {17, "Content-Encoding", 16, 0},
    {18, "Content-Language", 16, 0},
    {19, "CSeq", 4, 0},
    {20, "Date", 4, 0},
    {21, "Error-Info", 10, 0},
    {22, "Expires", 7, 0},
    {23, "In-Reply-To", 11, 0},
    {24, "Max-Forwards", 12, 0},
    {25, "MIME-Version", 12, 0},
    {26, "Min-Expires", 11, 0},
    {27, "Organization", 12, 0},
    {28, "Priority", 8, 0},
    {29, "Proxy-Authenticate", 18, 0},
    {30, "Proxy-Authorization", 19, 0},
    {31, "proxy-require", 13, 0},
    {32, "Record-Route", 12, 0},
    {33, "Reply-To", 8, 0},
    {34, "Require", 7, 0},
    {35, "Retry-After", 11, 0},
    {36, "Route", 5, 0},
    {37, "Server", 6, 0},
    {38, "Subject", 7, 0},
    {39, "Supported", 9, 0},
    {40, "Timestamp", 9, 0},
    {41, "Unsupported", 11, 0},
    {42, "User-Agent", 10, 0},
    {43, "Warning", 7, 0},
    {44, "WWW-Authenticate", 16, 0},
    {45, "Refer-To", 8, 0},
    {46, "Referred-By", 11, 0},
    {47, "Allow-Events", 12, 0},
    {48, "Subscription-State", 18, 0},
    {49, "Session-Expires", 15, 'x'},
    {50, "Min-SE", 6, 0},
    {51, "RAck", 4, 0},
    {52, "RSeq", 4, 0},
    {53, "Replaces", 8, 0},
    {54, "Content-ID", 10, 0},
};

namespace {

struct CompactForm {
  char letter;
  int32_t id;
};

// "Content-ID" is deliberately not looked up: a received one is an extension header.
static const CompactForm kCompact[] = {
    {'v', 1},  {'i', 2},  {'l', 3},  {'c', 4},  {'m', 5},  {'t', 6},  {'f', 7},
    {'e', 17}, {'s', 38}, {'r', 45}, {'b', 46}, {'u', 47}, {'x', 49},
};

// Length of the longest names looked up, such as "Content-Disposition"; ksip_header_id rejects a
// longer one before it reaches the table.
#define KSIP_HDR_MAX_NAME 19
// The 53 names and 13 letters take 66 slots; a search for an unknown name ends only because empty
// slots remain.
#define KSIP_HDR_BUCKETS 128

// Open-addressed table over (length, folded first and last character), built once.
struct Lookup {
  struct Slot {
    const char* name;
    int32_t length;
    int32_t id;
  };
  Slot slots[KSIP_HDR_BUCKETS];

  // Needs a length of at least 1. "To" in either case starts at (2 * 31 + 116 * 7 + 111 * 3) % 128
  // = 55.
  static unsigned Hash(const char* name, int length) {
    unsigned first = ksip_tolower(static_cast<unsigned char>(name[0]));
    unsigned last = ksip_tolower(static_cast<unsigned char>(name[length - 1]));
    return (static_cast<unsigned>(length) * 31u + first * 7u + last * 3u) % KSIP_HDR_BUCKETS;
  }

  void Put(const char* name, int length, int id) {
    unsigned h = Hash(name, length);
    while (slots[h].name) h = (h + 1) % KSIP_HDR_BUCKETS;
    slots[h] = {name, length, id};
  }

  Lookup() {
    memset(slots, 0, sizeof(slots));
    for (int id = 1; id <= KSIP_HDR_REPLACES; ++id) Put(kHeaders[id].name, kHeaders[id].name_length, id);
    // c must stay a reference: the slot keeps the address of the letter inside the static
    // kCompact.
    for (const CompactForm& c : kCompact) Put(&c.letter, 1, c.id);
  }

  int Find(const char* name, int length) const {
    unsigned h = Hash(name, length);
    while (slots[h].name) {
      const Slot& s = slots[h];
      // For a one-letter form the rest has length 0 and counts as equal, so the letter alone
      // decides.
      if (s.length == length && ksip_tolower(static_cast<unsigned char>(s.name[0])) ==
                                    ksip_tolower(static_cast<unsigned char>(name[0])) &&
          ksip_strnicmp(s.name + 1, name + 1, length - 1) == 0)
        return s.id;
      h = (h + 1) % KSIP_HDR_BUCKETS;
    }
    return 0;
  }
};

const Lookup& lookup() {
  static const Lookup table;
  return table;
}

const Lookup& g_built = lookup();

}  // namespace

extern "C" {

int ksip_header_id(const char* name, int length) {
  if (!name || length < 1 || length > KSIP_HDR_MAX_NAME) return 0;
  return lookup().Find(name, length);
}

const TKSIPHeaderDesc* ksip_header_desc(int id) {
  if (id < 0 || id >= KSIP_HDR_COUNT) id = 0;
  return &kHeaders[id];
}

const char* ksip_header_name(int id) { return ksip_header_desc(id)->name; }

}  // extern "C"
