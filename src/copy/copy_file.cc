// Copies one file to one target path and reports the outcome as a CopyResult.
//
// The checks run in a fixed order, each ending the call with its own result:
// the paths, memory, the source, the target (with the overwrite question),
// free space, the readable source, and whether source and target are one
// file; then the transfer in CopyBufferSize blocks through one heap buffer;
// then the date, the closes, the size of the written file, its attributes,
// and optionally deleting the source and replacing the target through a
// temporary file. Every failure leaves through CommonExit, which closes what
// is open and returns the buffer. A created file takes its name only when it
// is closed, so a failure before that gives the target file up and leaves
// the target as it was, an older file whole or nothing; the size of what was
// written is held against the source's before the close for that reason.
//
// Each DOS service is checked on its own channel right after the call: the
// DOS error variable for searches, attributes and dates, the input/output
// result (cleared by reading it) for everything that opens, moves or removes.
#include "copy/copy_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "base/cp437.h"
#include "base/program_exit.h"
#include "copy/overwrite_prompt.h"
#include "copy/progress_line.h"
#include "dos/dos_services.h"
#include "screen/screen.h"

namespace zeltra {
namespace {

// The buffer plus the heap's bookkeeping for it.
constexpr uint32_t MemoryNeeded = 0xA010;
constexpr uint8_t SourceMask = 0xE1;
constexpr uint8_t SourceMaskHidden = MaskEveryFile;
constexpr uint8_t TargetMask = 0x3F;
constexpr uint8_t WrittenMask = 0x27;
constexpr std::string_view TempName = "c$cpy%%.tmp";
// The most one move of the transfer asks for: a whole number of blocks of
// every file system, so that data can be shared piece by piece.
constexpr uint32_t LargestMove = uint32_t{1} << 30;
// What one move takes while the status line of a long copy is shown.
constexpr uint32_t StatusLineMove = uint32_t{1} << 20;

constexpr int KeyCtrlC = 3;
constexpr int KeyEsc = 27;

// Progress display, in columns and rows of the current window.
constexpr int ProgressColumn = 5;
constexpr int SourceRow = 2;
constexpr int TargetFileRow = 3;
constexpr int TargetDirRow = 4;
constexpr int CountRow = 6;
constexpr int ClosingRow = 7;

// Everything one call holds.
struct CopyState {
  Io& io;
  uint16_t Flags = 0;
  std::string Source{};
  std::string Target{};
  std::string TempPath{};
  DirSearchRecord SourceRec{};
  DirSearchRecord TargetRec{};
  bool TargetExists = false;
  // The temporary path names the source (found under another spelling or as
  // a link): writing it would destroy the data being copied.
  bool TempIsSource = false;
  // The path that the target file is bound to: the target, or the temporary
  // file when an existing target is replaced through it.
  std::string WrittenPath{};
  bool UseTemp = false;
  FileHandle SourceFile = NoFile;
  FileHandle TargetFile = NoFile;
  uint8_t* Buffer = nullptr;
  uint16_t LastRead = 0;
  uint16_t LastWritten = 0;
  // Kept wide so that files beyond 4 GiB are counted whole.
  uint64_t BytesCopied = 0;
  int LastIoResult = 0;
  int CountColumnAt = 0;
  int CountRowAt = 0;
  size_t CountWidth = 0;
  ProgressLine Progress{};
};

bool Has(const CopyState& s, uint16_t bit) { return (s.Flags & bit) != 0; }

// Index (from 1) of the last backslash, 0 when there is none.
size_t LastBackslash(std::string_view path) {
  const size_t at = path.rfind('\\');
  return at == std::string_view::npos ? 0 : at + 1;
}

std::string DecimalText(uint64_t value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return std::string(digits.data(), end);
}

// The drive of the path's expansion, which is all of it that this needs:
// the letter before a colon, else the current drive.
uint8_t DriveNumber(DosServices& dos, std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return static_cast<uint8_t>(dos.CurrentDrive());
  return static_cast<uint8_t>(UpCaseCP437(static_cast<uint8_t>(path[0])) - 64);
}

// Reads and so clears the input/output result, keeping it for the messages.
int TakeIoResult(CopyState& s) {
  s.LastIoResult = s.io.Dos.IoResult();
  return s.LastIoResult;
}

void WriteProgressLine(CopyState& s, int row, std::string_view label, std::string_view text) {
  MoveCursor(s.io.Screen, ProgressColumn, row);
  WriteScreen(s.io, std::string(label) + std::string(text));
  ClearToLineEnd(s.io.Screen);
}

void DrawProgress(CopyState& s) {
  const size_t slash = LastBackslash(s.Target);
  WriteProgressLine(s, SourceRow, "Source file: ", s.SourceRec.Name);
  WriteProgressLine(s, TargetFileRow, "Target file: ", std::string_view(s.Target).substr(slash));
  WriteProgressLine(s, TargetDirRow, "Target dir : ", std::string_view(s.Target).substr(0, slash));
  WriteProgressLine(s, CountRow, "Bytes copied: ", "");
  s.CountColumnAt = CursorColumn(s.io.Screen);
  s.CountRowAt = CursorRow(s.io.Screen);
}

void UpdateProgress(CopyState& s) {
  MoveCursor(s.io.Screen, s.CountColumnAt, s.CountRowAt);
  ClearToLineEnd(s.io.Screen);
  std::string count = DecimalText(s.BytesCopied);
  if (count.size() < s.CountWidth) count.insert(0, s.CountWidth - count.size(), ' ');
  WriteScreen(s.io, count);
}

void CloseIfOpen(CopyState& s, FileHandle& file) {
  if (file == NoFile) return;
  s.io.Dos.Close(file);
  s.io.Dos.IoResult();
  file = NoFile;
}

// A target file still open is incomplete or cannot be trusted: it never
// takes the target's name, which keeps what it held.
void AbandonIfOpen(CopyState& s, FileHandle& file) {
  if (file == NoFile) return;
  s.io.Dos.Abandon(file);
  s.io.Dos.IoResult();
  file = NoFile;
}

bool IsSourceFailure(CopyResult r) {
  return r == CopyNoSource || r == CopySourceOpenFailed || r == CopyReadFailed ||
         r == CopySourceCloseFailed;
}

CopyResult CommonExit(CopyState& s, CopyResult r) {
  DosServices& dos = s.io.Dos;
  CloseIfOpen(s, s.SourceFile);
  AbandonIfOpen(s, s.TargetFile);
  if (Has(s, ShowMessages)) {
    if (dos.DosError() == DosWriteProtected || s.LastIoResult == DosWriteProtected) {
      WriteScreen(s.io, "Disk is write-protected.");
    }
    if (IsSourceFailure(r)) WriteScreenLine(s.io, "Source file error.");
  }
  if (s.Buffer != nullptr) {
    dos.HeapRelease(s.Buffer, CopyBufferSize);
    s.Buffer = nullptr;
  }
  if (Has(s, ShowProgress)) {
    MoveCursor(s.io.Screen, 1, ClosingRow);
    ClearToLineEnd(s.io.Screen);
  }
  return r;
}

// The checks of an existing target, and its question. Returns CopyDone to go
// on, else the result to exit with.
CopyResult CheckTarget(CopyState& s) {
  DosServices& dos = s.io.Dos;
  dos.FindFirst(s.Target, TargetMask, s.TargetRec);
  if (dos.DosError() != 0) {
    dos.SetDosError(0);
    return CopyDone;
  }
  s.TargetExists = true;
  if (Has(s, NoOverwrite)) return CopyTargetExists;
  if ((s.TargetRec.Attr & (AttrDirectory | AttrVolume)) != 0) return CopyTargetIsDirectory;
  if (Has(s, ViaTempFile)) {
    // The temporary file must be neither the target itself (the target
    // would be deleted after the copy went into it) nor the source (creating
    // it would truncate the data being copied).
    DirSearchRecord temp;
    dos.FindFirst(s.TempPath, TargetMask, temp);
    if (dos.DosError() != 0) {
      dos.SetDosError(0);
      s.UseTemp = true;
    } else {
      s.UseTemp = !SameEntry(temp, s.TargetRec);
      s.TempIsSource = SameEntry(temp, s.SourceRec);
    }
    if (s.UseTemp) s.WrittenPath = s.TempPath;
  }
  const bool readOnly = (s.TargetRec.Attr & AttrReadOnly) != 0;
  if (Has(s, ConfirmOverwrite) || (!Has(s, OverwriteReadOnly) && readOnly)) {
    switch (OverwritePrompt(s.io, s.SourceRec.Name, readOnly)) {
      case OverwriteAnswer::Abort:
        return CopyEscaped;
      case OverwriteAnswer::No:
        return CopyNotDone;
      case OverwriteAnswer::Yes:
        break;
    }
  }
  const uint8_t protect = AttrReadOnly | AttrHidden | AttrSystem;
  if ((s.TargetRec.Attr & protect) != 0) {
    dos.SetAttributes(s.Target, static_cast<uint8_t>(s.TargetRec.Attr & 0xF8));
    if (dos.DosError() > 0) return CopyTargetLocked;
  }
  return CopyDone;
}

// The bytes this call wrote against the source's size in its search record,
// cut as the DOS view cuts sizes.
bool CopiedTheSourcesSize(const CopyState& s) {
  return std::min<uint64_t>(s.BytesCopied, UINT32_MAX) == s.SourceRec.Size;
}

// Whether the written file, found again, has the source's size. In the DOS
// view sizes above 4 GiB all read as 4,294,967,295, so the size found is also
// held against the bytes this call wrote, cut the same way: a file of that
// size is then known to have received at least as many bytes, and every
// smaller one exactly its bytes.
bool WrittenSizeMatches(CopyState& s) {
  DosServices& dos = s.io.Dos;
  DirSearchRecord written;
  dos.FindFirst(s.WrittenPath, WrittenMask, written);
  if (dos.DosError() > 0) return false;
  return written.Size == s.SourceRec.Size && CopiedTheSourcesSize(s);
}

// Counts bytes that reached the target and shows them.
void Moved(CopyState& s, uint64_t bytes) {
  s.BytesCopied += bytes;
  if (Has(s, ShowProgress)) UpdateProgress(s);
  TickProgressLine(s.Progress, s.io.Screen, s.BytesCopied);
}

// Whether a person asked for the copy to stop, with Esc or Ctrl-C while the
// status line shows; the key is left for the caller. Any other key typed then
// is dropped, as the walk drops one between files. The keyboard is looked at
// from the start of the copy, which is also where a signal that ends the run
// is noticed.
bool StopAsked(CopyState& s) {
  if (!s.Progress.Enabled) return false;
  Kit& kit = s.io.Screen;
  while (s.Progress.Row && KeyWaiting(kit)) {
    const int key = PeekKeyCode(kit);
    if (key == KeyEsc || key == KeyCtrlC) return true;
    ReadKeyCode(kit);
  }
  if (!s.Progress.Row) KeyWaiting(kit);
  return false;
}

// The first block, read before the target was created, is written from the
// buffer; the rest moves from file to file through the services, which do it
// inside the host where they can. Each move reports like a read followed by
// a write. With the progress display a move takes one block, so that the
// count is drawn once per block as the data arrives; with the status line of
// a long copy, a piece small enough for the line to follow the copy even
// over a slow link; without either, as much as the services will move at
// once.
CopyResult Transfer(CopyState& s) {
  DosServices& dos = s.io.Dos;
  if (s.LastRead == 0) return CopyDone;
  s.LastWritten = dos.Write(s.TargetFile, s.Buffer, s.LastRead);
  if (TakeIoResult(s) != 0) return CopyWriteFailed;
  if (s.LastWritten < s.LastRead) return CopyDiskFull;
  Moved(s, s.LastWritten);
  if (StopAsked(s)) return CopyStopped;
  const uint32_t step = Has(s, ShowProgress) ? CopyBufferSize
                        : s.Progress.Enabled ? StatusLineMove
                                             : LargestMove;
  for (;;) {
    const TransferCount moved =
        dos.Transfer(s.SourceFile, s.TargetFile, step, s.Buffer, CopyBufferSize);
    if (TakeIoResult(s) != 0) return moved.SourceFailed ? CopyReadFailed : CopyWriteFailed;
    if (moved.Written < moved.Read) return CopyDiskFull;
    if (moved.Read == 0) return CopyDone;
    Moved(s, moved.Written);
    if (StopAsked(s)) return CopyStopped;
  }
}

CopyResult Copy(CopyState& s, std::string_view source, std::string_view target) {
  DosServices& dos = s.io.Dos;
  source = source.substr(0, DosPathLimit);
  target = target.substr(0, DosPathLimit);

  s.TempPath = std::string(target.substr(0, LastBackslash(target))) + std::string(TempName);
  s.TempPath.resize(std::min(s.TempPath.size(), DosPathLimit));
  dos.SetDosError(0);
  dos.IoResult();
  s.Source = UpperAscii(source);
  s.Target = UpperAscii(target);

  if (s.Source == s.Target) return CommonExit(s, CopySamePath);
  if (dos.HeapFree() < MemoryNeeded) return CopyNoMemory;

  dos.FindFirst(s.Source, Has(s, IncludeHidden) ? SourceMaskHidden : SourceMask, s.SourceRec);
  if (dos.DosError() > 0) return CommonExit(s, CopyNoSource);
  if (Has(s, SkipEmpty) && s.SourceRec.Size == 0) return CommonExit(s, CopyNotDone);

  // The memory test counts all free memory together; when no single block
  // holds the buffer the call ends as if memory were short, with nothing
  // drawn and nothing touched.
  s.Buffer = dos.HeapAllocate(CopyBufferSize);
  if (s.Buffer == nullptr) return CopyNoMemory;
  s.WrittenPath = s.Target;

  if (Has(s, ShowProgress)) DrawProgress(s);
  if (const CopyResult r = CheckTarget(s); r != CopyDone) return CommonExit(s, r);

  // A copy that shares its source's data, or keeps its holes, takes less
  // room than its size: a disk with less free than the size may still
  // take it.
  const int32_t free = dos.FreeSpace(DriveNumber(dos, target));
  if (free < static_cast<int32_t>(s.SourceRec.Size) &&
      (free < 0 ||
       free < static_cast<int64_t>(dos.RoomNeeded(s.Source, s.Target, s.SourceRec.Size))))
    return CommonExit(s, free < 0 ? CopyNoTargetDrive : CopyNoSpace);

  s.SourceFile = dos.Open(s.Source, OpenReadDenyWrite);
  if (TakeIoResult(s) != 0) return CommonExit(s, CopySourceOpenFailed);
  s.LastRead = dos.Read(s.SourceFile, s.Buffer, CopyBufferSize);
  if (TakeIoResult(s) != 0) return CommonExit(s, CopyReadFailed);
  if (s.LastRead == 0 && s.SourceRec.Size > 0) return CommonExit(s, CopyReadFailed);

  if (s.TargetExists && (SameEntry(s.SourceRec, s.TargetRec) || s.TempIsSource)) {
    return CommonExit(s, CopySameFile);
  }

  s.TargetFile = dos.Create(s.WrittenPath);
  if (TakeIoResult(s) != 0) return CommonExit(s, CopyCreateFailed);

  s.CountWidth = DecimalText(s.SourceRec.Size).size() + 1;
  // A long copy shows a status line on a terminal, unless the progress
  // display that the flags ask for is there.
  if (!Has(s, ShowProgress))
    StartProgressLine(s.Progress, s.io.Screen, s.SourceRec.Name, s.SourceRec.Size);
  const CopyResult transferred = Transfer(s);
  EndProgressLine(s.Progress, s.io.Screen);
  if (transferred != CopyDone) return CommonExit(s, transferred);

  dos.SetFileDateTime(s.TargetFile, s.SourceRec.Time);
  if (dos.DosError() > 0) return CommonExit(s, CopyDateFailed);

  // A source that grew or shrank while it was read gives a copy of another
  // size, found here before it takes the target's name. The source's close
  // is reported first, as it would come before the search for the size.
  if (!CopiedTheSourcesSize(s)) {
    AbandonIfOpen(s, s.TargetFile);
    dos.Close(s.SourceFile);
    s.SourceFile = NoFile;
    if (TakeIoResult(s) != 0) return CommonExit(s, CopySourceCloseFailed);
    return CommonExit(s, CopySizeMismatch);
  }
  dos.Close(s.TargetFile);
  s.TargetFile = NoFile;
  if (TakeIoResult(s) != 0) return CommonExit(s, CopyTargetCloseFailed);
  dos.Close(s.SourceFile);
  s.SourceFile = NoFile;
  if (TakeIoResult(s) != 0) return CommonExit(s, CopySourceCloseFailed);

  if (!WrittenSizeMatches(s)) return CommonExit(s, CopySizeMismatch);

  const uint8_t attr = Has(s, KeepAttributes)
                           ? s.SourceRec.Attr
                           : static_cast<uint8_t>(s.SourceRec.Attr | AttrArchive);
  dos.SetAttributes(s.WrittenPath, attr);
  if (dos.DosError() > 0) return CommonExit(s, CopyAttributesFailed);

  // From here on the copy stands; what follows cannot undo it, so its
  // failures are not reported.
  if (Has(s, DeleteSource)) {
    dos.SetAttributes(s.Source, 0);
    dos.Delete(s.Source);
    dos.IoResult();
  }
  if (s.UseTemp) {
    dos.Delete(s.Target);
    dos.IoResult();
    dos.Rename(s.WrittenPath, s.Target);
    dos.IoResult();
  }
  dos.HeapRelease(s.Buffer, CopyBufferSize);
  s.Buffer = nullptr;
  return CopyDone;
}

}  // namespace

CopyResult CopyFile(Io& io, std::string_view source, std::string_view target, uint16_t flags) {
  CopyState state{.io = io, .Flags = flags};
  try {
    return Copy(state, source, target);
  } catch (const ProgramExit&) {
    // The run ends in the middle of the copy: the target keeps what it held.
    EndProgressLine(state.Progress, io.Screen);
    CloseIfOpen(state, state.SourceFile);
    AbandonIfOpen(state, state.TargetFile);
    if (state.Buffer != nullptr) io.Dos.HeapRelease(state.Buffer, CopyBufferSize);
    throw;
  }
}

}  // namespace zeltra
