// The copy operation on real files: every result with the condition that
// produces it and what is left on the disk, the order of the DOS calls, the
// same-file test, attributes, dates, the temporary file and the messages.
#include "copy/copy_file.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/copy_world.h"
#include "support/file_times.h"
#include "support/random_data.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

// The DOS spelling of the files that the helpers reach as c/s/a.txt and c/t/a.txt on the host.
constexpr const char* Src = "C:\\S\\A.TXT";
constexpr const char* Tgt = "C:\\T\\A.TXT";

// Three blocks: two full ones and 18,080 bytes.
std::string SourceData() { return RandomData(100000, 12345); }

int64_t SourceTime() { return LocalTime(2001, 2, 3, 4, 5, 6); }

const std::string Data = SourceData();
// Differs from Data in length and content, so a target that was partly overwritten cannot pass for
// the old one.
const std::string Old = "old contents of the target";

// Lays out C:\S\A.TXT (the data, dated SourceTime) and an empty C:\T.
void Standard(CopyWorld& w) {
  w.Write("c/s/a.txt", Data);
  // Dated after the write, which would itself set the current time.
  w.SetMTime("c/s/a.txt", SourceTime());
  w.Dir.MakeDir("c/t");
}

void WithTarget(CopyWorld& w) {
  Standard(w);
  w.Write("c/t/a.txt", Old);
}

// Handles opened through the wrapper and not closed again.
std::set<FileHandle> OpenHandles(const FaultInjectingDos& dos) {
  // Replays the call log in order, so a handle number that is given out again after a close is
  // counted correctly. A failed open has NoFile and adds nothing. A Close that reported an error
  // still counts as closing: the handle must not be used again.
  std::set<FileHandle> open;
  for (const DosCall& c : dos.Calls()) {
    if ((c.Service == DosService::Open || c.Service == DosService::Create) && c.File != NoFile) {
      open.insert(c.File);
    }
    if (c.Service == DosService::Close || c.Service == DosService::Abandon) open.erase(c.File);
  }
  return open;
}

void ExpectSourceIntact(CopyWorld& w) {
  EXPECT_EQ(w.Read("c/s/a.txt"), Data);
  EXPECT_EQ(w.MTime("c/s/a.txt"), SourceTime());
}
void ExpectTargetMissing(CopyWorld& w) { EXPECT_FALSE(w.Exists("c/t/a.txt")); }
void ExpectTargetOld(CopyWorld& w) { EXPECT_EQ(w.Read("c/t/a.txt"), Old); }
// The finished state of a copy from a source with plain attributes: data, date and exactly the
// archive bit. ExpectCompleteDated leaves the attribute out, for failures that come after the data
// and the date are in place.
void ExpectCopied(CopyWorld& w) {
  EXPECT_EQ(w.Read("c/t/a.txt"), Data);
  EXPECT_EQ(w.MTime("c/t/a.txt"), SourceTime());
  EXPECT_EQ(w.Attr(Tgt), 0x20);
}
void ExpectCompleteDated(CopyWorld& w) {
  EXPECT_EQ(w.Read("c/t/a.txt"), Data);
  EXPECT_EQ(w.MTime("c/t/a.txt"), SourceTime());
}

// One run on a fresh world: Setup prepares the disk, the faults and the keys, then the copy runs,
// then Left checks what remains. Flag value 2 in the table is IncludeHidden; without it a hidden
// or system source counts as missing.
struct ResultCase {
  const char* Name;
  std::function<void(CopyWorld&)> Setup;
  std::string Source;
  std::string Target;
  uint16_t Flags;
  int Result;
  std::function<void(CopyWorld&)> Left;
};

