// The services that set the attributes of an entry and the date of an open
// file, and the looks at an entry's read-only bit before a change.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "dos/rules/attrib.h"
#include "host/host_class.h"

namespace zeltra {

int HostDos::OpenEntryForChange(int dirFd, const std::string& name, bool link,
                                const struct stat& st, EntryForChange& e) {
  // The last component is followed only where it is a link, and then
  // checked where it leads.
  const int nofollow = link ? 0 : O_NOFOLLOW;
  e.Fd = openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow);
  e.HandleOnly = false;
  if (e.Fd < 0 && (errno == EACCES || errno == EPERM)) {
    e.Fd = openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC | nofollow);
    e.HandleOnly = true;
  }
  if (e.Fd < 0) return DosCodeForErrno(errno, true);
  struct stat now {};
  // Another kind of entry than the one looked at: the tree changed under
  // the call. (A share may number its files anew at every look.)
  if (fstat(e.Fd, &now) != 0 || (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
    return DosAccessDenied;
  }
  if (link) return ChangeCodeOfFile(e.Fd);
  return 0;
}

bool HostDos::AttributesThere(const std::string& host, uint8_t attr) {
  struct stat st {};
  if (!RecentStat(host, st) || !S_ISREG(st.st_mode) || st.st_nlink > 1) return false;
  const GivenStore& given = givenStore_;
  const mode_t mode =
      (attr & AttrReadOnly) ? (st.st_mode & 07777 & ~0222) : ((st.st_mode & 07777) | S_IWUSR);
  return given.Path == host && given.Dev == st.st_dev && given.Ino == st.st_ino &&
         given.Value == FormatDosAttrib(attr) &&
         cache_.Time->SteadyNanos() - given.At < RecentStatNanos && (st.st_mode & 07777) == mode;
}

void HostDos::SetAttributes(std::string_view path, uint8_t attr) {
  DirRef dir;
  ResolvedPath r;
  int code = Resolve(path, r);
  if (code == 0) {
    if (r.Upper.empty()) {
      code = DosPathNotFound;
    } else if (r.Entry == nullptr) {
      code = DosFileNotFound;
    } else if (attr & (AttrVolume | AttrDirectory)) {
      code = DosAccessDenied;
    } else if (DriveReadOnly(r.Drive)) {
      code = DosWriteProtected;
    } else if (!AttributesThere(EntryHostPath(r), attr)) {
      // The entry is changed through a descriptor of its own, opened in its
      // checked directory by its name alone (where a link leads, checked
      // there).
      code = ChangeCodeIn(*r.Parent, r.Entry->Host, r.Entry->Link, dir);
    }
  }
  if (code != 0) {
    NoteFailure(code);
    dosError_ = code;
    return;
  }
  const std::string host = EntryHostPath(r);
  callHost_ = host;
  ForgetMade(host);
  struct stat st {};
  const int follow = r.Entry->Link ? 0 : AT_SYMLINK_NOFOLLOW;
  if (!RecentStat(host, st) &&
      (dir.Fd < 0 || fstatat(dir.Fd, r.Entry->Host.c_str(), &st, follow) != 0)) {
    ++changes_;
    dosError_ = DosCodeForErrno(errno, true);
    NoteFailure(dosError_);
    return;
  }
  ++changes_;
  // A file with other hard links shares its attributes with them: bits
  // cleared (before the name is replaced, or removed) are kept for this
  // name alone, and a replacement gives them to the new file.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    const ClearedAttributes* known = ClearedFor(host, st.st_dev, st.st_ino);
    const bool kept = known != nullptr;
    struct stat now {};
    uint8_t shown = 0;
    if (kept) {
      shown = known->Attr;
    } else if (!StatHostEntry(host, r.Entry->Host, now, shown, nullptr, nullptr, hideDotFiles_)) {
      dosError_ = DosCodeForErrno(errno, true);
      NoteFailure(dosError_);
      return;
    }
    if ((attr & ~shown) == 0) {
      // Whoever may not change the file's attributes may not clear them
      // for the name either.
      if (st.st_uid != geteuid() && geteuid() != 0) {
        dosError_ = DosAccessDenied;
        errno = EPERM;
        NoteFailure(dosError_);
        return;
      }
      ForgetCleared(host);
      if (attr != shown || kept) {
        cleared_.Keep(host, st.st_dev, st.st_ino, attr);
      }
      dosError_ = 0;
      return;
    }
    ForgetCleared(host);
  }
  const uint8_t stored = static_cast<uint8_t>(attr | (S_ISDIR(st.st_mode) ? AttrDirectory : 0));
  const std::string value = FormatDosAttrib(stored);
  // The value is written while the entry is writable: before taking write
  // permission away, after giving it back.
  // The work ahead gave a copy that took its name just now this very value.
  const GivenStore given = std::exchange(givenStore_, GivenStore{});
  const bool valueThere = given.Path == host && given.Dev == st.st_dev && given.Ino == st.st_ino &&
                          given.Value == value &&
                          cache_.Time->SteadyNanos() - given.At < RecentStatNanos;
  EntryForChange entry;
  auto open = [&]() {
    if (entry.Fd < 0)
      entry.Code = OpenEntryForChange(dir.Fd, r.Entry->Host, r.Entry->Link, st, entry);
    return entry.Code;
  };
  auto writeValue = [&]() {
    if (valueThere) return 0;
    if (!losses_.StoreRefused(st.st_dev)) {
      if (const int opened = open(); opened != 0) return opened;
      if (entry.SetStore(value) == 0) return 0;
      if (errno != ENOTSUP && errno != EOPNOTSUPP) return DosCodeForErrno(errno, true);
      losses_.NoteStoreRefused(st.st_dev);
    }
    // A file system without extended attributes: the call succeeds, and the
    // bits that differ from what such an entry shows are lost. The caller
    // is told once per drive.
    constexpr uint8_t Kept = AttrHidden | AttrSystem | AttrArchive;
    const bool isDir = S_ISDIR(st.st_mode);
    const std::string& name = r.Entry->Host;
    const uint8_t shown = HostEntryAttributes(isDir, true, DotNameHidden(name, hideDotFiles_), {});
    losses_.NoteLoss(r.Drive, static_cast<uint8_t>((attr ^ shown) & Kept));
    return 0;
  };
  bool modeWritten = false;
  auto writeMode = [&]() {
    const mode_t mode =
        (attr & AttrReadOnly) ? (st.st_mode & 07777 & ~0222) : ((st.st_mode & 07777) | S_IWUSR);
    if ((st.st_mode & 07777) == mode) return 0;
    if (const int opened = open(); opened != 0) return opened;
    modeWritten = true;
    return entry.SetMode(mode) == 0 ? 0 : DosCodeForErrno(errno, true);
  };
  // A copy that is still landing expects the change time this leaves it:
  // the file as the change left it, through the descriptor it was made by.
  auto look = [&](struct stat& now) {
    if (entry.Fd >= 0) return fstat(entry.Fd, &now) == 0;
    const int flags = r.Entry->Link ? 0 : AT_SYMLINK_NOFOLLOW;
    if (dir.Fd >= 0) return fstatat(dir.Fd, r.Entry->Host.c_str(), &now, flags) == 0;
    return stat(host.c_str(), &now) == 0;
  };
  code = NoteOwnChange(landing_, st.st_dev, st.st_ino, look, [&](bool& touched) {
    int c = 0;
    if (attr & AttrReadOnly) {
      c = writeValue();
      if (c == 0) c = writeMode();
    } else {
      c = writeMode();
      if (c == 0) c = writeValue();
    }
    touched = !valueThere || modeWritten;
    return c;
  });
  if (code == 0) {
    // What the next call of the step would read: the same file with the
    // mode just given.
    st.st_mode = (st.st_mode & ~07777) | ((attr & AttrReadOnly) ? (st.st_mode & 07777 & ~0222)
                                                                : ((st.st_mode & 07777) | S_IWUSR));
    KeepStat(host, st);
  } else {
    NoteFailure(code);
  }
  dosError_ = code;
}

