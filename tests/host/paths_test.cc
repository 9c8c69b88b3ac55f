// Host errors as the DOS codes that the services report.
#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "host/host_class.h"

namespace zeltra {
namespace {

TEST(DosErrnoTable, HostErrorsAsDosCodes) {
  struct Case {
    int Err;
    bool Last;
    int Code;
  };
  const std::vector<Case> cases = {
      {ENOENT, true, 2},  {ENOENT, false, 3},  {ENOTDIR, true, 3}, {ENAMETOOLONG, true, 3},
      {EACCES, true, 5},  {EPERM, true, 5},    {EISDIR, true, 5},  {EEXIST, true, 5},
      {EMFILE, true, 4},  {ENFILE, true, 4},   {EROFS, true, 150}, {EIO, true, 162},
      {EBUSY, true, 162}, {ENOSPC, true, 162},
  };
  for (const Case& c : cases) EXPECT_EQ(DosCodeForErrno(c.Err, c.Last), c.Code) << c.Err;
}

}  // namespace
}  // namespace zeltra
