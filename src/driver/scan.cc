// The directory walk and the decision for each file.
//
// ScanDirectory walks one source directory: first its subdirectories (with
// the subdirectories switch), each with its whole subtree and a destination
// subdirectory made on the way, then the files that match the pattern. For
// each file it looks up the entry of the same name in the destination
// directory and copies, lists, asks or skips by the dates recorded in the two
// entries. Only directory entries are compared: a file counts as out of date
// when its destination entry is missing or strictly earlier.
//
// Every level searches its source directory twice (subdirectories, files)
// and reads its destination directory once, when the first file is looked
// up there; each file's destination entry is then found in that reading, so
// every directory is read a fixed number of times however many files it
// holds. A file that the walk copies is looked up again by name. The
// searches say what the walk reads from them (subdirectories only; names and
// dates only), so that the services read no more of each entry than that.
//
// Five places where the walk is stricter than a plain DOS walk:
// - Paths are limited to 79 characters. A subdirectory or a file whose path
//   would be cut is not handled at all (a cut path names another place) and is
//   reported as skipped.
// - A destination subdirectory that cannot be made is reported, and the
//   files of its source subdirectory are not tried: each would fail alike.
// - A destination inside the source tree would be reached by the walk and
//   copied into itself again and again; the source subdirectory that is the
//   destination directory itself is not walked.
// - A source subdirectory that is one of its own ancestors on the host (a
//   symbolic link to "." or ".."), the walk's first directory or one above
//   it (also above the drive's root), or a destination directory the walk is
//   copying into would be walked again inside itself until the paths grow
//   too long; it is not walked, and is reported. A subdirectory is looked at
//   again as the walk enters it, and the directory it lists is checked
//   once more, so one that turned into such a link after its parent was
//   listed is refused too.
// - A source directory whose search fails for another reason than holding
//   nothing (it cannot be read) is named as skipped, and its files count as
//   files that could not be copied.
//
// Every skip that leaves a file due without a copy counts as a failure for
// the run's exit status, as a failed copy does; a person's answer to the
// read-only window does not.
#include "driver/scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cp437.h"
#include "base/program_exit.h"
#include "copy/copy_file.h"
#include "dos/rules/names.h"
#include "driver/hints.h"
#include "driver/reasons.h"

namespace zeltra {

namespace {

constexpr size_t PatternLimit = 12;

// Attribute masks of the three searches. The subdirectory pass finds
// subdirectories that are neither hidden nor system; the file pass finds
// every file, hidden and system ones included; the destination lookup finds
// a file or a subdirectory of the name.
constexpr uint8_t SubdirectoryMask = 0x10;
constexpr uint8_t FileMask = MaskEveryFile;
constexpr uint8_t LookupMask = MaskEveryEntry;
constexpr uint8_t DirectoryLookupMask = AttrDirectory | AttrHidden | AttrSystem;

constexpr int KeyCtrlC = 3;
constexpr int KeyEsc = 27;

constexpr std::string_view ReportExisting = "Report only: ";
constexpr std::string_view ReportMissing = "Report Only: ";

// The destination directory, as the walk recognises it among the source
// subdirectories: by the identity of its host directory (two drives may lead
// to the same place) and by its full DOS path. A drive's root has no entry of
// its own to find; its identity is that of the ".." entry of a subdirectory
// it holds, known once the walk has made one there.
struct DestinationDirectory {
  std::string Dir;  // as the scan was given it, ending with a backslash
  bool IdentityKnown = false;
  SearchIdentity Id{};
  std::string FullPath;  // no backslash at the end, except at a root
  bool Root = false;
};

// Per-file state. It is used only while one file is handled, never across a
// recursive call, so one instance serves every level of the walk.
struct FileState {
  DirSearchRecord DestRecord;
  DateTimeRecord SourceTime;
  DateTimeRecord DestTime;
  bool DestExists = false;
  CopyResult Result = CopyDone;
  uint8_t Answer = 0;
  int SavedRow = 1;
  uint32_t SourceSize = 0;
};

// The entries of the destination directory of the level whose files are
// being handled, as one search with the lookup's mask found them, sorted by
// DOS name. The file pass asks for its names in the order its own search
// gives them, which is the same order, so a cursor that moves forward finds
// each one with a comparison or two; a name out of order is found by
// halving. The names of entries copied since are looked up again.
//
// Those names are kept as 32-bit hashes in an open-addressed table of at
// most half load: a directory of a million new files costs 8 MiB for them.
// Another name of the same hash only costs it a look of its own.
class NameHashes {
 public:
  void Clear() {
    slots_.clear();
    used_ = 0;
  }
  bool Empty() const { return used_ == 0; }
  void Insert(const std::string& name) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    uint32_t& slot = slots_[Probe(Hash(name))];
    if (slot == 0) {
      slot = Hash(name);
      ++used_;
    }
  }
  bool MayHold(const std::string& name) const {
    return used_ != 0 && slots_[Probe(Hash(name))] != 0;
  }

