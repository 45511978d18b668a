// Seeded random XKVLists for the round-trip, size-bound and mutation tests.
#pragma once
#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "tmalloc.h"
#include "xkvlist.h"

namespace xkv_test {

// Characters chosen to stress quoting and token rules.
inline std::string random_text(std::mt19937& rng, int max_length) {
  static const char kAlphabet[] = "ab Z09\"\\'(),=@[]L.x-_\t";
  std::uniform_int_distribution<int> length(0, max_length);
  std::uniform_int_distribution<int> pick(0, 3);
  // Zero is left out, so a text has no inner NUL and c_str() and size() agree when random_list
  // stores them.
  std::uniform_int_distribution<int> any(1, 255);
  // The bounds are inclusive and sizeof counts the closing NUL, so the last real character is at
  // sizeof - 2.
  std::uniform_int_distribution<int> from_alphabet(0, sizeof kAlphabet - 2);
  std::string s;
  int n = length(rng);
  for (int i = 0; i < n; ++i)
    s += pick(rng) == 0 ? static_cast<char>(any(rng)) : kAlphabet[from_alphabet(rng)];
  return s;
}

// A random list. first_form_only keeps to what the first packed form can hold.
inline XKVList* random_list(std::mt19937& rng, int depth, bool first_form_only) {
  XKVList* list = xkvlist_new();
  std::uniform_int_distribution<int> count(0, 6);
  // The bounds are type codes used as plain numbers; with first_form_only a drawn 4 is swapped for
  // XKV_UNICODE below, so that type is still reached.
  std::uniform_int_distribution<int> type(0, first_form_only ? 4 : 7);
  std::uniform_int_distribution<int> coin(0, 3);
  std::uniform_int_distribution<int> small(-300, 300);
  std::uniform_int_distribution<int> i32(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> unit(1, 0xFFFF);
  int n = count(rng);
  for (int i = 0; i < n; ++i) {
    std::string key = random_text(rng, 8);
    bool int_key = !first_form_only && coin(rng) == 0;
    int ikey = coin(rng) ? small(rng) : i32(rng);
    int tag = !first_form_only && coin(rng) == 0 ? byte(rng) : 0;
    int t = type(rng);
    if (first_form_only && t == 4) t = XKV_UNICODE;  // the first form has no empty values
    // Out of depth, a list becomes an integer, which ends the recursion: depth 3 allows at most
    // three levels of lists below the top one.
    if (t == XKV_LIST && depth <= 0) t = XKV_INT;
    XKVPair* p = int_key ? xkvpair_new_ikey(ikey, t) : xkvpair_new(key.c_str(), t);
    // The tag goes into bits 8 to 15, above the type code: tag 200 adds 0xC800.
    p->type |= static_cast<unsigned int>(tag) << 8;
    switch (t) {
      case XKV_STRING: {
        std::string v = random_text(rng, 12);
        p->value.text = tstrdup(v.c_str());
        p->length = static_cast<int>(v.size());
        break;
      }
      case XKV_INT:
        p->value.i32 = coin(rng) ? small(rng) : i32(rng);
        p->length = 4;
        break;
      case XKV_BINARY: {
        std::uniform_int_distribution<int> len(0, 10);
        int m = len(rng);
        // An empty value keeps a null pointer with length 0 instead of calling malloc(0), whose
        // result varies between platforms.
        unsigned char* b = m ? static_cast<unsigned char*>(malloc(static_cast<size_t>(m))) : nullptr;
        for (int j = 0; j < m; ++j) b[j] = static_cast<unsigned char>(byte(rng));
        p->value.bytes = b;
        p->length = m;
        break;
      }
      case XKV_LIST:
        p->value.list = random_list(rng, depth - 1, first_form_only);
        break;
      case XKV_EMPTY:
        break;
      case XKV_UNICODE: {
        std::uniform_int_distribution<int> len(0, 6);
        int m = len(rng);
        char16_t* u = static_cast<char16_t*>(malloc((static_cast<size_t>(m) + 1) * sizeof(char16_t)));
        // About three units in four are odd values up to 255, the rest span the full range. None
        // can be zero, so the terminator below is the only one and m is the true length.
        for (int j = 0; j < m; ++j) u[j] = static_cast<char16_t>(coin(rng) ? byte(rng) | 1 : unit(rng));
        u[m] = 0;
        p->value.unicode = u;
        p->length = m;
        break;
      }
      case XKV_INT64:
        // Both halves pass through uint32_t first; a negative low half would otherwise be
        // sign-extended and set all the upper 32 bits.
        p->value.i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(i32(rng))) << 32) |
                                            static_cast<uint32_t>(i32(rng)));
        p->length = 8;
        break;
      default: {
        std::uniform_real_distribution<double> d(-1e6, 1e6);
        // Edge values for number formatting: negative zero, subnormals, a huge exponent and 0.1,
        // which has no exact binary form.
        static const double kSpecial[] = {0.0, -0.0, 5.0, 1e300, -1.234567890123456e-308, 4.9e-324, 0.1};
        std::uniform_int_distribution<int> sp(0, 6);
        p->value.d = coin(rng) ? d(rng) : kSpecial[sp(rng)];
        p->length = 8;
        break;
      }
    }
    xkvlist_append_pair(list, p);
  }
  return list;
}

}  // namespace xkv_test