TEST(CopyFile, EveryResultWithItsConditionAndWhatIsLeft) {
  const std::vector<ResultCase> cases = {
      {"paths equal after upper-casing", Standard, Src, "c:\\s\\a.txt", 2, CopySamePath,
       [](CopyWorld& w) {
         ExpectSourceIntact(w);
         // Equal paths are found by comparing text, before any DOS service is called.
         EXPECT_EQ(w.Dos.CallSequence(), "");
       }},
      {"less than 40,976 bytes of heap",
       [](CopyWorld& w) {
         Standard(w);
         // One byte below the limit. The limit is the 40,960-byte buffer plus 16, and the test
         // comes before the source is even searched.
         w.Dos.SetHeapTotal(40975);
       },
       Src, Tgt, 2, CopyNoMemory,
       [](CopyWorld& w) {
         ExpectTargetMissing(w);
         EXPECT_EQ(w.Dos.CallSequence(), "");
       }},
      {"exactly 40,976 bytes of heap",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.SetHeapTotal(40976);
       },
       Src, Tgt, 2, 0, ExpectCopied},
      {"the buffer cannot be taken after the memory test passed",
       [](CopyWorld& w) {
         WithTarget(w);
         w.SetAttr(Tgt, 0x21);
         // The heap looks large enough, yet the allocation is refused. The buffer is taken before
         // the target is touched, so the read-only bit and the old contents are both still there.
         w.Dos.FailNext(DosService::HeapAllocate, 8);
       },
       Src, Tgt, 2, CopyNoMemory,
       [](CopyWorld& w) {
         ExpectTargetOld(w);
         EXPECT_EQ(w.Attr(Tgt), 0x21);
         EXPECT_EQ(w.Dos.CallSequence(), "FindFirst HeapAllocate");
       }},
      {"source missing", [](CopyWorld& w) { w.Dir.MakeDir("c/t"); }, Src, Tgt, 2, CopyNoSource,
       ExpectTargetMissing},
      {"hidden source without IncludeHidden",
       [](CopyWorld& w) {
         Standard(w);
         w.SetAttr(Src, 0x22);
       },
       Src, Tgt, 0, CopyNoSource, ExpectTargetMissing},
      {"system source without IncludeHidden",
       [](CopyWorld& w) {
         Standard(w);
         w.SetAttr(Src, 0x24);
       },
       Src, Tgt, 0, CopyNoSource, ExpectTargetMissing},
      {"source is a directory", Standard, "C:\\S", "C:\\T\\S", 2, CopyNoSource,
       [](CopyWorld& w) { EXPECT_FALSE(w.Exists("c/t/s")); }},
      {"empty source with SkipEmpty",
       [](CopyWorld& w) {
         Standard(w);
         w.Write("c/s/a.txt", "");
       },
       Src, Tgt, 2 | SkipEmpty, 1, ExpectTargetMissing},
      {"empty source without SkipEmpty",
       [](CopyWorld& w) {
         Standard(w);
         w.Write("c/s/a.txt", "");
         // Writing the empty file changed its date, so it is set again. The date has to be carried
         // over even when there is no data to copy.
         w.SetMTime("c/s/a.txt", SourceTime());
       },
       Src, Tgt, 2, 0,
       [](CopyWorld& w) {
         EXPECT_EQ(w.Read("c/t/a.txt"), "");
         EXPECT_EQ(w.MTime("c/t/a.txt"), SourceTime());
       }},
      {"existing target with NoOverwrite", WithTarget, Src, Tgt, 2 | NoOverwrite, CopyTargetExists,
       ExpectTargetOld},
      {"directory at the target with NoOverwrite",
       [](CopyWorld& w) {
         Standard(w);
         // With NoOverwrite a directory counts as an existing target. The next case, without the
         // flag, gets the more exact result CopyTargetIsDirectory.
         w.Dir.MakeDir("c/t/a.txt");
       },
       Src, Tgt, 2 | NoOverwrite, CopyTargetExists,
       [](CopyWorld& w) { EXPECT_TRUE(fs::is_directory(w.HostPath("c/t/a.txt"))); }},
      {"directory at the target",
       [](CopyWorld& w) {
         Standard(w);
         w.Dir.MakeDir("c/t/a.txt");
       },
       Src, Tgt, 2, CopyTargetIsDirectory,
       [](CopyWorld& w) { EXPECT_TRUE(fs::is_directory(w.HostPath("c/t/a.txt"))); }},
      {"read-only target, Esc at the question",
       [](CopyWorld& w) {
         WithTarget(w);
         w.SetAttr(Tgt, 0x21);
         // Keys are queued before the call, because the question is asked and answered inside it.
         // Esc and Ctrl-C end with CopyEscaped, while N gives 1, the same result as a skipped
         // empty source.
         w.Term.Type("\x1b");
       },
       Src, Tgt, 2, CopyEscaped,
       [](CopyWorld& w) {
         ExpectTargetOld(w);
         EXPECT_EQ(w.Attr(Tgt), 0x21);
       }},
      {"read-only target, Ctrl-C at the question",
       [](CopyWorld& w) {
         WithTarget(w);
         w.SetAttr(Tgt, 0x21);
         w.Term.Type("\x03");
       },
       Src, Tgt, 2, CopyEscaped, ExpectTargetOld},
      {"read-only target, N at the question",
       [](CopyWorld& w) {
         WithTarget(w);
         w.SetAttr(Tgt, 0x21);
         w.Term.Type("n");
       },
       Src, Tgt, 2, 1,
       [](CopyWorld& w) {
         ExpectTargetOld(w);
         EXPECT_EQ(w.Attr(Tgt), 0x21);
       }},
      {"read-only target, the window cannot be made: N on the line",
       [](CopyWorld& w) {
         WithTarget(w);
         w.SetAttr(Tgt, 0x21);
         // The question must not be lost when memory for its window is short: it is asked on a
         // line instead, and N still protects the target.
         w.Screen.PopupMemoryShort = true;
         w.Term.Type("n");
       },
       Src, Tgt, 2, 1,
       [](CopyWorld& w) {
         ExpectTargetOld(w);
         EXPECT_EQ(w.Attr(Tgt), 0x21);
       }},
      {"hidden target whose attributes cannot be cleared",
       [](CopyWorld& w) {
         WithTarget(w);
         w.SetAttr(Tgt, 0x22);
         // A hidden target is replaced without a question, but its attributes have to be cleared
         // first. When that fails nothing has been written, and the hidden bit remains.
         w.Dos.FailNext(DosService::SetAttributes, DosAccessDenied);
       },
       Src, Tgt, 2, CopyTargetLocked,
       [](CopyWorld& w) {
         ExpectTargetOld(w);
         EXPECT_EQ(w.Attr(Tgt), 0x22);
       }},
      {"target on a drive that does not exist", Standard, Src, "Q:\\A.TXT", 2, CopyNoTargetDrive,
       [](CopyWorld& w) { EXPECT_EQ(w.Dos.CountCalls(DosService::Open), 0); }},
      {"not enough free space; the hidden bit was already cleared",
       [](CopyWorld& w) {
         WithTarget(w);
         w.SetAttr(Tgt, 0x22);
         // 99,999 bytes for a source of 100,000. The 26 bytes of the old target are not counted as
         // free, although together they would be enough. The space test comes after the attributes
         // were cleared, so the target has lost its hidden bit by then.
         w.Dos.SetFreeSpace(static_cast<int32_t>(Data.size()) - 1);
       },
       Src, Tgt, 2, CopyNoSpace,
       [](CopyWorld& w) {
         ExpectTargetOld(w);
         EXPECT_EQ(w.Attr(Tgt), 0x20);
       }},
      {"free space exactly the source's size",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.SetFreeSpace(static_cast<int32_t>(Data.size()));
       },
       Src, Tgt, 2, 0, ExpectCopied},
      {"source cannot be opened",
       [](CopyWorld& w) {
         WithTarget(w);
         // The source is opened before the target is created, so a failure here cannot harm the
         // old target.
         w.Dos.FailNext(DosService::Open, DosAccessDenied);
       },
       Src, Tgt, 2, CopySourceOpenFailed, ExpectTargetOld},
      {"reading the first block fails",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.FailNext(DosService::Read, DosGeneralFailure);
       },
       Src, Tgt, 2, CopyReadFailed, ExpectTargetOld},
      {"the first block is empty although the source is not",
       [](CopyWorld& w) {
         WithTarget(w);
         // The hook changes the source between its search and its opening, as another program
         // could. It sees the searches for other paths too, hence the comparison with Src. The
         // size on record is then 100,000 while the first read brings 0 bytes, which counts as a
         // read error and not as an empty file.
         w.Dos.AfterFindFirst = [&w](std::string_view p) {
           if (p == Src) fs::resize_file(w.HostPath("c/s/a.txt"), 0);
         };
       },
       Src, Tgt, 2, CopyReadFailed, ExpectTargetOld},
      {"the same file under another spelling", WithTarget, Src, "C:\\T\\..\\S\\A.TXT", 2,
       CopySameFile,
       [](CopyWorld& w) {
         // The two paths differ as text, so the first comparison lets them pass. The files
         // themselves have to be compared, which gives CopySameFile instead of CopySamePath.
         ExpectSourceIntact(w);
         ExpectTargetOld(w);
       }},
      {"target directory missing", Standard, Src, "C:\\NODIR\\A.TXT", 2, CopyCreateFailed,
       [](CopyWorld& w) { EXPECT_FALSE(w.Exists("c/nodir")); }},
      {"target drive write-protected", Standard, Src, "R:\\A.TXT", 2, CopyCreateFailed,
       [](CopyWorld& w) { EXPECT_FALSE(w.Exists("r/a.txt")); }},
      {"writing a later block fails",
       [](CopyWorld& w) {
         WithTarget(w);
         // Transfer carries the blocks after the first one, so this failure comes when 40,960
         // bytes are already written. The old target must still be whole, even without the
         // temporary file.
         w.Dos.FailNext(DosService::Transfer, DosGeneralFailure);
       },
       Src, Tgt, 2, CopyWriteFailed, ExpectTargetOld},
      {"writing a later block fails, through the temporary file",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.FailNext(DosService::Transfer, DosGeneralFailure);
       },
       Src, Tgt, 2 | ViaTempFile, CopyWriteFailed, ExpectTargetOld},
      {"writing the first block fails on a new target",
       [](CopyWorld& w) {
         Standard(w);
         // With no older target to keep, a failed copy leaves nothing behind, not even an empty
         // file.
         w.Dos.FailNext(DosService::Write, DosGeneralFailure);
       },
       Src, Tgt, 2, CopyWriteFailed, ExpectTargetMissing},
      {"a write stores fewer bytes than the block holds",
       [](CopyWorld& w) {
         WithTarget(w);
         // A short count without an error code is how DOS reports a full disk, so it gets a result
         // of its own, apart from CopyWriteFailed.
         w.Dos.ShortWrite(100);
       },
       Src, Tgt, 2, CopyDiskFull, ExpectTargetOld},
      {"a later block is stored short",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.ShortTransfer(100);
       },
       Src, Tgt, 2, CopyDiskFull, ExpectTargetOld},
      {"a write stores fewer bytes than the block holds on a new target",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.ShortTransfer(100);
       },
       Src, Tgt, 2, CopyDiskFull, ExpectTargetMissing},
      {"reading a later block fails",
       [](CopyWorld& w) {
         WithTarget(w);
         // A transfer reads and writes in one call. The result has to tell which side failed: this
         // is the reading side, and a failed Transfer as such counts as a write error.
         w.Dos.FailTransferSource(DosGeneralFailure);
       },
       Src, Tgt, 2, CopyReadFailed, ExpectTargetOld},
      {"reading fails at the end of the source",
       [](CopyWorld& w) {
         WithTarget(w);
         // Picks the second transfer. The first has moved the remaining 59,040 bytes and the
         // second just finds the end, but an error there still means the source was not read
         // properly.
         w.Dos.FailTransferSource(DosGeneralFailure, 2);
       },
       Src, Tgt, 2, CopyReadFailed, ExpectTargetOld},
      {"the date cannot be set",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.FailNext(DosService::SetFileDateTime, DosAccessDenied);
       },
       Src, Tgt, 2, CopyDateFailed, ExpectTargetMissing},
      {"the date cannot be set over an older target",
       [](CopyWorld& w) {
         WithTarget(w);
         // Setting the date belongs to the copy: data that is complete but not dated does not
         // replace the old target.
         w.Dos.FailNext(DosService::SetFileDateTime, DosAccessDenied);
       },
       Src, Tgt, 2, CopyDateFailed, ExpectTargetOld},
      {"closing the written file fails",
       [](CopyWorld& w) {
         WithTarget(w);
         // The first Close is that of the written file. Its error can mean that data never reached
         // the disk, so the copy is given up although all writes succeeded.
         w.Dos.FailNext(DosService::Close, DosGeneralFailure);
       },
       Src, Tgt, 2, CopyTargetCloseFailed, ExpectTargetOld},
      {"closing the written file fails on a new target",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.FailNext(DosService::Close, DosGeneralFailure);
       },
       Src, Tgt, 2, CopyTargetCloseFailed, ExpectTargetMissing},
      {"closing the written file fails, through the temporary file",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.FailNext(DosService::Close, DosGeneralFailure);
       },
       Src, Tgt, 2 | ViaTempFile, CopyTargetCloseFailed, ExpectTargetOld},
      {"closing the source fails",
       [](CopyWorld& w) {
         Standard(w);
         // The second Close is that of the source. The target is already complete and dated, so it
         // stays, although the result reports the failure.
         w.Dos.FailNext(DosService::Close, DosGeneralFailure, 2);
       },
       Src, Tgt, 2, CopySourceCloseFailed, ExpectCompleteDated},
      {"the written file is not found again",
       [](CopyWorld& w) {
         Standard(w);
         // The third search looks for the written file, after those for the source and the target.
         // Not finding it is reported as a size mismatch, but nothing is removed.
         w.Dos.FailNext(DosService::FindFirst, DosFileNotFound, 3);
       },
       Src, Tgt, 2, CopySizeMismatch, ExpectCompleteDated},
      {"the source grew after its search",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.AfterFindFirst = [&w](std::string_view p) {
           // 100,004 bytes are read where the search promised 100,000. A source that changed under
           // the copy cannot be trusted to be consistent, so the old target is kept.
           if (p == Src) w.Write("c/s/a.txt", Data + "more");
         };
       },
       Src, Tgt, 2, CopySizeMismatch, ExpectTargetOld},
      {"the source shrank after its search",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.AfterFindFirst = [&w](std::string_view p) {
           if (p == Src) w.Write("c/s/a.txt", Data.substr(0, 50000));
         };
       },
       Src, Tgt, 2, CopySizeMismatch, ExpectTargetOld},
      {"the source grew, and closing it fails",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.AfterFindFirst = [&w](std::string_view p) {
           if (p == Src) w.Write("c/s/a.txt", Data + "more");
         };
         // The size no longer fits, so the written file is not closed first as a finished one, and
         // the first Close to fail is the source's. Its error takes precedence over the size
         // mismatch, and the unfinished target is gone.
         w.Dos.FailNext(DosService::Close, DosGeneralFailure);
       },
       Src, Tgt, 2, CopySourceCloseFailed, ExpectTargetMissing},
      {"the attributes of the written file cannot be set",
       [](CopyWorld& w) {
         Standard(w);
         w.SetAttr(Src, 0x22);
         // The target is new, so no attributes were cleared before and this is the first such
         // call. The copy stays, but without the hidden bit of its source.
         w.Dos.FailNext(DosService::SetAttributes, DosAccessDenied);
       },
       Src, Tgt, 2, CopyAttributesFailed,
       [](CopyWorld& w) {
         ExpectCompleteDated(w);
         EXPECT_EQ(w.Attr(Tgt) & AttrHidden, 0);
       }},
      {"copied to a new target", Standard, Src, Tgt, 2, 0, ExpectCopied},
      {"copied over an older target", WithTarget, Src, Tgt, 2, 0, ExpectCopied},
      {"copied through the temporary file", WithTarget, Src, Tgt, 2 | ViaTempFile, 0, ExpectCopied},
      {"copied and the source deleted", Standard, Src, Tgt, 2 | DeleteSource, 0,
       [](CopyWorld& w) {
         ExpectCopied(w);
         EXPECT_FALSE(w.Exists("c/s/a.txt"));
       }},
      {"copied and a read-only source deleted",
       [](CopyWorld& w) {
         Standard(w);
         // The read-only bit is passed on to the target and must not stop the source from being
         // deleted.
         w.SetAttr(Src, 0x21);
       },
       Src, Tgt, 2 | DeleteSource, 0,
       [](CopyWorld& w) {
         EXPECT_EQ(w.Attr(Tgt), 0x21);
         EXPECT_FALSE(w.Exists("c/s/a.txt"));
       }},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CopyWorld w;
    c.Setup(w);
    // Taken after Setup, since a case may have changed the size of the heap.
    const uint32_t heapBefore = w.Dos.HeapFree();
    // A source that nobody changes during the call comes out as it went in.
    const bool sourceKept = !(c.Flags & DeleteSource) && !w.Dos.AfterFindFirst &&
                            w.Exists("c/s/a.txt") && w.Read("c/s/a.txt") == Data;
    EXPECT_EQ(CopyFile(w.io, c.Source, c.Target, c.Flags), c.Result);
    c.Left(w);
    if (sourceKept) ExpectSourceIntact(w);
    // These checks hold for successes and failures alike: the buffer is returned, no handle stays
    // open and no temporary file is left. The empty key queue shows that a typed answer was really
    // taken by a question.
    EXPECT_EQ(w.Dos.HeapFree(), heapBefore);
    EXPECT_LE(w.Dos.CountCalls(DosService::HeapAllocate), 1);
    EXPECT_TRUE(OpenHandles(w.Dos).empty());
    EXPECT_FALSE(w.Exists("c/t/c$cpy%%.tmp"));
    EXPECT_EQ(w.Term.InputLeft(), 0u);
  }
}