 private:
  // Never 0, which marks a free slot.
  static uint32_t Hash(const std::string& name) {
    const uint64_t h = std::hash<std::string>{}(name);
    const auto folded = static_cast<uint32_t>(h ^ (h >> 32));
    return folded == 0 ? 1 : folded;
  }
  size_t Probe(uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t i = (hash * size_t{0x9E3779B1u}) & mask;
    while (slots_[i] != 0 && slots_[i] != hash) i = (i + 1) & mask;
    return i;
  }
  void Grow() {
    std::vector<uint32_t> old =
        std::exchange(slots_, std::vector<uint32_t>(std::max<size_t>(64, 2 * slots_.size())));
    for (const uint32_t hash : old) {
      if (hash != 0) slots_[Probe(hash)] = hash;
    }
  }

  std::vector<uint32_t> slots_;  // a power of two of them, or none
  size_t used_ = 0;
};

// A search record as the destination entries keep it: its name inline (a
// DOS name has at most 12 characters), 44 bytes in place of 64. They sit in
// a deque, which grows without moving what it holds: a directory of a
// million entries never needs twice their room at once.
struct KeptRecord {
  std::array<uint8_t, 21> Reserved{};
  uint8_t Attr = 0;
  char Name[13] = {};
  PackedDateTime Time = 0;
  uint32_t Size = 0;

  static constexpr size_t MaxName = sizeof(Name) - 1;
  std::string_view NameView() const { return Name; }
  static KeptRecord Of(const DirSearchRecord& rec) {
    KeptRecord k;
    k.Reserved = rec.Reserved;
    k.Attr = rec.Attr;
    rec.Name.copy(k.Name, MaxName);
    k.Time = rec.Time;
    k.Size = rec.Size;
    return k;
  }
  void To(DirSearchRecord& rec) const {
    rec.Reserved = Reserved;
    rec.Attr = Attr;
    rec.Name.assign(Name);
    rec.Time = Time;
    rec.Size = Size;
  }
};

struct DestinationEntries {
  std::string Dir;
  bool Read = false;
  std::deque<KeptRecord> Sorted;
  size_t Cursor = 0;
  NameHashes Changed;  // names copied since the reading
};

bool NameBefore(const KeptRecord& rec, const std::string& name) { return rec.NameView() < name; }

bool SameOrder(const KeptRecord& a, const KeptRecord& b) { return a.NameView() < b.NameView(); }

const KeptRecord* FindSorted(DestinationEntries& entries, const std::string& name) {
  std::deque<KeptRecord>& sorted = entries.Sorted;
  size_t& i = entries.Cursor;
  if (i > 0 && !(sorted[i - 1].NameView() < name)) {
    i = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), name, NameBefore) -
                            sorted.begin());
  } else {
    // A few steps forward, then halving the rest.
    for (int step = 0; i < sorted.size() && sorted[i].NameView() < name; ++i) {
      if (++step == 4) {
        i = static_cast<size_t>(std::lower_bound(sorted.begin() + static_cast<std::ptrdiff_t>(i),
                                                 sorted.end(), name, NameBefore) -
                                sorted.begin());
        break;
      }
    }
  }
  if (i < sorted.size() && sorted[i].NameView() == name) return &sorted[i++];
  return nullptr;
}

struct Walk {
  Io& io;
  const RunOptions& options;
  DestinationDirectory destination;
  FileState file;
  DestinationEntries destEntries;
  ScanTally& tally;
  std::string Pattern{};
  // The source directory whose too long paths were explained last: one
  // explanation serves all of a directory's.
  std::string TooLongExplained{};
  // The host identities of the directories whose subdirectories are being
  // walked, outermost first.
  std::vector<SearchIdentity> ancestors{};
  // Those of the directory the walk began in and of every host directory
  // above it, and those of the destination directories of the levels being
  // walked: a source subdirectory that is one of them (a link) would have
  // the walk go round again.
  std::vector<SearchIdentity> above{};
  std::vector<SearchIdentity> destinations{};
  int Depth = 0;  // 0 while the walk is in the source directory it was given
};

