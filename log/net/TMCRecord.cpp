/*
 * Converts management records to and from message attributes, and creates, identifies and frees
 * them. Going out, tmc_record_to_kvlist fills a msg_t that the caller packs. Coming in, one reader
 * walks an already unpacked msg_t and the other works straight on received bytes. Both readers
 * change just the fields they find attributes for, so a caller starts from a fresh
 * tmc_record_new() record. Text, lists and payload go through setters that free the old value
 * first, and the take functions move a payload or list out so that tmc_record_free no longer
 * touches it.
 */
#include "TMCRecord.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "common2/src/base/KCIMessage.h"
#include "common2/src/base/ksip_uuid.h"

namespace {

const char kTmcLibraryVersion[] = "8.5.100.16";

// The zero-copy reader without its reports: the caller only needs the verdict.
class TMCQuietMessage : public KCIMessage {
 public:
  // The base is built before this class's own members, so the buffer it gets has to be static. The
  // real bytes come in later through unpack().
  TMCQuietMessage() : KCIMessage(kEmpty, sizeof kEmpty) {}

 protected:
  // Swallows the report text; tmc_record_from_message() asks error_flag() instead.
  void print_error(va_list, const char*) override {}

 private:
  static const unsigned char kEmpty[5];
};
const unsigned char TMCQuietMessage::kEmpty[5] = {0, 0, 0, 0, 0};

// Raw bytes may arrive under either of two attribute types. The id's last part and the payload
// accept both.
bool tmc_is_block(const msg_attr_t* a) { return a->type == MSG_ATTR_BSTRING || a->type == MSG_ATTR_BINARY; }

// Takes ownership of text, which must come from malloc or strdup because it is released with
// free(). Null clears the field.
void tmc_set_text(TMCRecord* r, char* text) {
  free(r->text);
  r->text = text;
}

// Takes ownership of list. It must not be the list already in the slot, which is freed before the
// new pointer is stored.
void tmc_set_list(TKVList** slot, TKVList* list) {
  if (*slot) kvlist_free(*slot);
  *slot = list;
}

// Takes ownership of payload. Without one the length is forced to 0, so a null payload never
// carries a positive length.
void tmc_set_payload(TMCRecord* r, void* payload, int32_t length) {
  free(r->payload);
  r->payload = payload;
  r->payload_length = payload ? length : 0;
}

// Allocates at least one byte, so a null result means that memory ran out and not that the length
// was 0.
void* tmc_copy_bytes(const void* bytes, int length) {
  void* p = malloc(size_t(length > 0 ? length : 1));
  if (p && length > 0) memcpy(p, bytes, size_t(length));
  return p;
}

}  // namespace

// Keeps the low 32 bits: second 2147483648 comes out as -2147483648, so later times are negative
// and must not be compared as plain signed numbers.
int32_t tmc_record_now(void) { return int32_t(uint32_t(uint64_t(time(nullptr)))); }

