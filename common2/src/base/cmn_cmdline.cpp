#include "cmn_cmdline.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

const char kCopyrightLead[] = "Copyright (C) 2011-";
const char kCompany[] = "Softphone Developers";

void copy_text(char* output, const char* text) {
  if (!output) return;
  // At most 255 characters are taken, which leaves room for the terminator. Longer text is cut
  // without notice.
  size_t n = strnlen(text, CMN_CMDLINE_TEXT_SIZE - 1);
  memcpy(output, text, n);
  output[n] = '\0';
}

bool word_is(const char* arg, const char* word) { return arg && strcasecmp(arg, word) == 0; }

}  // namespace

extern "C" {

char* cmn_copyright_text(char* buffer, int size, const char* year) {
  if (!buffer) return nullptr;
  if (!year) year = "";
  // The 5 covers the blank and the terminator with three bytes to spare: for year "2020" the sum
  // is 4 + 20 + 19 + 5 = 48, while the text with its terminator takes 45.
  size_t need = strlen(year) + strlen(kCompany) + strlen(kCopyrightLead) + 5;
  if (size < 0 || static_cast<size_t>(size) < need) return nullptr;
  snprintf(buffer, static_cast<size_t>(size), "%s%s %s", kCopyrightLead, year, kCompany);
  return buffer;
}

void cmn_print_banner(const char* program, const char* version, const char* year) {
  char notice[1000];
  const char* text = cmn_copyright_text(notice, sizeof notice, year);
  printf("\n%s - Ver. %s\n", program ? program : "", version ? version : "");
  printf("%s\n\n", text ? text : "");
}

int cmn_parse_cmdline(int argc, char** argv, char* host, int* port, char* application) {
  if (host) *host = '\0';
  if (application) *application = '\0';
  if (port) *port = 0;
  if (!argv) return 3;
  int start = 0;
  bool service = false;
  switch (argc) {
    case 2:
      // "-version" matches in any letter case but "-V" only as a capital, so "-v" answers 3.
      return (word_is(argv[1], "-version") || (argv[1] && strcmp(argv[1], "-V") == 0)) ? 1 : 3;
    case 7:
      start = 1;
      break;
    case 8:
      if (!word_is(argv[1], "/S")) return 3;
      // Skipping "/S" as well as the program name puts "-host" at a[0] in both forms, so one check
      // serves both.
      start = 2;
      service = true;
      break;
    default:
      return 3;
  }
  char** a = argv + start;
  if (!word_is(a[0], "-host") || !a[1] || !word_is(a[2], "-port") || !a[3] ||
      !word_is(a[4], "-app") || !a[5])
    return 3;
  // atoi gives 0 for text that does not start with a number, so "abc" is refused just like "0".
  int number = atoi(a[3]);
  if (number == 0) return 3;
  copy_text(host, a[1]);
  copy_text(application, a[5]);
  if (port) *port = number;
  return service ? 2 : 0;
}

void cmn_cmdline_usage(const char* program) {
  if (!program) program = "";
  printf("USAGE: \n");
  printf("  (1) get version:\n");
  printf("    %s %s\n", program, "-version");
  printf("  (2) normal operation:\n");
  printf("    %s %s <host> %s <port> %s <application>\n", program, "-host", "-port", "-app");
  printf("  (3) Windows NT service mode:\n");
  printf("    %s %s %s <host> %s <port> %s <application>\n", "-service", program, "-host", "-port",
         "-app");
  printf("\n");
  fflush(stdout);
  exit(-1);
}

void cmn_print_version_exit(const char* version) {
  printf("Version %s\n", version ? version : "");
  fflush(stdout);
  exit(-1);
}

}  // extern "C"
