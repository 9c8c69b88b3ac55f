// Host paths and what the host's errors are in DOS.
#include "host/host_path.h"

#include <errno.h>

#include "dos/dos_types.h"

namespace zeltra {

int DosCodeForErrno(int err, bool lastComponent) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return lastComponent ? DosFileNotFound : DosPathNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return DosPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
      return DosAccessDenied;
    case EMFILE:
    case ENFILE:
      return DosTooManyOpenFiles;
    case EROFS:
      return DosWriteProtected;
    default:
      return DosGeneralFailure;
  }
}

std::string JoinHost(const std::string& dir, const std::string& name) {
  // Built in one piece: paths are joined several times for every file.
  const std::string_view base = dir == "/" ? std::string_view() : std::string_view(dir);
  std::string path;
  path.reserve(base.size() + 1 + name.size());
  path.append(base).push_back('/');
  path.append(name);
  return path;
}

}  // namespace zeltra
