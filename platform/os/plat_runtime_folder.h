// The program's private runtime folder: where its lock, shared section, local sockets and
// pipes live. One rule for every user of it.
#pragma once
#include <string>

namespace plat {

// $XDG_RUNTIME_DIR/softphone, else softphone-<uid> in $TMPDIR (else /tmp). Made with mode
// 0700 when missing. Empty when it cannot be made or is unsafe: not a folder (a symlink
// counts as none), not the caller's, or open to group or others, since whoever can write
// there could take the program's names. reason, when given, gets the cause on failure.
std::string runtime_folder(std::string* reason = nullptr);

}  // namespace plat
