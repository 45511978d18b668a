/*
 * Forwards each call to the cmn_cs lock of the same name after a null check.
 */
#include "log_cs.h"

extern "C" {

int log_cs_init(log_cs_t* section) {
  if (!section) return -1;
  cmn_cs_init(section, CMN_DEFAULT_SPIN_COUNT);
  return 0;
}

int log_cs_delete(log_cs_t* section) {
  if (!section) return -1;
  cmn_cs_delete(section);
  return 0;
}

int log_cs_enter(log_cs_t* section) {
  if (!section) return -1;
  cmn_cs_enter(section);
  return 0;
}

int log_cs_leave(log_cs_t* section) {
  if (!section) return -1;
  cmn_cs_leave(section);
  return 0;
}

int log_cs_try_enter(log_cs_t* section) {
  if (!section) return -1;
  // The result is turned round: nonzero from cmn_cs_try_enter means entered, reported here as 0.
  return cmn_cs_try_enter(section) ? 0 : 1;
}

}  // extern "C"
