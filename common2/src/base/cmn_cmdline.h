// The program banner and the fixed server command line
//   [/S] -host <host> -port <port> -app <application>
// with its usage and version printers. Printers write to standard output.
#pragma once

// Host and application outputs of cmn_parse_cmdline hold this many bytes.
#define CMN_CMDLINE_TEXT_SIZE 256

extern "C" {

// "Copyright (C) 2011-<year> <company>" in the buffer, or null when the buffer is null
// or too small.
char* cmn_copyright_text(char* buffer, int size, const char* year);
void cmn_print_banner(const char* program, const char* version, const char* year);
// 0 parsed, 2 parsed in service mode ("/S"), 1 version asked, 3 invalid command line.
int cmn_parse_cmdline(int argc, char** argv, char* host, int* port, char* application);
// Both print and end the process with exit status -1.
[[noreturn]] void cmn_cmdline_usage(const char* program);
[[noreturn]] void cmn_print_version_exit(const char* version);

}  // extern "C"
