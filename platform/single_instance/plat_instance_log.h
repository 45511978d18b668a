// The log writer that the front end installs (instance_set_log); internal to this folder.
#pragma once

namespace plat {

// Formats like printf and hands the line to the installed writer, if any.
void instance_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace plat
