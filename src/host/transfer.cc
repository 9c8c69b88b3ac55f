// Moving data from one open file to another inside the host.
//
// A transfer does what reading a piece of the source and writing it to the
// target would, in the cheapest way the host allows, tried in this order:
// - sharing the source's data with the target (FICLONERANGE), where the
//   file system can (btrfs, XFS): no data moves at all;
// - copying inside the kernel (copy_file_range), without the data passing
//   through the process;
// - reading and writing through the caller's buffer.
// A file the services created and are appending to keeps the source's holes
// as holes (SEEK_DATA, SEEK_HOLE): a sparse source takes no more room at the
// target than at the source, and its data, where there is a megabyte or
// more of it, is given its room on the disk before it moves.
//
// The outcome is the one reading and writing would report. A failure of a
// kernel copy tells neither which of the two files failed nor how much
// arrived, so the same piece is moved again by reading and writing, which
// report both exactly; a full disk is a short count, never an error.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host/host_class.h"

namespace zeltra {
namespace {

// Errors that say the host cannot share data between these two files, or
// cannot copy between them in the kernel, rather than that a file failed.
bool NotSupportedHere(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == EXDEV || err == EINVAL || err == ENOSYS ||
         err == ENOTTY || err == EBADF || err == ETXTBSY || err == EPERM;
}

bool FullDisk(int err) { return err == ENOSPC || err == EDQUOT; }

struct Moving {
  HostFile& From;
  HostFile& To;
  uint8_t* Buffer;
  uint16_t BufferSize;
  TransferCount Moved{};
  int Code = 0;  // the failure, once there is one
  bool Stopped = false;
  // The last bytes moved were a hole passed over: the target does not reach
  // its position yet.
  bool EndsInHole = false;

  void Advance(uint64_t bytes, uint64_t written) {
    From.Pos += bytes;
    To.Pos += written;
    Moved.Read += static_cast<uint32_t>(bytes);
    Moved.Written += static_cast<uint32_t>(written);
    EndsInHole = false;
  }
  void PassHole(uint64_t bytes) {
    Advance(bytes, bytes);
    EndsInHole = true;
  }
  void Fail(int err, bool source) {
    Code = DosCodeForErrno(err, true);
    Moved.SourceFailed = source;
    Stopped = true;
  }
};

// Shares the next Length bytes of the source with the target. False when
// the host cannot; then nothing has changed.
bool Share(Moving& m, uint64_t length) {
  if (m.To.NoClone) return false;
  struct file_clone_range range {};
  range.src_fd = m.From.Fd;
  range.src_offset = m.From.Pos;
  range.src_length = length;
  range.dest_offset = m.To.Pos;
  if (ioctl(m.To.Fd, FICLONERANGE, &range) != 0) {
    // Any refusal (a file system without shared data, two file systems,
    // offsets off the file system's blocks) holds for the rest of the file.
    m.To.NoClone = true;
    return false;
  }
  m.Advance(length, length);
  return true;
}

// Moves up to Length bytes by reading and writing through the buffer.
void ReadAndWrite(Moving& m, uint64_t length) {
  while (length > 0 && !m.Stopped) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, m.BufferSize));
    ssize_t got = 0;
    do {
      got = pread(m.From.Fd, m.Buffer, piece, static_cast<off_t>(m.From.Pos));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return m.Fail(errno, true);
    if (got == 0) {
      m.Stopped = true;  // the source ended early: it shrank
      return;
    }
    size_t stored = 0;
    while (stored < static_cast<size_t>(got)) {
      const ssize_t n = pwrite(m.To.Fd, m.Buffer + stored, static_cast<size_t>(got) - stored,
                               static_cast<off_t>(m.To.Pos + stored));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !FullDisk(errno)) {
        m.Advance(static_cast<uint64_t>(got), stored);
        return m.Fail(errno, false);
      }
      if (n <= 0) break;
      stored += static_cast<size_t>(n);
    }
    m.Advance(static_cast<uint64_t>(got), stored);
    if (stored < static_cast<size_t>(got)) {
      m.Stopped = true;  // the disk is full
      return;
    }
    length -= static_cast<uint64_t>(got);
  }
}

// The kernel copies a file inside one file system in pieces of this many
// bytes, each written to the target's page cache at once. The cache takes a
// piece in as few and as large pages as the piece's offset allows: a piece
// at an offset that is no multiple of the piece size lands in small pages,
// each paid for in allocation, accounting and write-out. A copy that starts
// after the first block of a file (40,960 bytes, a multiple of 8 KiB only)
// would so take four times as many pages as one from the file's start, and
// move at the speed of a small-block loop.
constexpr uint64_t KernelPiece = uint64_t{64} << 10;

// How much of Length bytes at Offset to move first so that the rest starts
// on a piece boundary: nothing when it already does, or when less than a
// piece would follow (a block-sized move gains nothing by a second call).
uint64_t UpToPieceBoundary(uint64_t offset, uint64_t length) {
  const uint64_t head = (KernelPiece - offset % KernelPiece) % KernelPiece;
  return head < length && length - head >= KernelPiece ? head : 0;
}