bool Among(const std::vector<SearchIdentity>& ids, const SearchIdentity& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether a source directory of identity Id would have the walk go round:
// one of the directories it is in, on the host or in the walk, or one it is
// copying into.
bool GoesRound(const Walk& walk, const SearchIdentity& id) {
  return Among(walk.ancestors, id) || Among(walk.above, id) || Among(walk.destinations, id);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return UpCaseStringCP437(a) == UpCaseStringCP437(b);
}

std::string WithoutTrailingBackslash(std::string_view dir) {
  std::string path(dir);
  // A root ("F:\") keeps its backslash.
  if (path.size() > 1 && path.back() == '\\' && path[path.size() - 2] != ':') path.pop_back();
  return path;
}

bool IsRoot(std::string_view dir) {
  return dir.empty() || dir.back() == ':' ||
         (dir.size() >= 2 && dir.substr(dir.size() - 2) == ":\\");
}

bool FindDirectory(DosServices& dos, const std::string& path, DirSearchRecord& rec) {
  if (path.size() > DosPathLimit) return false;
  dos.FindFirst(path, DirectoryLookupMask, rec);
  return dos.DosError() == 0 && (rec.Attr & AttrDirectory) != 0;
}

// The identity of directory Dir (ending with a backslash or a colon), from
// the ".." entry of its subdirectory Name: a root has no entry of its own.
bool ParentIdentity(DosServices& dos, const std::string& dir, const std::string& name,
                    SearchIdentity& id) {
  const std::string pattern = dir + name + "\\*.*";
  if (pattern.size() > DosPathLimit) return false;
  DirSearchRecord rec;
  // "." and ".." come first.
  dos.FindFirstFor(SearchUse::Subdirectories, pattern, AttrDirectory, rec);
  for (int step = 0; step < 2 && dos.DosError() == 0; ++step) {
    if (rec.Name == "..") {
      id = IdentityOf(rec);
      return true;
    }
    dos.FindNext(rec);
  }
  return false;
}

// Learns the identity of a root destination from the ".." entry of its
// subdirectory Name.
void LearnRootIdentity(DosServices& dos, DestinationDirectory& dest, const std::string& name) {
  dest.IdentityKnown = ParentIdentity(dos, dest.Dir, name, dest.Id);
}

DestinationDirectory FindDestination(DosServices& dos, std::string_view destDir) {
  DestinationDirectory dest;
  dest.Dir = std::string(destDir);
  dest.FullPath = WithoutTrailingBackslash(ExpandFullPath(dos, destDir));
  dest.Root = IsRoot(dest.FullPath);
  // A root has no entry of its own: the services tell its identity where
  // they can (another drive letter may lead into the source tree), else it
  // comes from the first subdirectory that the walk makes there.
  DirSearchRecord rec;
  if (dest.Root) {
    dest.IdentityKnown = dos.DirectoryIdentity(destDir, dest.Id);
  } else if (FindDirectory(dos, WithoutTrailingBackslash(destDir), rec)) {
    dest.IdentityKnown = true;
    dest.Id = IdentityOf(rec);
  }
  return dest;
}

enum class Match { No, Yes, Unknown };

// Whether the source subdirectory (its path without the final backslash) is
// the destination directory itself. A root destination cannot tell before
// the walk has made its first subdirectory there.
Match IsDestination(Walk& walk, const DirSearchRecord& subdir, std::string_view sourcePath) {
  DosServices& dos = walk.io.Dos;
  const DestinationDirectory& dest = walk.destination;
  if (dest.IdentityKnown && IdentityOf(subdir) == dest.Id) return Match::Yes;
  if (SameIgnoringCase(ExpandFullPath(dos, sourcePath), dest.FullPath)) return Match::Yes;
  return dest.Root && !dest.IdentityKnown ? Match::Unknown : Match::No;
}

// Echoed text with its control characters shown, not written raw; the
// common case (none) is written as it is.
void WriteShown(Io& io, std::string_view text) {
  if (HasControls(text)) {
    WriteStdout(io, ShowControls(text));
  } else {
    WriteStdout(io, text);
  }
}

// One line for a path the walk does not handle, written also when quiet.
void ReportSkipped(Io& io, std::string_view why, std::string_view path) {
  WriteStdout(io, why);
  WriteShown(io, path);
  EndStdoutLine(io);
}

// A path skipped as too long, and how to reach it: once per directory.
void ReportTooLong(Walk& walk, const std::string& sourceDir, const std::string& destDir,
                   std::string_view path);

void CountFailure(Walk& walk, std::string_view path) {
  if (walk.tally.Failures++ == 0) walk.tally.FirstFailure = std::string(path);
}

// A skipped path whose files are due: the run did not do all it was asked.
void ReportSkippedDue(Walk& walk, std::string_view why, std::string_view path) {
  ReportSkipped(walk.io, why, path);
  CountFailure(walk, path);
}

// A search that finds nothing ends with 2 or 18; so does a directory that
// is not there at all when it is the one the scan was given, which the run
// checks. Any other code says that the directory could not be read, and
// what it holds is not copied.
bool CannotRead(const Walk& walk, int code) {
  if (code == 0 || code == DosFileNotFound || code == DosNoMoreFiles) return false;
  return !(code == DosPathNotFound && walk.Depth == 0);
}

// Like a path too long, written also when quiet: files that are not copied
// are never left out in silence.
void ReportCannotRead(Walk& walk, std::string_view sourceDir) {
  ReportSkippedDue(walk, "Cannot read, skipped: ", WithoutTrailingBackslash(sourceDir));
  WriteErrorLine(walk.io, CannotReadReason(walk.io.Dos, sourceDir));
}

// What the DOS view of a source directory leaves out for the host's
// reasons: a link that leads nowhere is named once, when the walk first
// meets it; directories that a leading full stop alone hid from the walk are
// named together at the end of the run.
void NoteLeftOut(Walk& walk, const std::string& sourceDir) {
  LeftOutEntries left;
  walk.io.Dos.FindLeftOut(sourceDir, left);
  ScanTally& tally = walk.tally;
  for (const std::string& link : left.BrokenLinks) {
    if (std::find(tally.BrokenLinks.begin(), tally.BrokenLinks.end(), link) !=
        tally.BrokenLinks.end())
      continue;
    tally.BrokenLinks.push_back(link);
    WriteErrorLine(walk.io, "zeltra: " + HostPathText(link) +
                                " is a symbolic link that leads nowhere; it is not in the DOS "
                                "view, so it was not copied");
  }
  if (!walk.options.Subdirectories) return;
  for (const std::string& dir : left.DotDirectories) {
    if (std::find(tally.DotDirectories.begin(), tally.DotDirectories.end(), dir) ==
        tally.DotDirectories.end())
      tally.DotDirectories.push_back(dir);
  }
}

void PollKeyboard(Io& io) {
  if (!KeyWaiting(io.Screen)) return;
  const int code = ReadKeyCode(io.Screen);
  if (code == KeyCtrlC || code == KeyEsc) {
    WriteStdoutLine(io, "Copy interrupted by user.");
    EndProgram(0);
  }
}

// Once per run and drive, also when quiet: a drive whose file system keeps
// no extended attributes lost hidden, system or archive bits of a copy. The
// copy still counts as done.
void ReportAttributeLosses(Io& io) {
  AttributeLoss loss;
  while (io.Dos.TakeAttributeLoss(loss)) {
    std::string line = "zeltra: drive ";
    line += static_cast<char>('A' + loss.Drive - 1);
    line += ": keeps no hidden, system or archive attributes; lost:";
    const char* sep = " ";
    for (const auto& [bit, name] :
         {std::pair{AttrHidden, "hidden"}, std::pair{AttrSystem, "system"},
          std::pair{AttrArchive, "archive"}}) {
      if ((loss.Lost & bit) == 0) continue;
      line += sep;
      line += name;
      sep = ", ";
    }
    WriteErrorLine(io, line);
  }
}

void CopyAction(Walk& walk, std::string_view prefix, const std::string& source,
                const std::string& target) {
  Io& io = walk.io;
  const RunOptions& options = walk.options;
  FileState& file = walk.file;
  // A copy that is cut short, by a failure or by the end of the program,
  // leaves the target as it was (the DOS services name a created file only
  // when it is closed complete), so no partly written file is left looking
  // newer than its source.
  if (!options.ReportOnly) {
    // The copy replaces only what the destination's search showed.
    io.Dos.DecideTarget(target, file.DestExists ? &file.DestRecord : nullptr);
    file.Result = CopyFile(io, source, target, options.CopyFlags);
    ReportAttributeLosses(io);
  }
  // Stopped by Esc or Ctrl-C, which the copy left unread: the run ends as
  // that key ends it between files.
  if (file.Result == CopyStopped) {
    WriteStdout(io, "Copy of ");
    WriteShown(io, source);
    WriteStdoutLine(io, " stopped.");
    PollKeyboard(io);
    file.Result = CopyDone;
    return;
  }
  // Listing mode writes the whole report line, also when quiet, so that a
  // quiet listing is a clean list of what would be copied.
  const bool writeLine = file.Result == CopyDone && (!options.Quiet || options.ReportOnly);
  if (writeLine) {
    if (options.ReportOnly) WriteStdout(io, prefix);
    WriteStdout(io, "  ");
    WriteShown(io, source);
    WriteStdout(io, " ==> ");
    WriteShown(io, target);
    EndStdoutLine(io);
  }
  if (file.Result != CopyDone) {
    WriteStdout(io, "Error (");
    WriteStdout(io, std::to_string(static_cast<uint8_t>(file.Result)));
    WriteStdout(io, ") on file ");
    WriteShown(io, source);
    WriteStdout(io, ", copy aborted.");
    EndStdoutLine(io);
    // N, Esc or Ctrl-C in the read-only window is a person's decision about
    // the file, as N to the overwrite question is. Without a terminal the
    // window was answered for nobody: the file is due and not copied.
    const bool answer = file.Result == CopyNotDone || file.Result == CopyEscaped;
    const bool decided = answer && KeyboardAvailable(io.Screen);
    if (answer && !decided) {
      WriteErrorLine(io, NoTerminalForReadOnlyReason(io.Dos, target));
    } else {
      WriteErrorLine(io, CopyFailureReason(io.Dos, file.Result, source, target));
      const std::string hint =
          CopyFailureHint(io.Dos, file.Result, target, file.DestExists, file.SourceSize);
      if (!hint.empty()) WriteErrorLine(io, hint);
    }
    ToneOn(io.Screen, 1500);
    PauseMilliseconds(io.Screen, 30);
    ToneOff(io.Screen);
    if (decided) {
      ++walk.tally.Unchanged;
    } else {
      CountFailure(walk, source);
    }
    file.Result = CopyDone;
    return;
  }
  ++walk.tally.Copied;
}

void OverwriteQuestion(Walk& walk, const std::string& source, const std::string& target) {
  Io& io = walk.io;
  FileState& file = walk.file;
  // The question reaches the screen also when standard output goes to a file.
  WriteQuestion(io, "File ");
  WriteQuestion(io, ShowControls(target));
  WriteQuestion(io, " exists, Overwrite? (Y/N) ");
  int code = ReadKeyCode(io.Screen);
  if (code >= 'a' && code <= 'z') code -= 'a' - 'A';
  // An extended key answers with its second code, not upper-cased.
  if (code == 0) code = ReadKeyCode(io.Screen);
  file.Answer = static_cast<uint8_t>(code);
  if (file.Answer == KeyEsc) {
    WriteQuestionLine(io, "Esc - program terminated.");
    // Esc from a person ends a run as asked; without anyone to answer, the
    // rest of the tree was never looked at, and the run did not do its job.
    if (KeyboardAvailable(io.Screen)) EndProgram(0);
    CountFailure(walk, source);
    WriteErrorLine(io,
                   "zeltra: no terminal to answer the question, so the run stopped there; give /O "
                   "to replace older files, /N to copy missing files only, or /U /O to update "
                   "existing files only");
    EndProgram(ExitIncomplete);
  }
  WriteQuestion(io, std::string(1, static_cast<char>(file.Answer)));
  EndQuestionLine(io);
  if (file.Answer == 'Y') {
    CopyAction(walk, ReportExisting, source, target);
  } else {
    ++walk.tally.Unchanged;
  }
}

// The status of a file that is up to date stays on the screen only until the
// next output, which starts at column 1 of the same row.
void SkipStatus(Walk& walk, std::string_view name) {
  Io& io = walk.io;
  ++walk.tally.Unchanged;
  // Shown for every file that is up to date: one write to the terminal.
  KitBatch batch(io.Screen);
  walk.file.SavedRow = CursorRow(io.Screen);
  if (!walk.options.Quiet) {
    WriteStdout(io, "skipping ");
    WriteStdout(io, name);
    ClearToLineEnd(io.Screen);
    // Nothing overwrites it in a log: there it is a line of its own.
    EndStatusLine(io);
  }
  MoveCursor(io.Screen, 1, walk.file.SavedRow);
}

// Finds the destination entry named Name in DestDir, as a search for
// DestDir + Name with the lookup's mask would.
bool LookUpDestination(Walk& walk, const std::string& destDir, const std::string& name,
                       DirSearchRecord& found) {
  DosServices& dos = walk.io.Dos;
  DestinationEntries& entries = walk.destEntries;
  if (!entries.Read || entries.Dir != destDir) {
    entries.Dir = destDir;
    entries.Sorted.clear();
    entries.Changed.Clear();
    entries.Cursor = 0;
    // A directory whose "*.*" search path would be cut is looked up by name.
    entries.Read = destDir.size() + 3 <= DosPathLimit;
    if (entries.Read) {
      DirSearchRecord rec;
      dos.FindFirstFor(SearchUse::NamesAndDates, destDir + "*.*", LookupMask, rec);
      while (dos.DosError() == 0) {
        if (rec.Name.size() > KeptRecord::MaxName) {
          // Never from a DOS search; looked up by name all the same.
          entries.Read = false;
          entries.Sorted.clear();
          break;
        }
        entries.Sorted.push_back(KeptRecord::Of(rec));
        dos.FindNext(rec);
      }
      // Searches give names in this order already, "." and ".." aside. Of
      // two entries of one name the first found counts.
      if (!std::is_sorted(entries.Sorted.begin(), entries.Sorted.end(), SameOrder)) {
        std::stable_sort(entries.Sorted.begin(), entries.Sorted.end(), SameOrder);
      }
    }
  }
  if (!entries.Read) {
    dos.FindFirstFor(SearchUse::NamesAndDates, destDir + name, LookupMask, found);
    return dos.DosError() == 0;
  }
  if (entries.Changed.MayHold(name)) {
    dos.FindFirstFor(SearchUse::NamesAndDates, destDir + name, LookupMask, found);
    return dos.DosError() == 0;
  }
  const KeptRecord* rec = FindSorted(entries, name);
  if (rec == nullptr) return false;
  rec->To(found);
  return true;
}

// After a copy the destination entry of Name is looked up again when asked
// for.
void RefreshDestination(Walk& walk, const std::string& destDir, const std::string& name) {
  DestinationEntries& entries = walk.destEntries;
  if (!entries.Read || entries.Dir != destDir) return;
  entries.Changed.Insert(name);
}

void HandleFile(Walk& walk, const DirSearchRecord& entry, const std::string& sourceDir,
                const std::string& destDir) {
  Io& io = walk.io;
  const RunOptions& options = walk.options;
  FileState& file = walk.file;
  file.Result = CopyDone;
  PollKeyboard(io);

  if (sourceDir.size() + entry.Name.size() > DosPathLimit ||
      destDir.size() + entry.Name.size() > DosPathLimit) {
    ReportTooLong(walk, sourceDir, destDir, sourceDir + entry.Name);
    return;
  }
  file.SourceSize = entry.Size;

  file.SourceTime = UnpackDateTime(entry.Time);
  file.DestExists = LookUpDestination(walk, destDir, entry.Name, file.DestRecord);
  if (file.DestExists) file.DestTime = UnpackDateTime(file.DestRecord.Time);

  if (file.DestExists && !IsEarlier(file.DestTime, file.SourceTime)) {
    SkipStatus(walk, entry.Name);
    return;
  }
  // The full paths are made only for a file that is acted on: most files of
  // a walk are up to date.
  const std::string source = sourceDir + entry.Name;
  const std::string target = destDir + entry.Name;
  if (file.DestExists) {
    if (options.NewOnly) {
      ++walk.tally.Unchanged;
      return;
    }
    if (options.Overwrite) {
      CopyAction(walk, ReportExisting, source, target);
    } else {
      OverwriteQuestion(walk, source, target);
    }
  } else {
    if (options.UpdateOnly) {
      ++walk.tally.Unchanged;
      return;
    }
    CopyAction(walk, ReportMissing, source, target);
  }
  if (!options.ReportOnly) RefreshDestination(walk, destDir, entry.Name);
}

void ScanLevel(Walk& walk, std::string_view sourceDirIn, std::string_view pattern,
               std::string_view destDirIn);

void ReportTooLong(Walk& walk, const std::string& sourceDir, const std::string& destDir,
                   std::string_view path) {
  ReportSkippedDue(walk, "Path too long, skipped: ", path);
  if (walk.TooLongExplained == sourceDir) return;
  walk.TooLongExplained = sourceDir;
  WriteErrorLine(walk.io,
                 TooLongHint(walk.io.Dos, walk.options, sourceDir, walk.Pattern, destDir, path));
}

// Whether the level below, for the subdirectory Name, fits the path limit:
// it searches its directory with "*.*" and with the pattern, and neither
// search path may be cut.
bool SubdirectoryFits(const std::string& sourceDir, const std::string& destDir,
                      const std::string& name, std::string_view pattern) {
  const size_t longestSearch =
      sourceDir.size() + name.size() + 1 + std::max<size_t>(3, pattern.size());
  return longestSearch <= DosPathLimit && destDir.size() + name.size() + 1 <= DosPathLimit;
}

void WalkSubdirectory(Walk& walk, const DirSearchRecord& listed, const std::string& sourceDir,
                      std::string_view pattern, const std::string& destDir) {
  DosServices& dos = walk.io.Dos;
  if (!SubdirectoryFits(sourceDir, destDir, listed.Name, pattern)) {
    ReportTooLong(walk, sourceDir, destDir, sourceDir + listed.Name);
    return;
  }
  // The subdirectory as it is now, not as the level's listing found it a
  // while ago: it may have turned into a link since. A new directory also
  // takes the host spelling and permission bits last found under its DOS
  // name, and the walk of the subdirectories before this one may have found
  // other entries of the same DOS name since this level was listed. The
  // name it shows now is walked: a real 8.3 name found on the way may have
  // taken the alias that the listing showed.
  DirSearchRecord now;
  dos.FindFirstFor(SearchUse::Subdirectories, sourceDir + listed.Name, SubdirectoryMask, now);
  if (dos.DosError() != 0) now = listed;
  const DirSearchRecord& subdir =
      SubdirectoryFits(sourceDir, destDir, now.Name, pattern) ? now : listed;
  const std::string subPath = sourceDir + subdir.Name;
  const std::string subSource = subPath + "\\";
  const std::string subDest = destDir + subdir.Name + "\\";
  Match match = IsDestination(walk, now, subPath);
  if (match == Match::Yes) return;
  if (GoesRound(walk, IdentityOf(now))) {
    ReportSkipped(walk.io, "Directory loop, skipped: ", subPath);
    return;
  }
  // A report changes nothing: below a destination subdirectory that is
  // missing, every file is reported as missing.
  std::optional<SearchIdentity> madeId;
  if (!walk.options.ReportOnly) {
    const std::string made = destDir + subdir.Name;
    dos.MakeDirectory(made);
    // Making a directory that is there already fails too.
    const bool madeNow = dos.IoResult() == 0;
    DirSearchRecord there;
    dos.FindFirstFor(SearchUse::NamesAndDates, made, DirectoryLookupMask, there);
    if (dos.DosError() == 0 && (there.Attr & AttrDirectory) != 0) {
      madeId = IdentityOf(there);
    } else if (!madeNow) {
      ReportSkippedDue(walk, "Cannot make directory, skipped: ", made);
      WriteErrorLine(walk.io, MakeDirectoryReason(dos, made));
      return;
    }
  }
  // Where the services could not tell a root destination's identity, it
  // has a subdirectory of the walk's now. When the source subdirectory is
  // that root, what was just made is inside it, and it is recognised; the
  // empty directory made inside it stays.
  if (match == Match::Unknown) {
    if (destDir == walk.destination.Dir) LearnRootIdentity(dos, walk.destination, subdir.Name);
    if (IsDestination(walk, now, subPath) == Match::Yes) return;
  }
  ++walk.Depth;
  if (madeId) walk.destinations.push_back(*madeId);
  ScanLevel(walk, subSource, pattern, subDest);
  if (madeId) walk.destinations.pop_back();
  --walk.Depth;
}

void ScanLevel(Walk& walk, std::string_view sourceDirIn, std::string_view pattern,
               std::string_view destDirIn) {
  Io& io = walk.io;
  DosServices& dos = io.Dos;
  const std::string sourceDir = Cut(sourceDirIn, DosPathLimit);
  const std::string destDir = Cut(destDirIn, DosPathLimit);
  DirSearchRecord rec;
  // The destination is looked at before the source shows a name: a real
  // 8.3 name there that is the alias of a source name takes that alias
  // over before the source shows it, so a name the source shows is never
  // moved to another alias while the level copies it.
  SearchIdentity destId{};
  (void)dos.DirectoryIdentity(destDir, destId);

  if (walk.options.Subdirectories) {
    // The level's subdirectories are listed before the first of them is
    // walked, so that no search of this level has to stay open while the
    // deeper levels search.
    std::vector<DirSearchRecord> subdirs;
    // The level's own identity is that of its "." entry; a root has none.
    std::optional<SearchIdentity> own;
    dos.FindFirstFor(SearchUse::Subdirectories, sourceDir + "*.*", SubdirectoryMask, rec);
    if (CannotRead(walk, dos.DosError())) {
      ReportCannotRead(walk, sourceDir);
      return;
    }
    while (dos.DosError() == 0) {
      if (rec.Name == ".") own = IdentityOf(rec);
      if ((rec.Attr & AttrDirectory) != 0 && !rec.Name.empty() && rec.Name[0] != '.') {
        subdirs.push_back(rec);
      }
      dos.FindNext(rec);
    }
    if (!own && !subdirs.empty()) {
      SearchIdentity id{};
      if (ParentIdentity(dos, sourceDir, subdirs.front().Name, id)) own = id;
    }
    // The directory as this listing found it, which may be another than the
    // one its parent's listing showed, if it turned into a link meanwhile:
    // the same checks hold.
    if (own && walk.Depth > 0) {
      if (walk.destination.IdentityKnown && *own == walk.destination.Id) return;
      if (GoesRound(walk, *own)) {
        ReportSkipped(io, "Directory loop, skipped: ", WithoutTrailingBackslash(sourceDir));
        return;
      }
    }
    // The services may read the directories of the walk's next steps
    // meanwhile: each source subdirectory, then its destination.
    std::vector<std::string> ahead;
    for (const DirSearchRecord& subdir : subdirs) {
      if (!SubdirectoryFits(sourceDir, destDir, subdir.Name, pattern)) continue;
      ahead.push_back(sourceDir + subdir.Name);
      ahead.push_back(destDir + subdir.Name);
    }
    dos.ExpectSearches(ahead);
    if (own) walk.ancestors.push_back(*own);
    for (const DirSearchRecord& subdir : subdirs)
      WalkSubdirectory(walk, subdir, sourceDir, pattern, destDir);
    if (own) walk.ancestors.pop_back();
  }

  NoteLeftOut(walk, sourceDir);
  dos.FindFirstFor(SearchUse::NamesAndDates, sourceDir + std::string(pattern), FileMask, rec);
  if (CannotRead(walk, dos.DosError())) {
    ReportCannotRead(walk, sourceDir);
    return;
  }
  // Missing files are copied without a question unless the run only
  // reports or only updates.
  if (dos.DosError() == 0 && !walk.options.ReportOnly && !walk.options.UpdateOnly) {
    dos.ExpectCopies(rec, destDir);
  }
  while (dos.DosError() == 0) {
    HandleFile(walk, rec, sourceDir, destDir);
    dos.FindNext(rec);
  }
}

}  // namespace

