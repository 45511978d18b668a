/*
 * Compares leading address bytes; a null address answers 0.
 */
#include "ks_address.h"

extern "C" {

int ks_is_link_local6(const uint8_t address[16]) {
  // The mask keeps two bits, so FE80 to FEBF match.
  return address && address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
}

int ks_is_ipv4_mapped(const uint8_t address[16]) {
  if (!address) return 0;
  for (int i = 0; i < 10; ++i)
    if (address[i] != 0) return 0;
  return address[10] == 0xFF && address[11] == 0xFF;
}

}  // extern "C"