std::vector<std::string> Paths(const FaultInjectingDos& dos, DosService service) {
  std::vector<std::string> out;
  for (const DosCall& c : dos.Calls()) {
    if (c.Service == service) out.push_back(c.Path);
  }
  return out;
}

// One entry for each call of the service, in call order. What the number means depends on the
// service: a search mask, a byte count, a drive, an open mode, a time stamp or an attribute.
std::vector<uint32_t> Values(const FaultInjectingDos& dos, DosService service) {
  std::vector<uint32_t> out;
  for (const DosCall& c : dos.Calls()) {
    if (c.Service == service) out.push_back(c.Value);
  }
  return out;
}

TEST(CopyFile, NewTargetCallsInOrder) {
  CopyWorld w;
  Standard(w);
  DirSearchRecord src;
  // Goes to the host services directly and not through the recording wrapper; otherwise this
  // search would appear in the call sequence checked below.
  w.Host->FindFirst(Src, 0x27, src);
  // Given in lower case, while the recorded paths are upper case: the names are converted before
  // they are used.
  ASSERT_EQ(CopyFile(w.io, "c:\\s\\a.txt", "c:\\t\\a.txt", 2), 0);
  EXPECT_EQ(w.Dos.CallSequence(),
            "FindFirst HeapAllocate FindFirst FreeSpace Open Read Create Write Transfer Transfer "
            "SetFileDateTime Close Close FindFirst SetAttributes");
  EXPECT_EQ(Paths(w.Dos, DosService::FindFirst), (std::vector<std::string>{Src, Tgt, Tgt}));
  // The search for the target includes bit 10h so that a directory of that name is noticed. The
  // last search leaves it out, because the written file must be a file. The first one has bits 02h
  // and 04h for hidden and system sources.
  EXPECT_EQ(Values(w.Dos, DosService::FindFirst), (std::vector<uint32_t>{0xE7, 0x3F, 0x27}));
  EXPECT_EQ(Values(w.Dos, DosService::HeapAllocate), std::vector<uint32_t>{40960});
  // Drive 3 is C, counted from A as 1. It is the target's drive whose space matters.
  EXPECT_EQ(Values(w.Dos, DosService::FreeSpace), std::vector<uint32_t>{3});
  // 20h opens for reading and denies writing to others while the copy runs.
  EXPECT_EQ(Values(w.Dos, DosService::Open), std::vector<uint32_t>{32});
  EXPECT_EQ(Paths(w.Dos, DosService::Open), std::vector<std::string>{Src});
  EXPECT_EQ(Paths(w.Dos, DosService::Create), std::vector<std::string>{Tgt});
  // The first block goes through the buffer, the rest from file to file.
  EXPECT_EQ(Values(w.Dos, DosService::Read), std::vector<uint32_t>{40960});
  EXPECT_EQ(Values(w.Dos, DosService::Write), std::vector<uint32_t>{40960});
  // Without the progress display a move asks for more than a block: the
  // rest of this file arrives in one.
  const std::vector<uint32_t> moves = Values(w.Dos, DosService::Transfer);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_GE(moves[0], 1u << 20);
  // The request is a fixed size and does not shrink to what is left; the second move returns the
  // end of the file.
  EXPECT_EQ(moves[1], moves[0]);
  EXPECT_EQ(Values(w.Dos, DosService::SetFileDateTime), std::vector<uint32_t>{src.Time});
  EXPECT_EQ(Values(w.Dos, DosService::SetAttributes), std::vector<uint32_t>{0x20});
  ExpectCopied(w);
}