bool IsEarlier(const DateTimeRecord& a, const DateTimeRecord& b) {
  // The time of day counts as seconds, so that values no valid time has
  // (minutes 60 to 63, hours 24 to 31) compare by their total.
  const int32_t ta = int32_t{a.Hour} * 3600 + int32_t{a.Minute} * 60 + int32_t{a.Second};
  const int32_t tb = int32_t{b.Hour} * 3600 + int32_t{b.Minute} * 60 + int32_t{b.Second};
  if (a.Year != b.Year) return a.Year < b.Year;
  if (a.Month != b.Month) return a.Month < b.Month;
  if (a.Day != b.Day) return a.Day < b.Day;
  return ta < tb;
}

void ScanDirectory(Io& io, const RunOptions& options, std::string_view sourceDir,
                   std::string_view pattern, std::string_view destDir, ScanTally& tally) {
  const std::string dest = Cut(destDir, DosPathLimit);
  Walk walk{io, options, FindDestination(io.Dos, dest), {}, {}, tally};
  if (options.Subdirectories) io.Dos.DirectoriesHolding(Cut(sourceDir, DosPathLimit), walk.above);
  if (walk.destination.IdentityKnown) walk.destinations.push_back(walk.destination.Id);
  // A pattern that DOS cannot mean is matched against host names, whole.
  walk.Pattern =
      IsDosPattern(UpCaseStringCP437(pattern)) ? Cut(pattern, PatternLimit) : std::string(pattern);
  WalkPlan plan;
  plan.SourceDir = Cut(sourceDir, DosPathLimit);
  plan.Pattern = walk.Pattern;
  plan.DestDir = dest;
  plan.Subdirectories = options.Subdirectories;
  plan.CopiesNewFiles = !options.ReportOnly && !options.UpdateOnly;
  // The overwrite question comes for an older file that is there already,
  // unless every such file is replaced or passed.
  plan.AsksNothing = options.Overwrite || options.NewOnly;
  plan.KeepsAttributes = (options.CopyFlags & KeepAttributes) != 0;
  io.Dos.ExpectWalk(plan);
  ScanLevel(walk, sourceDir, walk.Pattern, dest);
}

ScanTally ScanDirectory(Io& io, const RunOptions& options, std::string_view sourceDir,
                        std::string_view pattern, std::string_view destDir) {
  ScanTally tally;
  ScanDirectory(io, options, sourceDir, pattern, destDir, tally);
  return tally;
}

}  // namespace zeltra
