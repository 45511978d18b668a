// Prints one log stamp, so that a test can check it against the clock that an outside
// tool (faketime) gives the process.
#include <stdio.h>

#include "timestr.h"

int main() {
  printf("%s\n", timestr_stamp());
  return 0;
}