TEST(CopyFile, WithoutIncludeHiddenTheSourceSearchLeavesOutHiddenAndSystem) {
  CopyWorld w;
  Standard(w);
  ASSERT_EQ(CopyFile(w.io, Src, Tgt, 0), 0);
  // E1h is E7h without 06h, the hidden and system bits.
  EXPECT_EQ(Values(w.Dos, DosService::FindFirst).front(), 0xE1u);
}

TEST(CopyFile, ReplacingAReadOnlyTargetThroughTheTemporaryFile) {
  CopyWorld w;
  WithTarget(w);
  // Without clearing this bit the old target could not be deleted later, since DOS refuses to
  // delete read-only files. The clearing is the first SetAttributes call in the sequence below.
  w.SetAttr(Tgt, 0x21);
  w.Term.Type("y");
  ASSERT_EQ(CopyFile(w.io, Src, Tgt, 2 | ViaTempFile | DeleteSource), 0);
  const std::string temp = "C:\\T\\c$cpy%%.tmp";
  EXPECT_EQ(w.Dos.CallSequence(),
            "FindFirst HeapAllocate FindFirst FindFirst SetAttributes FreeSpace Open Read Create "
            "Write Transfer Transfer SetFileDateTime Close Close FindFirst "
            "SetAttributes SetAttributes Delete Delete Rename");
  EXPECT_EQ(Paths(w.Dos, DosService::SetAttributes), (std::vector<std::string>{Tgt, temp, Src}));
  EXPECT_EQ(Values(w.Dos, DosService::SetAttributes), (std::vector<uint32_t>{0x20, 0x20, 0x00}));
  EXPECT_EQ(Paths(w.Dos, DosService::Create), std::vector<std::string>{temp});
  EXPECT_EQ(Paths(w.Dos, DosService::FindFirst).back(), temp);
  // Both deletions come after the temporary file was written, dated, closed and searched for
  // again, so a complete copy exists before anything is removed. The target has to go before the
  // rename, because DOS does not rename onto an existing name.
  EXPECT_EQ(Paths(w.Dos, DosService::Delete), (std::vector<std::string>{Src, Tgt}));
  ASSERT_EQ(w.Dos.CountCalls(DosService::Rename), 1);
  EXPECT_EQ(w.Dos.Calls().back().Path, temp);
  EXPECT_EQ(w.Dos.Calls().back().Path2, Tgt);
  ExpectCopied(w);
  EXPECT_FALSE(w.Exists("c/s/a.txt"));
  EXPECT_FALSE(w.Exists("c/t/c$cpy%%.tmp"));
}

