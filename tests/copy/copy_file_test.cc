// The copy operation on real files: every result with the condition that
// produces it and what is left on the disk, the order of the DOS calls, the
// same-file test, attributes, dates, the temporary file and the messages.
#include "copy/copy_file.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy_world.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* Src = "C:\\S\\A.TXT";
constexpr const char* Tgt = "C:\\T\\A.TXT";

// Three blocks: two full ones and 18,080 bytes.
std::string SourceData() {
  std::string data(100000, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

int64_t SourceTime() {
  struct tm t {};
  t.tm_year = 101;
  t.tm_mon = 1;
  t.tm_mday = 3;
  t.tm_hour = 4;
  t.tm_min = 5;
  t.tm_sec = 6;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

const std::string Data = SourceData();
const std::string Old = "old contents of the target";

// Lays out C:\S\A.TXT (the data, dated SourceTime) and an empty C:\T.
void Standard(CopyWorld& w) {
  w.Write("c/s/a.txt", Data);
  w.SetMTime("c/s/a.txt", SourceTime());
  w.Dir.MakeDir("c/t");
}

void WithTarget(CopyWorld& w) {
  Standard(w);
  w.Write("c/t/a.txt", Old);
}

// Handles opened through the wrapper and not closed again.
std::set<FileHandle> OpenHandles(const FaultInjectingDos& dos) {
  std::set<FileHandle> open;
  for (const DosCall& c : dos.Calls()) {
    if ((c.Service == DosService::Open || c.Service == DosService::Create) && c.File != NoFile) {
      open.insert(c.File);
    }
    if (c.Service == DosService::Close) open.erase(c.File);
  }
  return open;
}

void ExpectSourceIntact(CopyWorld& w) {
  EXPECT_EQ(w.Read("c/s/a.txt"), Data);
  EXPECT_EQ(w.MTime("c/s/a.txt"), SourceTime());
}
void ExpectTargetMissing(CopyWorld& w) { EXPECT_FALSE(w.Exists("c/t/a.txt")); }
void ExpectTargetOld(CopyWorld& w) { EXPECT_EQ(w.Read("c/t/a.txt"), Old); }
void ExpectCopied(CopyWorld& w) {
  EXPECT_EQ(w.Read("c/t/a.txt"), Data);
  EXPECT_EQ(w.MTime("c/t/a.txt"), SourceTime());
  EXPECT_EQ(w.Attr(Tgt), 0x20);
}
// Complete contents, but the date is that of the writing.
void ExpectCompleteUndated(CopyWorld& w) {
  EXPECT_EQ(w.Read("c/t/a.txt"), Data);
  EXPECT_NE(w.MTime("c/t/a.txt"), SourceTime());
}
void ExpectCompleteDated(CopyWorld& w) {
  EXPECT_EQ(w.Read("c/t/a.txt"), Data);
  EXPECT_EQ(w.MTime("c/t/a.txt"), SourceTime());
}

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
      {"paths equal after upper-casing", Standard, Src, "c:\\s\\a.txt", 2, 102,
       [](CopyWorld& w) {
         ExpectSourceIntact(w);
         EXPECT_EQ(w.Dos.CallSequence(), "");
       }},
      {"less than 40,976 bytes of heap",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.SetHeapTotal(40975);
       },
       Src, Tgt, 2, 100,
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
         w.Dos.FailNext(DosService::HeapAllocate, 8);
       },
       Src, Tgt, 2, 100,
       [](CopyWorld& w) {
         ExpectTargetOld(w);
         EXPECT_EQ(w.Attr(Tgt), 0x21);
         EXPECT_EQ(w.Dos.CallSequence(), "FindFirst HeapAllocate");
       }},
      {"source missing", [](CopyWorld& w) { w.Dir.MakeDir("c/t"); }, Src, Tgt, 2, -3,
       ExpectTargetMissing},
      {"hidden source without IncludeHidden",
       [](CopyWorld& w) {
         Standard(w);
         w.SetAttr(Src, 0x22);
       },
       Src, Tgt, 0, -3, ExpectTargetMissing},
      {"system source without IncludeHidden",
       [](CopyWorld& w) {
         Standard(w);
         w.SetAttr(Src, 0x24);
       },
       Src, Tgt, 0, -3, ExpectTargetMissing},
      {"source is a directory", Standard, "C:\\S", "C:\\T\\S", 2, -3,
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
         w.SetMTime("c/s/a.txt", SourceTime());
       },
       Src, Tgt, 2, 0,
       [](CopyWorld& w) {
         EXPECT_EQ(w.Read("c/t/a.txt"), "");
         EXPECT_EQ(w.MTime("c/t/a.txt"), SourceTime());
       }},
      {"existing target with NoOverwrite", WithTarget, Src, Tgt, 2 | NoOverwrite, -22,
       ExpectTargetOld},
      {"directory at the target with NoOverwrite",
       [](CopyWorld& w) {
         Standard(w);
         w.Dir.MakeDir("c/t/a.txt");
       },
       Src, Tgt, 2 | NoOverwrite, -22, [](CopyWorld& w) { EXPECT_TRUE(fs::is_directory(w.HostPath("c/t/a.txt"))); }},
      {"directory at the target",
       [](CopyWorld& w) {
         Standard(w);
         w.Dir.MakeDir("c/t/a.txt");
       },
       Src, Tgt, 2, -5, [](CopyWorld& w) { EXPECT_TRUE(fs::is_directory(w.HostPath("c/t/a.txt"))); }},
      {"read-only target, Esc at the question",
       [](CopyWorld& w) {
         WithTarget(w);
         w.SetAttr(Tgt, 0x21);
         w.Term.Type("\x1b");
       },
       Src, Tgt, 2, -6,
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
       Src, Tgt, 2, -6, ExpectTargetOld},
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
      {"hidden target whose attributes cannot be cleared",
       [](CopyWorld& w) {
         WithTarget(w);
         w.SetAttr(Tgt, 0x22);
         w.Dos.FailNext(DosService::SetAttributes, DosAccessDenied);
       },
       Src, Tgt, 2, -7,
       [](CopyWorld& w) {
         ExpectTargetOld(w);
         EXPECT_EQ(w.Attr(Tgt), 0x22);
       }},
      {"target on a drive that does not exist", Standard, Src, "Q:\\A.TXT", 2, -2,
       [](CopyWorld& w) { EXPECT_EQ(w.Dos.CountCalls(DosService::Open), 0); }},
      {"not enough free space; the hidden bit was already cleared",
       [](CopyWorld& w) {
         WithTarget(w);
         w.SetAttr(Tgt, 0x22);
         w.Dos.SetFreeSpace(static_cast<int32_t>(Data.size()) - 1);
       },
       Src, Tgt, 2, -9,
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
         w.Dos.FailNext(DosService::Open, DosAccessDenied);
       },
       Src, Tgt, 2, -8, ExpectTargetOld},
      {"reading the first block fails",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.FailNext(DosService::Read, DosGeneralFailure);
       },
       Src, Tgt, 2, -10, ExpectTargetOld},
      {"the first block is empty although the source is not",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.AfterFindFirst = [&w](std::string_view p) {
           if (p == Src) fs::resize_file(w.HostPath("c/s/a.txt"), 0);
         };
       },
       Src, Tgt, 2, -10, ExpectTargetOld},
      {"the same file under another spelling", WithTarget, Src, "C:\\T\\..\\S\\A.TXT", 2, 98,
       [](CopyWorld& w) {
         ExpectSourceIntact(w);
         ExpectTargetOld(w);
       }},
      {"target directory missing", Standard, Src, "C:\\NODIR\\A.TXT", 2, -11,
       [](CopyWorld& w) { EXPECT_FALSE(w.Exists("c/nodir")); }},
      {"target drive write-protected", Standard, Src, "R:\\A.TXT", 2, -11,
       [](CopyWorld& w) { EXPECT_FALSE(w.Exists("r/a.txt")); }},
      {"writing a later block fails",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.FailNext(DosService::Write, DosGeneralFailure, 2);
       },
       Src, Tgt, 2, -13, ExpectTargetMissing},
      {"writing a later block fails, through the temporary file",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.FailNext(DosService::Write, DosGeneralFailure, 2);
       },
       Src, Tgt, 2 | ViaTempFile, -13, ExpectTargetOld},
      {"writing the first block fails on a new target",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.FailNext(DosService::Write, DosGeneralFailure);
       },
       Src, Tgt, 2, -13, ExpectTargetMissing},
      {"a write stores fewer bytes than the block holds",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.ShortWrite(100, 2);
       },
       Src, Tgt, 2, -14, ExpectTargetMissing},
      {"reading a later block fails",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.FailNext(DosService::Read, DosGeneralFailure, 3);
       },
       Src, Tgt, 2, -10, ExpectTargetMissing},
      {"the date cannot be set",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.FailNext(DosService::SetFileDateTime, DosAccessDenied);
       },
       Src, Tgt, 2, -15, ExpectCompleteUndated},
      {"closing the written file fails",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.FailNext(DosService::Close, DosGeneralFailure);
       },
       Src, Tgt, 2, -16, ExpectTargetMissing},
      {"closing the written file fails, through the temporary file",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.FailNext(DosService::Close, DosGeneralFailure);
       },
       Src, Tgt, 2 | ViaTempFile, -16, ExpectTargetOld},
      {"closing the source fails",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.FailNext(DosService::Close, DosGeneralFailure, 2);
       },
       Src, Tgt, 2, -17, ExpectCompleteDated},
      {"the written file is not found again",
       [](CopyWorld& w) {
         Standard(w);
         w.Dos.FailNext(DosService::FindFirst, DosFileNotFound, 3);
       },
       Src, Tgt, 2, -18, ExpectTargetMissing},
      {"the source grew after its search",
       [](CopyWorld& w) {
         WithTarget(w);
         w.Dos.AfterFindFirst = [&w](std::string_view p) {
           if (p == Src) w.Write("c/s/a.txt", Data + "more");
         };
       },
       Src, Tgt, 2, -18, ExpectTargetMissing},
      {"the attributes of the written file cannot be set",
       [](CopyWorld& w) {
         Standard(w);
         w.SetAttr(Src, 0x22);
         w.Dos.FailNext(DosService::SetAttributes, DosAccessDenied);
       },
       Src, Tgt, 2, -21,
       [](CopyWorld& w) {
         ExpectCompleteDated(w);
         EXPECT_EQ(w.Attr(Tgt) & AttrHidden, 0);
       }},
      {"copied to a new target", Standard, Src, Tgt, 2, 0, ExpectCopied},
      {"copied over an older target", WithTarget, Src, Tgt, 2, 0, ExpectCopied},
      {"copied through the temporary file", WithTarget, Src, Tgt, 2 | ViaTempFile, 0,
       ExpectCopied},
      {"copied and the source deleted", Standard, Src, Tgt, 2 | DeleteSource, 0,
       [](CopyWorld& w) {
         ExpectCopied(w);
         EXPECT_FALSE(w.Exists("c/s/a.txt"));
       }},
      {"copied and a read-only source deleted",
       [](CopyWorld& w) {
         Standard(w);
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
    const uint32_t heapBefore = w.Dos.HeapFree();
    // A source that nobody changes during the call comes out as it went in.
    const bool sourceKept = !(c.Flags & DeleteSource) && !w.Dos.AfterFindFirst &&
                            w.Exists("c/s/a.txt") && w.Read("c/s/a.txt") == Data;
    EXPECT_EQ(CopyFile(w.io, c.Source, c.Target, c.Flags), c.Result);
    c.Left(w);
    if (sourceKept) ExpectSourceIntact(w);
    EXPECT_EQ(w.Dos.HeapFree(), heapBefore);
    EXPECT_LE(w.Dos.CountCalls(DosService::HeapAllocate), 1);
    EXPECT_TRUE(OpenHandles(w.Dos).empty());
    EXPECT_FALSE(w.Exists("c/t/c$cpy%%.tmp"));
    EXPECT_EQ(w.Term.InputLeft(), 0u);
  }
}

}  // namespace
}  // namespace zeltra::testing
