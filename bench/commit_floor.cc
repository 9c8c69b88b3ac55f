// The least a copy of many small files can cost on this machine, by the way
// each file takes its name: copies every regular file below SRC into DST
// (directories made as needed) with nothing but the calls that way needs.
//
//   commit_floor inplace|unnamed|unnamed-attr SRC DST
//
// inplace       creates the file under its name and writes it there, as cp
//               does: a copy killed halfway leaves half a file under it.
// unnamed       writes an unnamed file (O_TMPFILE) in the directory and
//               links it under its name when it is whole.
// unnamed-attr  the same, with the DOS attribute store written on the
//               unnamed file before the link, as a copy keeps attributes.
//
// Each way opens the source, reads it, writes it, sets its modification
// time and closes both, relative to open directories, without a check of
// anything: what remains of a program's time beside this is its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Way { InPlace, Unnamed, UnnamedWithAttributes };

std::vector<char> buffer(1 << 16);
// A process without the right to link a descriptor goes through /proc.
bool noEmptyPathLink = false;

bool LinkUnnamed(int fd, int dir, const char* name) {
  if (!noEmptyPathLink) {
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    noEmptyPathLink = true;
  }
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

bool CopyOne(Way way, int srcDir, int dstDir, const char* name) {
  const int in = openat(srcDir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return false;
  struct stat st {};
  if (fstat(in, &st) != 0) {
    close(in);
    return false;
  }
  const int out = way == Way::InPlace
                      ? openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                      : openat(dstDir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  for (off_t at = 0; ok && at < st.st_size;) {
    const ssize_t n = pread(in, buffer.data(), buffer.size(), at);
    if (n <= 0) break;
    ok = pwrite(out, buffer.data(), static_cast<size_t>(n), at) == n;
    at += n;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ok = ok && futimens(out, times) == 0;
  if (ok && way == Way::UnnamedWithAttributes) {
    ok = fsetxattr(out, "user.DOSATTRIB", "0x20", 4, 0) == 0;
  }
  if (ok && way != Way::InPlace) ok = LinkUnnamed(out, dstDir, name);
  if (out >= 0) close(out);
  close(in);
  return ok;
}

bool CopyTree(Way way, const std::string& src, const std::string& dst) {
  if (mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const int srcDir = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int dstDir = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = srcDir >= 0 ? fdopendir(dup(srcDir)) : nullptr;
  bool ok = dir != nullptr && dstDir >= 0;
  while (ok) {
    const dirent* e = readdir(dir);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (e->d_type == DT_DIR) {
      ok = CopyTree(way, src + "/" + e->d_name, dst + "/" + e->d_name);
    } else if (e->d_type == DT_REG) {
      ok = CopyOne(way, srcDir, dstDir, e->d_name);
      if (!ok) std::perror(e->d_name);
    }
  }
  if (dir != nullptr) closedir(dir);
  if (srcDir >= 0) close(srcDir);
  if (dstDir >= 0) close(dstDir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: commit_floor inplace|unnamed|unnamed-attr SRC DST\n");
    return 2;
  }
  const std::string mode = argv[1];
  Way way;
  if (mode == "inplace") {
    way = Way::InPlace;
  } else if (mode == "unnamed") {
    way = Way::Unnamed;
  } else if (mode == "unnamed-attr") {
    way = Way::UnnamedWithAttributes;
  } else {
    std::fprintf(stderr, "commit_floor: no way called %s\n", argv[1]);
    return 2;
  }
  return CopyTree(way, argv[2], argv[3]) ? 0 : 1;
}
