// Path questions of the log outputs: absolute paths built lexically and whether a path
// lies on a network file system.
#pragma once
#include <stddef.h>

namespace plat {

// The path made absolute against the current folder, without touching the disk:
// "." and ".." steps and doubled "/" are folded. false when it does not fit (at most
// PATH_MAX bytes with the NUL) or the current folder is unknown.
bool path_absolute(const char* path, char* out, size_t size);
// true when the nearest existing folder of the path is on a network file system
// (NFS, SMB, CIFS, SMB2, CODA, AFS, 9P, CEPH; FUSE counts as local).
bool path_is_remote(const char* path);
// The classification behind path_is_remote, by statfs file-system type.
bool fs_type_is_remote(long type);

}  // namespace plat
