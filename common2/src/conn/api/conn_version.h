// The connection library's version text: four dot-separated numbers and the tag.
#pragma once

extern "C" {

const char* conn_library_version(void);

}  // extern "C"
