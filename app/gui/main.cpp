// Program entry. The front ends come later; for now it shows that the base library
// links and that its log sink writes stamped lines.
#include <stdio.h>

#include "cmn_log.h"
#include "cmn_os.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  printf("softphone - common library %s\n", cmn_version());
  cmn_log(3, "softphone started\n");
  return 0;
}
