// Version-4 (random) GUIDs and their text form. Until the SIP stack carries its own
// pair, common2 provides these under the stack's contracts.
#pragma once
#include <stdint.h>

// Laid out as the classic GUID record: one 32-bit, two 16-bit fields and eight bytes.
typedef struct ksip_uuid_s {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} ksip_uuid_t;

// Size of the text form with its terminator.
#define KSIP_UUID_TEXT_SIZE 37

extern "C" {

// 0, 1 when the system's random source fails, 2 for a null record.
int ksip_uuid_create(ksip_uuid_t* uuid);
// Upper-case 8-4-4-4-12 text into at least KSIP_UUID_TEXT_SIZE bytes; 0, or 2 for a
// null pointer.
int ksip_uuid_to_string(const ksip_uuid_t* uuid, char* output);

}  // extern "C"
