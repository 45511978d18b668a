// The scanning that the printf-style engines share: flags, width and precision of one
// conversion (tbuf_vformat, CKSString's formatting, the log format engine) and its
// length prefix (tbuf_vformat and the log engine; CKSString keeps its own length scan,
// which is faster there). What a length means and how a conversion is written stay
// with each engine. Inline, for the engines' inner loops; no state.
#pragma once

// The flag characters of a conversion, as given (each engine applies the cancellation
// rules where it needs them). Plain data, so that the engines' records stay trivial:
// start from zero ({}).
struct CmnFormatFlags {
  bool left;   // '-'
  bool plus;   // '+'
  bool blank;  // ' '
  bool alt;    // '#'
  bool zero;   // '0'
};

// The length prefixes an engine may know; each engine passes the set it accepts and
// gives the one found its own meaning.
enum CmnFormatLength : unsigned {
  CMN_LEN_NONE = 0,
  CMN_LEN_H = 1u << 0,      // h
  CMN_LEN_HH = 1u << 1,     // hh
  CMN_LEN_L = 1u << 2,      // l
  CMN_LEN_LL = 1u << 3,     // ll
  CMN_LEN_BIG_L = 1u << 4,  // L
  CMN_LEN_I64 = 1u << 5,    // I64
  CMN_LEN_I32 = 1u << 6,    // I32
};

// Reads the flag characters at p into flags; p is left at the first other character.
inline void cmn_format_flags(const char*& p, CmnFormatFlags& flags) {
  for (;; ++p) {
    switch (*p) {
      case '-': flags.left = true; break;
      case '+': flags.plus = true; break;
      case ' ': flags.blank = true; break;
      case '#': flags.alt = true; break;
      case '0': flags.zero = true; break;
      default: return;
    }
  }
}

// Decimal digits at p, saturating at limit; present (when given) is set when there
// was at least one. 0 without digits.
inline int cmn_format_digits(const char*& p, int limit, bool* present = nullptr) {
  long long n = 0;
  while (*p >= '0' && *p <= '9') {
    if (present) *present = true;
    n = n * 10 + (*p++ - '0');
    if (n > limit) n = limit;
  }
  return static_cast<int>(n);
}

// The width at p: "*" takes next_int() (a negative value sets left and gives its
// magnitude), else digits; at most limit. 0 when there is none.
template <class NextInt>
inline int cmn_format_width(const char*& p, int limit, CmnFormatFlags& flags, NextInt next_int) {
  if (*p != '*') return cmn_format_digits(p, limit);
  ++p;
  long long w = next_int();
  if (w < 0) {
    flags.left = true;
    w = -w;
  }
  return w > limit ? limit : static_cast<int>(w);
}

// The precision when p is at ".": "*" takes next_int(), else digits (none: 0); at most
// limit. -1 when p is not at "." or "*" gives a negative value (no precision, as in C).
template <class NextInt>
inline int cmn_format_precision(const char*& p, int limit, NextInt next_int) {
  if (*p != '.') return -1;
  ++p;
  if (*p != '*') return cmn_format_digits(p, limit);
  ++p;
  const int v = next_int();
  return v < 0 ? -1 : (v > limit ? limit : v);
}

// The length prefix at p among those accepted (longest first: I64 before I32, hh before
// h, ll before l); p is moved past it. CMN_LEN_NONE when none of them is there.
inline CmnFormatLength cmn_format_length(const char*& p, unsigned accepted) {
  switch (*p) {
    case 'h':
      if ((accepted & CMN_LEN_HH) && p[1] == 'h') {
        p += 2;
        return CMN_LEN_HH;
      }
      if (accepted & CMN_LEN_H) {
        ++p;
        return CMN_LEN_H;
      }
      break;
    case 'l':
      if ((accepted & CMN_LEN_LL) && p[1] == 'l') {
        p += 2;
        return CMN_LEN_LL;
      }
      if (accepted & CMN_LEN_L) {
        ++p;
        return CMN_LEN_L;
      }
      break;
    case 'L':
      if (accepted & CMN_LEN_BIG_L) {
        ++p;
        return CMN_LEN_BIG_L;
      }
      break;
    case 'I':
      if ((accepted & CMN_LEN_I64) && p[1] == '6' && p[2] == '4') {
        p += 3;
        return CMN_LEN_I64;
      }
      if ((accepted & CMN_LEN_I32) && p[1] == '3' && p[2] == '2') {
        p += 3;
        return CMN_LEN_I32;
      }
      break;
    default: break;
  }
  return CMN_LEN_NONE;
}