TEST(CopyFile, TemporaryFileOnlyWhenTheTargetExists) {
  CopyWorld w;
  Standard(w);
  ASSERT_EQ(CopyFile(w.io, Src, Tgt, 2 | ViaTempFile), 0);
  // There is no old content to protect, so the data goes straight to the final name and neither a
  // deletion nor a rename is needed.
  EXPECT_EQ(Paths(w.Dos, DosService::Create), std::vector<std::string>{Tgt});
  EXPECT_EQ(w.Dos.CountCalls(DosService::Rename), 0);
  EXPECT_EQ(w.Dos.CountCalls(DosService::Delete), 0);
  ExpectCopied(w);
}

TEST(CopyFile, TargetWithoutABackslashUsesTheTemporaryFileInTheCurrentDirectory) {
  CopyWorld w;
  Standard(w);
  w.Write("c/a.txt", Old);
  ASSERT_EQ(CopyFile(w.io, Src, "a.txt", 2 | ViaTempFile), 0);
  // The temporary name takes over the directory part of the target. Here there is none, so both
  // names refer to the current directory, which is the root of C.
  EXPECT_EQ(Paths(w.Dos, DosService::Create), std::vector<std::string>{"c$cpy%%.tmp"});
  EXPECT_EQ(w.Read("c/a.txt"), Data);
  EXPECT_FALSE(w.Exists("c/c$cpy%%.tmp"));
}