bool HostDos::TakeAttributeLoss(AttributeLoss& loss) { return losses_.Take(loss); }

void HostDos::SetFileDateTime(FileHandle file, PackedDateTime time) {
  ++changes_;
  HostFile* f = File(file);
  if (f == nullptr) {
    dosError_ = DosInvalidHandle;
    return;
  }
  // A file opened for reading may lie anywhere that reading reaches.
  if (f->ChangeCode == HostFile::NotKnownYet) f->ChangeCode = ChangeCodeOfFile(f->Fd);
  if (f->ChangeCode != 0) {
    dosError_ = f->ChangeCode;
    errno = 0;
    NoteFailure(dosError_);
    return;
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, {PackedToHostTime(time), 0}};
  // A file that lands dated at the oldest date first is dated when it
  // closes: until then nothing shows its date but the services.
  f->TimeDeferred = landing_.On() && f->Pending;
  // A file made ahead may have the date already.
  const bool given = f->Untouched && f->Work->DateSet && f->Work->Date == times[1].tv_sec;
  if (!f->TimeDeferred && !given) {
    f->Untouched = false;
    if (futimens(f->Fd, times) != 0) {
      dosError_ = DosCodeForErrno(errno, true);
      NoteFailure(dosError_);
      return;
    }
  }
  // Kept until the file is closed, as DOS keeps it in the directory entry.
  f->TimeSet = true;
  f->WrittenAfterTime = false;
  f->Time = times[1];
  dosError_ = 0;
}

bool HostDos::ReadOnlyEntry(const std::string& host) {
  // An entry that cannot be read is left to the host call that follows.
  struct stat st {};
  uint8_t attr = 0;
  if (!StatHostEntry(host, std::string(), st, attr)) return false;
  if (const ClearedAttributes* c = ClearedFor(host, st.st_dev, st.st_ino)) attr = c->Attr;
  return (attr & AttrReadOnly) != 0;
}

}  // namespace zeltra