// Moves up to Length bytes of data (no hole) in the kernel where it can.
void CopyData(Moving& m, uint64_t length) {
  while (length > 0 && !m.Stopped && !m.To.NoCopyRange) {
    loff_t in = static_cast<loff_t>(m.From.Pos);
    loff_t out = static_cast<loff_t>(m.To.Pos);
    const uint64_t head = UpToPieceBoundary(m.To.Pos, length);
    const uint64_t piece = head > 0 ? head : std::min<uint64_t>(length, 1u << 30);
    const ssize_t n = copy_file_range(m.From.Fd, &in, m.To.Fd, &out, static_cast<size_t>(piece), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (NotSupportedHere(errno)) m.To.NoCopyRange = true;
      // Whatever went wrong, reading and writing the piece tells exactly
      // which file failed and how much arrived.
      break;
    }
    if (n == 0) {
      m.Stopped = true;  // the source ended early: it shrank
      return;
    }
    m.Advance(static_cast<uint64_t>(n), static_cast<uint64_t>(n));
    length -= static_cast<uint64_t>(n);
  }
  if (length > 0 && !m.Stopped) ReadAndWrite(m, length);
}

// Data this large is given its room at the target before it moves.
constexpr uint64_t ReserveFrom = uint64_t{1} << 20;

// Gives Length bytes beyond the end of a file the services are appending to
// their room on the disk at once (past the file's end, so its size does not
// change), where the file system can. Writing into room given before costs
// the file system far less than finding room for every page as it is
// written. Only what the source holds as data is given room, so the holes
// stay holes. A refusal changes nothing: the writes find room as before,
// and a disk that is full reports as a short count as always. Room that a
// copy stopped early leaves unused goes with the unfinished file.
void Reserve(const HostFile& target, uint64_t length) {
  if (length < ReserveFrom) return;
  (void)fallocate(target.Fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(target.Pos),
                  static_cast<off_t>(length));
}

}  // namespace

TransferCount HostDos::Transfer(FileHandle from, FileHandle to, uint32_t count, uint8_t* buffer,
                                uint16_t bufferSize) {
  ++changes_;
  HostFile* source = File(from);
  HostFile* target = File(to);
  if (source == nullptr || target == nullptr) {
    Fail(DosInvalidHandle);
    return TransferCount{.SourceFailed = source == nullptr};
  }
  if (!source->CanRead || !target->CanWrite) {
    Fail(DosAccessDenied);
    return TransferCount{.SourceFailed = !source->CanRead};
  }
  if (count == 0) return {};
  if (source->Fd == target->Fd || buffer == nullptr || bufferSize == 0) {
    // Nothing to go through: the services' own handles are never one file
    // twice, and a transfer without a buffer has no way to fall back.
    Fail(DosInvalidHandle);
    return {};
  }
  if (target->TimeSet) target->WrittenAfterTime = true;
  // The read that brought the source's position here found its end: a copy
  // of a small file asks no more.
  if (source->Pos == source->EndAt) return {};
  // How much the source holds now: a read would stop there too.
  struct stat st {};
  if (fstat(source->Fd, &st) != 0) {
    Fail(DosCodeForErrno(errno, true));
    return TransferCount{.SourceFailed = true};
  }
  const uint64_t end = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  if (source->Pos >= end) return {};
  Moving m{*source, *target, buffer, bufferSize};
  uint64_t left = std::min<uint64_t>(count, end - source->Pos);
  // Appending to a file the services made: what lies beyond its end reads
  // as zeros already, so the source's holes need not be written.
  const bool keepHoles = target->Created && target->Pos >= target->Size;
  // The source's data that a file made ahead holds already moves no more.
  if (target->Ahead > target->Pos && source->Pos == target->Pos) {
    const uint64_t there = std::min<uint64_t>(left, target->Ahead - target->Pos);
    m.Advance(there, there);
    left -= there;
  }
  if (left > 0) {
    WriteBeyondTheWork(*target);
    MakeRoomFor(*target, left);
  }
  if (left > 0 && !Share(m, left)) {
    while (left > 0 && !m.Stopped) {
      uint64_t data = source->Pos;
      uint64_t dataEnd = source->Pos + left;
      if (keepHoles) {
        const off_t d = lseek(source->Fd, static_cast<off_t>(source->Pos), SEEK_DATA);
        if (d >= 0) {
          data = static_cast<uint64_t>(d);
        } else if (errno == ENXIO) {
          data = end;  // a hole to the end
        }
        const uint64_t gap = std::min<uint64_t>(left, data > source->Pos ? data - source->Pos : 0);
        if (gap > 0) {
          m.PassHole(gap);
          left -= gap;
          continue;
        }
        const off_t h = lseek(source->Fd, static_cast<off_t>(source->Pos), SEEK_HOLE);
        if (h > static_cast<off_t>(source->Pos)) {
          dataEnd = std::min<uint64_t>(dataEnd, static_cast<uint64_t>(h));
        }
      }
      if (keepHoles) Reserve(*target, dataEnd - source->Pos);
      const uint64_t before = m.Moved.Read;
      CopyData(m, dataEnd - source->Pos);
      left -= std::min<uint64_t>(left, m.Moved.Read - before);
    }
  }
  // A hole at the end of what was moved: the target's end moves over it.
  if (m.EndsInHole) target->Untouched = false;
  if (m.EndsInHole && ftruncate(target->Fd, static_cast<off_t>(target->Pos)) != 0) {
    m.Fail(errno, false);
  }
  target->Size = std::max(target->Size, target->Pos);
  written_ += m.Moved.Written;
  if (m.Code != 0) Fail(m.Code);
  return m.Moved;
}

}  // namespace zeltra