// The temporary name can itself be the target or the source; neither may
// cost data.
TEST(CopyFile, TemporaryFileThatIsTheTargetOrTheSource) {
  {
    SCOPED_TRACE("target named like the temporary file");
    CopyWorld w;
    Standard(w);
    w.Write("c/t/c$cpy%%.tmp", Old);
    // Writing to a temporary file of the same name and then deleting the target would delete the
    // new data. The copy must therefore write to the target itself, without a rename.
    ASSERT_EQ(CopyFile(w.io, Src, "C:\\T\\C$CPY%%.TMP", 2 | ViaTempFile), 0);
    EXPECT_EQ(w.Read("c/t/c$cpy%%.tmp"), Data);
    EXPECT_EQ(w.Dos.CountCalls(DosService::Rename), 0);
  }
  {
    SCOPED_TRACE("source named like the temporary file in the target's directory");
    CopyWorld w;
    w.Write("c/t/c$cpy%%.tmp", Data);
    w.Write("c/t/b.txt", Old);
    // Creating the temporary file would empty the source before it was copied. The same-file test
    // therefore covers the temporary name as well as the target, and stops before Create.
    EXPECT_EQ(CopyFile(w.io, "C:\\T\\C$CPY%%.TMP", "C:\\T\\B.TXT", 2 | ViaTempFile), CopySameFile);
    EXPECT_EQ(w.Read("c/t/c$cpy%%.tmp"), Data);
    EXPECT_EQ(w.Read("c/t/b.txt"), Old);
    EXPECT_EQ(w.Dos.CountCalls(DosService::Create), 0);
  }
}

