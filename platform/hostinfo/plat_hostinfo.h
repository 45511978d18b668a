// What the start-up banner says about the machine: the host name and one line on the
// operating system.
#pragma once
#include <stddef.h>

namespace plat {

// The host name within size bytes; false (buffer untouched) when it cannot be read.
bool host_name(char* buffer, size_t size);

// "<PRETTY_NAME> (<release> <machine>)" from the os-release file (path null: the
// system's) and uname; false when either is missing.
bool host_os_release_text(char* buffer, size_t size, const char* os_release_path);
// "Linux <release>, <version>, <machine>" from uname alone; false when uname fails.
bool host_uname_text(char* buffer, size_t size);

// The first three numbers of the kernel release (uname), "6.1.0-18-amd64" giving 6, 1
// and 0; numbers the release lacks are 0. False, with all three 0, when uname fails.
bool host_release_numbers(int numbers[3]);
// The same for a release text; false when it does not begin with a number.
bool parse_release_numbers(const char* release, int numbers[3]);

}  // namespace plat
