// Reads a received packed message in place: attributes are indexed into slots that
// point into the received bytes, which must outlive the reader and are never
// copied. Ids 0 to 255 have a slot each; other ids go to an overflow table in
// arrival order. Faults are reported through a replaceable printer (standard
// error by default) and set the error flag; what was indexed before stays.
// One thread at a time.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "kvlist.h"

struct KCIMessageAttr {
  int32_t type;   // -1 empty, else as msg_attr_t's type
  int32_t id;
  int32_t value;  // the integer, else the data length (a bstring's counts its length field)
  intptr_t data;  // the bytes in the received buffer; the low half for a 64-bit value
  int32_t high;   // the high half for a 64-bit value
};

class KCIMessage {
 public:
  static const int kSlots = 256;
  static const int kOverflow = 256;

  // length -1 reads as many attributes as the count byte says; any other length
  // reads to its end and bounds every field by it. Reports made while this
  // constructor runs reach the default printer only (a subclass's printer does not
  // exist yet); a subclass that routes reports elsewhere reads again with unpack.
  KCIMessage(const void* buffer, int length);

  // Indexes the message afresh; 0, or -1 after a bad tag or length.

  int unpack(const void* buffer, int length);

  const KCIMessageAttr* find_attr(int32_t id) const;
  const KCIMessageAttr* find_overflow(int32_t id) const;

  // 0 on success; -3 bad argument, -1 absent, -2 wrong type, -4 string too long,
  // -5 binary shorter than asked; each error is reported.
  int get_int(int32_t id, int32_t* value);
  int get_int(int32_t id, uint32_t* value);
  int get_long(int32_t id, int64_t* value);
  int get_string(int32_t id, char* memory, int size);
  int get_binary(int32_t id, const unsigned char** data);
  int get_binary_exact(int32_t id, void* memory, int size);
  int get_bstring(int32_t id, const unsigned char** data);
  int get_attr_type(int32_t id, int32_t* type);
  // Heap copies (free with free()); no error report.
  char* dup_string(int32_t id, const char* fallback);
  unsigned char* get_kvlist_packed(int32_t id);
  // A new list decoded from a bstring or binary attribute; null otherwise, no report.
  TKVList* get_kvlist(int32_t id);

  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));

  int32_t type() const { return m_type; }
  int error_flag() const { return m_error; }
  int overflow_count() const { return m_overflow_count; }

 protected:
  // Where reports go; standard error unless a subclass says otherwise.
  virtual void print_error(va_list args, const char* format);

 private:
  void store(const KCIMessageAttr& attr);
  int lookup(int32_t id, const char* getter, const char* param, const void* out,
             const KCIMessageAttr** attr);
  int check_type(const KCIMessageAttr* a, int32_t expected);

  int32_t m_type;
  KCIMessageAttr m_slots[kSlots];
  KCIMessageAttr m_overflow[kOverflow];
  int32_t m_overflow_count;
  const unsigned char* m_buffer;
  int32_t m_length;
  int32_t m_error;
};