TEST(CopyFile, SameHostFileGives98BeforeTheTargetIsCreated) {
  struct Case {
    const char* Name;
    std::function<void(CopyWorld&)> Arrange;
    std::string Target;
  };
  const std::vector<Case> cases = {
      {"path relative to the current drive", [](CopyWorld&) {}, "\\S\\A.TXT"},
      {"path relative to the current directory", [](CopyWorld&) {}, "S\\A.TXT"},
      {"hard link",
       [](CopyWorld& w) { fs::create_hard_link(w.HostPath("c/s/a.txt"), w.HostPath("c/t/a.txt")); },
       Tgt},
      {"symbolic link to the file",
       [](CopyWorld& w) { fs::create_symlink("../s/a.txt", w.HostPath("c/t/a.txt")); }, Tgt},
      {"symbolic link to the directory",
       [](CopyWorld& w) { fs::create_directory_symlink("s", w.HostPath("c/u")); }, "C:\\U\\A.TXT"},
      {"another drive reaching the same directory",
       [](CopyWorld& w) { fs::create_directory_symlink("../c/s", w.HostPath("d/s")); },
       "D:\\S\\A.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CopyWorld w;
    Standard(w);
    c.Arrange(w);
    EXPECT_EQ(CopyFile(w.io, Src, c.Target, 2), CopySameFile);
    ExpectSourceIntact(w);
    // The same file is noticed after the source was opened and its first block read, but before
    // Create, which would cut the shared file to zero length.
    EXPECT_EQ(w.Dos.CountCalls(DosService::Open), 1);
    EXPECT_EQ(w.Dos.CountCalls(DosService::Read), 1);
    EXPECT_EQ(w.Dos.CountCalls(DosService::Create), 0);
    EXPECT_TRUE(OpenHandles(w.Dos).empty());
  }
}

TEST(CopyFile, EqualNameSizeAndDateInAnotherPlaceIsNotTheSameFile) {
  CopyWorld w;
  Standard(w);
  w.Write("c/t/a.txt", Data);
  // Name, size, date and contents all match. The same-file test has to go by the identity of the
  // file, or an ordinary repeated copy would be refused.
  w.SetMTime("c/t/a.txt", SourceTime());
  EXPECT_EQ(CopyFile(w.io, Src, Tgt, 2), 0);
  ExpectCopied(w);
}

TEST(CopyFile, AttributesOfTheWrittenFile) {
  struct Case {
    uint8_t Source;
    uint16_t Flags;
    uint8_t Written;
  };
  // With flags 2 the archive bit is added to the source's attributes, so 06h becomes 26h. With
  // flags 6 they are taken over unchanged: 07h stays 07h, and 00h stays 00h.
  const std::vector<Case> cases = {
      {0x20, 2, 0x20}, {0x00, 2, 0x20}, {0x00, 6, 0x00}, {0x21, 2, 0x21}, {0x01, 6, 0x01},
      {0x22, 2, 0x22}, {0x27, 6, 0x27}, {0x07, 6, 0x07}, {0x06, 2, 0x26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "source " << int(c.Source) << " flags " << c.Flags);
    CopyWorld w;
    Standard(w);
    w.SetAttr(Src, c.Source);
    ASSERT_EQ(CopyFile(w.io, Src, Tgt, c.Flags), 0);
    EXPECT_EQ(w.Attr(Tgt), c.Written);
    EXPECT_EQ(w.Read("c/t/a.txt"), Data);
  }
}

// Which targets bring up the question, and what it shows.
TEST(CopyFile, WhenTheQuestionIsAsked) {
  // The attribute afterwards comes from the source, which has 20h, and not from the replaced
  // target. OverwriteReadOnly alone suppresses the question for a read-only file; together with
  // ConfirmOverwrite the question is asked again and still shows the RO mark.
  struct Case {
    const char* Name;
    uint8_t TargetAttr;
    uint16_t Flags;
    std::string Typed;
    const char* Shown;  // nullptr: not asked
    int Result;
    uint8_t After;  // target attribute afterwards
  };
  const std::vector<Case> cases = {
      {"plain target", 0x20, 2, "", nullptr, 0, 0x20},
      {"hidden target", 0x22, 2, "", nullptr, 0, 0x20},
      {"system target", 0x24, 6, "", nullptr, 0, 0x20},
      {"read-only target, Y", 0x21, 2, "Y", "File A.TXT (RO) exists.  Overwrite? (Y/N) ", 0, 0x20},
      {"read-only hidden target, y", 0x23, 6, "y", "File A.TXT (RO) exists.", 0, 0x20},
      {"read-only target with OverwriteReadOnly", 0x21, 2 | OverwriteReadOnly, "", nullptr, 0,
       0x20},
      {"ConfirmOverwrite, plain target, N", 0x20, 2 | ConfirmOverwrite, "n",
       "File A.TXT exists.  Overwrite? (Y/N) ", 1, 0x20},
      {"ConfirmOverwrite, plain target, Y", 0x20, 2 | ConfirmOverwrite, "y",
       "File A.TXT exists.  Overwrite? (Y/N) ", 0, 0x20},
      {"ConfirmOverwrite and OverwriteReadOnly, read-only target", 0x21,
       2 | ConfirmOverwrite | OverwriteReadOnly, "y", "File A.TXT (RO) exists.", 0, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CopyWorld w;
    WithTarget(w);
    w.SetAttr(Tgt, c.TargetAttr);
    w.Term.Type(c.Typed);
    // Output from the setup is dropped, so the search below sees just what the copy wrote.
    w.Term.ClearWritten();
    EXPECT_EQ(CopyFile(w.io, Src, Tgt, c.Flags), c.Result);
    const std::string& shown = w.Term.Written();
    if (c.Shown == nullptr) {
      EXPECT_EQ(shown.find("Overwrite?"), std::string::npos);
    } else {
      EXPECT_NE(shown.find(c.Shown), std::string::npos) << shown;
    }
    EXPECT_EQ(w.Term.InputLeft(), 0u);
    EXPECT_EQ(w.Read("c/t/a.txt"), c.Result == 0 ? Data : Old);
    // A refused target keeps its attributes too: they may be cleared only after the answer is yes.
    EXPECT_EQ(w.Attr(Tgt), c.Result == 0 ? c.After : c.TargetAttr);
  }
}

// A target that an SMB client made read-only on a Samba share: the bit is in
// the attribute store alone, the permission bits stay writable. The copy asks
// as for any read-only target, and a replaced target is writable in both.
TEST(CopyFile, ATargetReadOnlyOnlyInItsAttributeStoreIsAskedFor) {
  using namespace std::string_literals;
  struct Case {
    const char* Name;
    std::string Stored;
    std::string Typed;
    int Result;
  };
  // setmode +r on a Samba share, in its binary form: attributes 21h.
  const std::string samba = "\0\0\x05\0\x05\0\0\0\x11\0\0\0\x21\0\0\0\0\0\0\0\0\0\0\0"s;
  const std::vector<Case> cases = {
      {"hex text, Y", "0x21", "y", 0},
      {"hex text, N", "0x21", "n", 1},
      {"Samba's binary form, Y", samba, "Y", 0},
      {"Samba's binary form, N", samba, "N", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CopyWorld w;
    WithTarget(w);
    const std::string host = w.HostPath("c/t/a.txt").string();
    // The file stays writable for its owner, so the stored attribute is the sole sign that it is
    // read-only.
    ASSERT_EQ(::chmod(host.c_str(), 0644), 0);
    // The length is passed on its own because the binary form contains zero bytes, at which a C
    // string would end.
    ASSERT_EQ(::setxattr(host.c_str(), "user.DOSATTRIB", c.Stored.data(), c.Stored.size(), 0), 0);
    // Makes sure that the stored form is understood at all. If it were not, the target would look
    // plain and a missing question would point to the wrong place.
    ASSERT_EQ(w.Attr(Tgt), 0x21);
    w.Term.Type(c.Typed);
    w.Term.ClearWritten();
    EXPECT_EQ(CopyFile(w.io, Src, Tgt, 2), c.Result);
    EXPECT_NE(w.Term.Written().find("File A.TXT (RO) exists."), std::string::npos);
    EXPECT_EQ(w.Read("c/t/a.txt"), c.Result == 0 ? Data : Old);
    EXPECT_EQ(w.Attr(Tgt), c.Result == 0 ? 0x20 : 0x21);
  }
}

TEST(CopyFile, PathsAreCutTo79Characters) {
  CopyWorld w;
  // 3 + 8 * 9 + 4 = 79 characters.
  const std::string dirs =
      "AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG\\HHHHHHHH\\";
  // Host paths use slashes. The capitals stay, unlike in the other tests, so the upper-cased DOS
  // path finds these directories as they are written here.
  std::string hostDirs = dirs;
  std::replace(hostDirs.begin(), hostDirs.end(), '\\', '/');
  w.Write("c/" + hostDirs + "AB.T", Data);
  w.Dir.MakeDir("d/" + hostDirs);
  const std::string source = "C:\\" + dirs + "AB.T";
  const std::string target = "D:\\" + dirs + "AB.T";
  ASSERT_EQ(source.size(), 79u);
  // The three extra letters start at character 80. Without the cut the source would be searched
  // under a longer name that does not exist; with it both paths end in AB.T again.
  EXPECT_EQ(CopyFile(w.io, source + "XYZ", target + "QRS", 2), 0);
  EXPECT_EQ(w.Read("d/" + hostDirs + "AB.T"), Data);
}

TEST(CopyFile, ResultsLeftPendingBeforeTheCallDoNotCount) {
  CopyWorld w;
  Standard(w);
  // Errors left over from earlier work. If the copy did not discard them before its own calls, it
  // would take one of them for a failure of its first step.
  w.Dos.SetIoResult(DosGeneralFailure);
  w.Dos.SetDosError(DosAccessDenied);
  EXPECT_EQ(CopyFile(w.io, Src, Tgt, 2), 0);
  ExpectCopied(w);
}

TEST(CopyFile, MessagesWithShowMessages) {
  struct Case {
    const char* Name;
    std::function<void(CopyWorld&)> Setup;
    std::string Target;
    uint16_t Flags;
    int Result;
    bool WriteProtected;
    bool SourceError;
  };
  const uint16_t show = 2 | ShowMessages;
  const std::vector<Case> cases = {
      {"target drive write-protected", Standard, "R:\\A.TXT", show, CopyCreateFailed, true, false},
      {"write-protected target's attributes",
       [](CopyWorld& w) {
         Standard(w);
         w.Write("r/a.txt", Old);
         // The file on the write-protected drive is made read-only, so its attributes must be
         // cleared, and the drive refuses that. OverwriteReadOnly keeps the question out of the
         // way. The message about the disk has to appear here too, not just when a file is
         // created.
         fs::permissions(w.HostPath("r/a.txt"), fs::perms::owner_write, fs::perm_options::remove);
       },
       "R:\\A.TXT", show | OverwriteReadOnly, CopyTargetLocked, true, false},
      {"source missing", [](CopyWorld&) {}, Tgt, show, CopyNoSource, false, true},
      {"source missing, without ShowMessages", [](CopyWorld&) {}, Tgt, 2, CopyNoSource, false,
       false},
      {"source cannot be opened",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.FailNext(DosService::Open, DosAccessDenied);
       },
       Tgt, show, CopySourceOpenFailed, false, true},
      {"reading a later block fails",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.FailTransferSource(DosGeneralFailure);
       },
       Tgt, show, CopyReadFailed, false, true},
      {"closing the source fails",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.FailNext(DosService::Close, DosGeneralFailure, 2);
       },
       Tgt, show, CopySourceCloseFailed, false, true},
      {"writing fails on a write-protected disk",
       [](CopyWorld& w) {
         Standard(w);
         // The error code decides about the message: a write-protected disk is named as such,
         // while the result is still CopyWriteFailed.
         w.Dos.FailNext(DosService::Write, DosWriteProtected);
       },
       Tgt, show, CopyWriteFailed, true, false},
      {"not enough free space",
       [](CopyWorld& w) {
         Standard(w);
         // Too little space produces neither of the two messages, so for this failure the caller
         // has just the result to go by.
         w.Dos.SetFreeSpace(10);
       },
       Tgt, show, CopyNoSpace, false, false},
      {"copied", Standard, Tgt, show, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CopyWorld w;
    // Made before Setup, because the cases without a source set up nothing themselves. The missing
    // source is then the one thing wrong in them.
    w.Dir.MakeDir("c/t");
    c.Setup(w);
    EXPECT_EQ(CopyFile(w.io, Src, c.Target, c.Flags), c.Result);
    const std::string screen = w.ScreenDump();
    // Both texts are looked for in each case, so a message that appears where it does not belong
    // fails the test as well as one that is missing.
    EXPECT_EQ(screen.find("Disk is write-protected.") != std::string::npos, c.WriteProtected)
        << screen;
    EXPECT_EQ(screen.find("Source file error.") != std::string::npos, c.SourceError) << screen;
  }
}

}  // namespace
}  // namespace zeltra::testing
