/*
 * Picks the attributes listed in kKnown out of a message and packs them as name/value texts for a
 * log record. One pass over the message looks up each id, turns the value into text and adds the
 * pair; unknown ids and unsuitable types are passed over. Errors from the reset, the closing pairs
 * or the finish go back to the caller.
 */
#include "log_interaction.h"

#include <stdio.h>

#include "log_codes.h"

namespace {

enum Value { kHex64, kText };

struct Known {
  int32_t id;
  const char* name;
  Value value;
};

// Several ids share a name, so one message can yield more than one PIID or OIID pair.
static const Known kKnown[] = {
    {9, "IID", kHex64},
    {10, "PIID", kHex64},
    {11, "PIID", kHex64},
    {12, "PIID", kHex64},
    {82, "OIID", kHex64},
    {107, "OIID", kHex64},
    {106, "FIID", kHex64},
    {18, "DNIS", kText},
    {19, "ANI", kText},
    {20, "TDN", kText},
    {24, "ODN", kText},
};

const int kIid = 9;

const Known* known(int32_t id) {
  for (const Known& k : kKnown)
    if (k.id == id) return &k;
  return nullptr;
}

// The attribute's value as a text; false when its type does not carry one.
bool value_text(const msg_attr_t* a, Value kind, char* buffer, size_t size, const char** text) {
  if (kind == kText) {
    if (a->type != MSG_ATTR_STRING || !a->value) return false;
    *text = reinterpret_cast<const char*>(a->value);
    return true;
  }
  // A LONG with high 1 and value 2 gives 0000000100000002. An INT is sign-extended first, so -1
  // gives sixteen F digits.
  uint64_t v;
  if (a->type == MSG_ATTR_LONG)
    v = (uint64_t(uint32_t(a->high)) << 32) | uint32_t(a->value);
  else if (a->type == MSG_ATTR_INT)
    v = uint64_t(int64_t(int32_t(a->value)));
  else
    return false;
  snprintf(buffer, size, "%016llX", static_cast<unsigned long long>(v));
  *text = buffer;
  return true;
}

}  // namespace

extern "C" {

int log_interaction_attributes(TLogAttrPacker* packer, msg_t* message, const void** block,
                               int* length) {
  if (!packer || !message) return LOG_ERR_BAD_ARGUMENT;
  int r = log_attr_packer_reset(packer);
  if (r != LOG_OK) return r;
  bool has_iid = false;
  msg_iter_t it;
  msg_iter_init(message, &it);
  for (msg_attr_t* a = msg_iter_next(&it); a; a = msg_iter_next(&it)) {
    const Known* k = known(a->id);
    if (!k) continue;
    char hex[24];
    const char* text = nullptr;
    if (!value_text(a, k->value, hex, sizeof hex, &text)) continue;
    // A text too long for a pair is left out like an unknown attribute.
    if (log_attr_packer_add(packer, k->name, text) != LOG_OK) continue;
    // Set only once the pair is packed; an IID of an unsuitable type still leads to the "0" entry
    // below.
    if (a->id == kIid) has_iid = true;
  }
  if (!has_iid && (r = log_attr_packer_add(packer, "IID", "0")) != LOG_OK) return r;
  char oper[16];
  snprintf(oper, sizeof oper, "%d\n", message->type);
  if ((r = log_attr_packer_add(packer, "OPER", oper)) != LOG_OK) return r;
  return log_attr_packer_finish(packer, block, length);
}

}  // extern "C"
