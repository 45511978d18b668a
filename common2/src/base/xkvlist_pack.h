// The two packed byte forms of an XKVList: the first form (mode 0x210000, the TKVList
// binary layout, big-endian 16/32-bit fields) and the second form (mode 0x240000,
// C5 60 ... ED with variable-length integers). Readers test every field against the
// used length and never trust the bytes.
#pragma once
#include <stdint.h>

#include "xkvlist.h"

extern "C" {

// Converts the list in place into the packed mode; the buffer stays owned by the list.
unsigned char* xkvlist_pack(XKVList* list, unsigned int mode, int* length);
int xkvlist_packed_size(XKVList* list, unsigned int mode);
int xkvlist_pack_into(XKVList* list, unsigned int mode, void* buffer, int size);
XKVList* xkvlist_from_packed(const void* bytes, int length, unsigned int mode);
// Packed -> linked; 1 or -1 (the list then stays exactly as it was).
int xkvlist_unpack(XKVList* list, int free_buffer);

// Size rules (upper bounds; -1 when the form cannot hold the list).
int xkvlist_size_210000(XKVList* list);
int xkvlist_size_240000(XKVList* list);
// Writers into a buffer of the given size; the written length or -1. With consume set
// each pair is freed once written.
int xkvlist_pack_210000(XKVList* list, unsigned char* buffer, int size, int consume);
int xkvlist_pack_240000(XKVList* list, unsigned char* buffer, int size, int consume);

// 2-byte big-endian length, or 4 bytes when the value exceeds 65535; bytes written.
int xkvlist_write_len16(unsigned char* out, int value);
// Units high byte first; bytes written (two per unit).
int xkvlist_write_utf16be(unsigned char* out, const char16_t* units, int count);
int xkvlist_varint_size(int value);
int xkvlist_write_varint(unsigned char* out, int value);
// Reads one variable-length integer from [*pos, end); advances *pos. 0, or -1 when it
// runs past the end or does not fit 32 bits.
int xkvlist_read_varint(const unsigned char** pos, const unsigned char* end, int* value);

}  // extern "C"
