// Host paths and what the host's errors are in DOS: the few helpers that
// every part of the host services shares.
#pragma once

#include <string>

namespace zeltra {

// Host errno as a DOS code. LastComponent tells whether ENOENT concerns the
// named entry itself (2) or a directory on the way (3).
int DosCodeForErrno(int err, bool lastComponent);
// The host path of the entry Name of the directory Dir.
std::string JoinHost(const std::string& dir, const std::string& name);

}  // namespace zeltra