extern "C" {

// The fields received, reserved and connection are not written. Text and the two values depend on
// flag bits, while lists and payload travel whenever they are present.
int tmc_record_to_kvlist(const TMCRecord* r, msg_t* m) {
  if (!r || !m) return -1;
  // The cast keeps the bit pattern: 0xFFFFFFFF travels as -1 and both readers turn it back into
  // 0xFFFFFFFF.
  msg_add_int(m, TMC_ATTR_ID1, int32_t(r->id.part1));
  msg_add_int(m, TMC_ATTR_ID2, r->id.part2);
  msg_add_int(m, TMC_ATTR_ID3, r->id.part3);
  msg_add_binary(m, TMC_ATTR_ID4, r->id.part4, sizeof r->id.part4);
  msg_add_int(m, TMC_ATTR_TYPE, r->type);
  msg_add_int(m, TMC_ATTR_SUBTYPE, r->subtype);
  msg_add_int(m, TMC_ATTR_SENDER, r->sender);
  // With flags 0 even the flags attribute is left out. Flags 5 (1 + 4) sends flags, value1 and
  // text; a value2 set without its bit stays behind.
  if (r->flags != 0) {
    msg_add_int(m, TMC_ATTR_FLAGS, r->flags);
    if (r->flags & TMC_FLAG_VALUE1) msg_add_int(m, TMC_ATTR_VALUE1, r->value1);
    if (r->flags & TMC_FLAG_VALUE2) msg_add_int(m, TMC_ATTR_VALUE2, r->value2);
    if ((r->flags & TMC_FLAG_TEXT) && r->text) msg_add_string(m, TMC_ATTR_TEXT, r->text);
  }
  if (r->list1) msg_add_kvlist(m, TMC_ATTR_LIST1, r->list1);
  msg_add_int(m, TMC_ATTR_SENT, r->sent);
  msg_add_int(m, TMC_ATTR_ARGUMENT, r->argument);
  // Length and bytes travel as a pair, because the readers drop a payload whose two attributes
  // disagree.
  if (r->payload_length > 0 && r->payload) {
    msg_add_int(m, TMC_ATTR_PAYLOAD_LENGTH, r->payload_length);
    msg_add_binary(m, TMC_ATTR_PAYLOAD, r->payload, r->payload_length);
  }
  if (r->list2) msg_add_kvlist(m, TMC_ATTR_LIST2, r->list2);
  return 0;
}

// Goes through the attributes in message order, so the later of two equal scalar, text or list ids
// wins. Unlike tmc_record_from_message(), it takes the values and the text whatever the flags say.
int tmc_record_from_kvlist(const msg_t* m, TMCRecord* r) {
  if (!m || !r) return -1;
  for (const msg_attr_t* a = m->attributes; a; a = a->next) {
    const int32_t number = int32_t(a->value);
    const bool integer = a->type == MSG_ATTR_INT;
    switch (a->id) {
      case TMC_ATTR_ID4: {
        // A longer block is accepted and its first 8 bytes are used; a shorter one would make the
        // copy read past its end.
        if (!tmc_is_block(a) || msg_attr_length(a) < int(sizeof r->id.part4)) return -1;
        memcpy(r->id.part4, msg_attr_data(a), sizeof r->id.part4);
        break;
      }
      case TMC_ATTR_TEXT: {
        if (a->type != MSG_ATTR_STRING) return -1;
        // For a string attribute the value field holds a pointer into the message, which the
        // caller frees on its own. The record therefore needs its own copy.
        char* copy = strdup(reinterpret_cast<const char*>(a->value));
        if (!copy) return -1;
        tmc_set_text(r, copy);
        break;
      }
      case TMC_ATTR_LIST1:
      case TMC_ATTR_LIST2: {
        if (a->type != MSG_ATTR_BSTRING) return -1;
        TKVList* list = msg_attr_kvlist(a);
        if (!list) return -1;
        tmc_set_list(a->id == TMC_ATTR_LIST1 ? &r->list1 : &r->list2, list);
        break;
      }
      case TMC_ATTR_PAYLOAD_LENGTH: {
        if (!integer) return -1;
        // The bytes are looked up from here because the two attributes may come in either order. A
        // length of 5 with a 4-byte block clears the payload, and reading goes on without an
        // error.
        const msg_attr_t* data = msg_find_attr(m, TMC_ATTR_PAYLOAD);
        if (number > 0 && data && tmc_is_block(data) && msg_attr_length(data) == number) {
          void* copy = tmc_copy_bytes(msg_attr_data(data), number);
          if (!copy) return -1;
          tmc_set_payload(r, copy, number);
        } else {
          // A payload that does not match its length is dropped, not guessed at.
          tmc_set_payload(r, nullptr, 0);
        }
        break;
      }
      case TMC_ATTR_ID1:
      case TMC_ATTR_ID2:
      case TMC_ATTR_ID3:
      case TMC_ATTR_TYPE:
      case TMC_ATTR_SUBTYPE:
      case TMC_ATTR_SENDER:
      case TMC_ATTR_FLAGS:
      case TMC_ATTR_VALUE1:
      case TMC_ATTR_VALUE2:
      case TMC_ATTR_SENT:
      case TMC_ATTR_RECEIVED:
      case TMC_ATTR_ARGUMENT: {
        // One type check serves all twelve integer ids; the inner switch then just picks the
        // field.
        if (!integer) return -1;
        switch (a->id) {
          case TMC_ATTR_ID1: r->id.part1 = uint32_t(number); break;
          // Keeps the low 16 bits, so -1 is read as 65535.
          case TMC_ATTR_ID2: r->id.part2 = uint16_t(number); break;
          case TMC_ATTR_ID3: r->id.part3 = uint16_t(number); break;
          case TMC_ATTR_TYPE: r->type = number; break;
          case TMC_ATTR_SUBTYPE: r->subtype = number; break;
          case TMC_ATTR_SENDER: r->sender = number; break;
          case TMC_ATTR_FLAGS: r->flags = number; break;
          case TMC_ATTR_VALUE1: r->value1 = number; break;
          case TMC_ATTR_VALUE2: r->value2 = number; break;
          case TMC_ATTR_SENT: r->sent = number; break;
          case TMC_ATTR_RECEIVED: r->received = number; break;
          default: r->argument = number; break;
        }
        break;
      }
      default:
        break;  // 15 is read with 16; other ids are not ours
    }
  }
  return 0;
}

// Most failures do not stop the reading: later fields are still filled and the verdict comes from
// error_flag() at the end. After -1 the record may thus be partly filled, but it can still be
// freed as usual. The received attribute is not read here.
int tmc_record_from_message(TMCRecord* r, const void* bytes, int length) {
  if (!r || !bytes || length < 0) return -1;
  TMCQuietMessage in;
  if (in.unpack(bytes, length) != 0 || in.error_flag()) return -1;
  uint32_t part1 = 0;
  int32_t number = 0;
  if (in.get_int(TMC_ATTR_ID1, &part1) == 0) r->id.part1 = part1;
  if (in.get_int(TMC_ATTR_ID2, &number) == 0) r->id.part2 = uint16_t(number);
  if (in.get_int(TMC_ATTR_ID3, &number) == 0) r->id.part3 = uint16_t(number);
  in.get_binary_exact(TMC_ATTR_ID4, r->id.part4, sizeof r->id.part4);
  in.get_int(TMC_ATTR_TYPE, &r->type);
  in.get_int(TMC_ATTR_SUBTYPE, &r->subtype);
  in.get_int(TMC_ATTR_SENDER, &r->sender);
  if (in.find_attr(TMC_ATTR_FLAGS)) {
    in.get_int(TMC_ATTR_FLAGS, &r->flags);
    // The flags just read decide which optional attributes count, so they have to be read before
    // these lines.
    if (r->flags & TMC_FLAG_VALUE1) in.get_int(TMC_ATTR_VALUE1, &r->value1);
    if (r->flags & TMC_FLAG_VALUE2) in.get_int(TMC_ATTR_VALUE2, &r->value2);
    if ((r->flags & TMC_FLAG_TEXT) && in.find_attr(TMC_ATTR_TEXT)) {
      int32_t type = -1;
      in.get_attr_type(TMC_ATTR_TEXT, &type);
      // The duplicated string belongs to the record, and the old text is freed by the setter.
      if (type == MSG_ATTR_STRING) tmc_set_text(r, in.dup_string(TMC_ATTR_TEXT, nullptr));
      else in.error("attr %d is not a string\n", TMC_ATTR_TEXT);
    }
  }
  const int32_t lists[2] = {TMC_ATTR_LIST1, TMC_ATTR_LIST2};
  for (int32_t id : lists) {
    if (!in.find_attr(id)) continue;
    TKVList* list = in.get_kvlist(id);
    if (!list) in.error("attr %d holds no list\n", id);
    else tmc_set_list(id == TMC_ATTR_LIST1 ? &r->list1 : &r->list2, list);
  }
  in.get_int(TMC_ATTR_SENT, &r->sent);
  in.get_int(TMC_ATTR_ARGUMENT, &r->argument);
  if (in.find_attr(TMC_ATTR_PAYLOAD_LENGTH) && in.get_int(TMC_ATTR_PAYLOAD_LENGTH, &number) == 0) {
    const unsigned char* data = nullptr;
    // A missing payload gives n = -1, which can't equal a positive length, so it takes the same
    // path as a mismatch.
    const int n = in.find_attr(TMC_ATTR_PAYLOAD) ? in.get_binary(TMC_ATTR_PAYLOAD, &data) : -1;
    if (number > 0 && n == number) {
      // The data pointer refers to the message being read, so the record keeps a copy that
      // outlives it.
      void* copy = tmc_copy_bytes(data, n);
      if (!copy) return -1;
      tmc_set_payload(r, copy, number);
    } else {
      tmc_set_payload(r, nullptr, 0);
    }
  }
  return in.error_flag() ? -1 : 0;
}

// Builds the complete message, measures it and throws it away, so the size follows the same flag
// rules as a real send.
int tmc_record_packed_size(const TMCRecord* record) {
  msg_t* m = record ? msg_new(record->type) : nullptr;
  if (!m) return -1;
  const int size = tmc_record_to_kvlist(record, m) == 0 ? msg_packed_size(m) : -1;
  msg_free(m);
  return size;
}

int tmc_is_invalid_handle(int handle) { return handle == TMC_INVALID_HANDLE ? 1 : 0; }

// Returns 0 both for a record that is not a setup answer and for a setup value of 0; callers can't
// tell these apart.
int32_t tmc_record_setup_value(const TMCRecord* r) {
  if (!r || r->type != TMC_TYPE_SETUP || !(r->flags & TMC_FLAG_VALUE1)) return 0;
  return r->value1;
}

// calloc leaves pointers null and flags 0, which the setters and tmc_record_free rely on. If no
// uuid can be made, the id stays zero and the record is still returned.
TMCRecord* tmc_record_new(void) {
  TMCRecord* r = static_cast<TMCRecord*>(calloc(1, sizeof(TMCRecord)));
  if (!r) return nullptr;
  tmc_record_make_id(r);
  r->subtype = TMC_SUBTYPE_DEFAULT;
  r->sent = tmc_record_now();
  return r;
}

void tmc_record_free(TMCRecord* r) {
  if (!r) return;
  // Whatever is thrown while the parts are released, the record's own memory is still freed below.
  try {
    free(r->text);
    if (r->list1) kvlist_free(r->list1);
    if (r->list2) kvlist_free(r->list2);
    free(r->payload);
  } catch (...) {
  }
  free(r);
}

// The id is written only after the uuid was made, so a failure leaves the old id as it was.
int tmc_record_make_id(TMCRecord* r) {
  if (!r) return -1;
  ksip_uuid_t uuid;
  if (ksip_uuid_create(&uuid) != 0) return -1;
  r->id.part1 = uuid.data1;
  r->id.part2 = uuid.data2;
  r->id.part3 = uuid.data3;
  memcpy(r->id.part4, uuid.data4, sizeof r->id.part4);
  return 0;
}

// Moves the payload to the caller, who releases it with tmc_free(). The length is zeroed first, so
// a null result comes with length 0; a second call finds nothing.
void* tmc_record_take_payload(TMCRecord* r, int32_t* length) {
  if (length) *length = 0;
  if (!r || !r->payload) return nullptr;
  void* p = r->payload;
  if (length) *length = r->payload_length;
  r->payload = nullptr;
  r->payload_length = 0;
  return p;
}

// Hands over list2, not list1. The caller releases it with tmc_free_list().
TKVList* tmc_record_take_list(TMCRecord* r) {
  if (!r) return nullptr;
  TKVList* list = r->list2;
  r->list2 = nullptr;
  return list;
}

void tmc_free(void* pointer) { free(pointer); }

void tmc_free_list(TKVList* list) {
  if (list) kvlist_free(list);
}

const char* tmc_library_version(void) { return kTmcLibraryVersion; }

int tmc_not_supported(void) { return -1; }

}  // extern "C"
