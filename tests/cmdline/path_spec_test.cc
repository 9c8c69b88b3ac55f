// CheckPathSpec over a scripted DOS: the result codes, the order of the
// checks, the searches it makes and the cutting to 79 characters.
#include "cmdline/path_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/dos_null.h"

namespace zeltra {
namespace {

// Current drive C: with current directory C:\WORK. The drive probe and the
// search for the specification answer what the test sets.
class ScriptedDos : public NullDos {
 public:
  int ProbeError = 0;
  int SearchError = DosFileNotFound;
  DirSearchRecord SearchFinds;
  std::vector<std::pair<std::string, uint8_t>> Searches;
  std::string CurrentDir = "WORK";

  void FindFirst(std::string_view pattern, uint8_t attrMask, DirSearchRecord& rec) override {
    Searches.emplace_back(std::string(pattern), attrMask);
    SetDosError(Searches.size() == 1 ? ProbeError : SearchError);
    if (DosError() == 0 && Searches.size() > 1) rec = SearchFinds;
  }
  bool CurrentDirectory(uint8_t drive, std::string& dir) override {
    if (drive != 3) return false;
    dir = CurrentDir;
    return true;
  }
};

DirSearchRecord Entry(uint8_t attr, std::string name) {
  DirSearchRecord r;
  r.Attr = attr;
  r.Name = std::move(name);
  return r;
}

struct Case {
  std::string Spec;
  int ProbeError;
  int SearchError;
  DirSearchRecord Finds;
  int Result;
  std::string After;
};

TEST(CheckPathSpec, ResultCodesAndNormalForm) {
  const DirSearchRecord none;
  const DirSearchRecord dataDir = Entry(AttrDirectory, "DATA");
  const std::vector<Case> cases = {
      // The drive probe rejects with three codes and lets every other pass.
      {"C:\\DATA", DosPathNotFound, 0, dataDir, 3, "C:\\DATA"},
      {"C:\\DATA", DosDriveNotReady, 0, dataDir, 152, "C:\\DATA"},
      {"C:\\DATA", DosGeneralFailure, 0, dataDir, 162, "C:\\DATA"},
      {"C:\\DATA", DosFileNotFound, 0, dataDir, 0, "C:\\DATA\\*.*"},
      {"C:\\DATA", DosNoMoreFiles, 0, dataDir, 0, "C:\\DATA\\*.*"},
      {"C:\\DATA", DosInvalidDrive, 0, dataDir, 0, "C:\\DATA\\*.*"},
      {"C:\\DATA", DosAccessDenied, 0, dataDir, 0, "C:\\DATA\\*.*"},
      // The probe comes before the colon check.
      {"C:\\A:B", DosDriveNotReady, 0, none, 152, "C:\\A:B"},
      {"C:\\A:B", 0, 0, none, 34, "C:\\A:B"},
      {"c:a:b", 0, 0, none, 34, "C:\\WORK\\A:B"},
      // The search for the specification: missing is fine, other errors are
      // the result.
      {"C:\\NEW", 0, DosFileNotFound, none, 0, "C:\\NEW.*"},
      {"C:\\NODIR\\X", 0, DosPathNotFound, none, 0, "C:\\NODIR\\X.*"},
      {"C:\\DATA\\*.TXT", 0, DosNoMoreFiles, none, 0, "C:\\DATA\\*.TXT"},
      {"C:\\DATA", 0, DosAccessDenied, dataDir, 5, "C:\\DATA"},
      {"C:\\DATA", 0, DosDriveNotReady, dataDir, 152, "C:\\DATA"},
      {"C:\\DATA", 0, DosWriteProtected, dataDir, 150, "C:\\DATA"},
      {"C:\\DATA", 0, DosInvalidDrive, dataDir, 15, "C:\\DATA"},
      // Only a directory whose name is the whole name part makes a directory.
      {"c:\\data", 0, 0, dataDir, 0, "C:\\DATA\\*.*"},
      {"C:\\DATA", 0, 0, Entry(AttrArchive, "DATA"), 0, "C:\\DATA.*"},
      {"C:\\DAT?", 0, 0, dataDir, 0, "C:\\DAT?.*"},
      {"C:\\DATA\\*", 0, 0, Entry(AttrDirectory, "."), 0, "C:\\DATA\\*.*"},
      {"C:\\DATA\\", 0, DosFileNotFound, none, 0, "C:\\DATA\\*.*"},
      {"C:\\DATA\\", 0, 0, Entry(AttrDirectory, "SUB"), 0, "C:\\DATA\\*.*"},
      {"C:\\", 0, 0, none, 0, "C:\\*.*"},
      {"", 0, DosFileNotFound, none, 0, "C:\\WORK\\*.*"},
      {"C:", 0, DosFileNotFound, none, 0, "C:\\WORK\\*.*"},
      {"DATA", 0, DosFileNotFound, none, 0, "C:\\WORK\\DATA.*"},
      {"..\\DATA", 0, 0, dataDir, 0, "C:\\DATA\\*.*"},
      {"C:\\DATA\\.TXT", 0, DosFileNotFound, none, 0, "C:\\DATA\\*.TXT"},
      {"C:\\A.B\\.B", 0, DosFileNotFound, none, 0, "C:\\A.B\\*.B"},
      {"C:\\DATA\\REPORT", 0, 0, Entry(AttrArchive, "REPORT"), 0, "C:\\DATA\\REPORT.*"},
      // Both names are upper-cased in code page 437: e acute is E acute.
      {"c:\\caf\x82", 0, 0, Entry(AttrDirectory, "CAF\x90"), 0, "C:\\CAF\x82\\*.*"},
      {"c:\\caf\x82", 0, 0, Entry(AttrDirectory, "CAFE"), 0, "C:\\CAF\x82.*"},
      // A drive without a current directory expands to its root.
      {"Q:X", 0, DosPathNotFound, none, 0, "Q:\\X.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("spec [" + c.Spec + "] probe " + std::to_string(c.ProbeError) + " search " +
                 std::to_string(c.SearchError));
    ScriptedDos dos;
    dos.ProbeError = c.ProbeError;
    dos.SearchError = c.SearchError;
    dos.SearchFinds = c.Finds;
    std::string spec = c.Spec;
    EXPECT_EQ(CheckPathSpec(dos, spec), c.Result);
    EXPECT_EQ(spec, c.After);
  }
}

TEST(CheckPathSpec, ProbesTheDriveThenSearchesTheFullPath) {
  ScriptedDos dos;
  std::string spec = "d:sub\\x";
  EXPECT_EQ(CheckPathSpec(dos, spec), 0);
  ASSERT_EQ(dos.Searches.size(), 2u);
  EXPECT_EQ(dos.Searches[0], std::make_pair(std::string("D:*.*"), uint8_t{0xE7}));
  EXPECT_EQ(dos.Searches[1], std::make_pair(std::string("D:\\SUB\\X"), uint8_t{0xF7}));
  EXPECT_EQ(spec, "D:\\SUB\\X.*");
}

TEST(CheckPathSpec, ForbiddenCharactersLeaveTheSpecUntouched) {
  for (char c : std::string("\"+,/;<=>[]|")) {
    std::string spec = std::string("a") + c + "b";
    ScriptedDos dos;
    EXPECT_EQ(CheckPathSpec(dos, spec), 241) << c;
    EXPECT_EQ(spec, std::string("a") + c + "b");
    EXPECT_TRUE(dos.Searches.empty());
  }
  for (std::string ok : {"a b", "C:\\x?*.y", "\t~!@#$%^&()'`{}"}) {
    ScriptedDos dos;
    EXPECT_EQ(CheckPathSpec(dos, ok), 0) << ok;
  }
}

// A form that does not fit is refused, never cut: a cut path names another
// place. What did not fit is left for the message.
TEST(CheckPathSpec, AFormThatDoesNotFitIsRefused) {
  const std::string dirs = "C:\\" + std::string(72, 'D');  // 75 characters
  const std::string longer = "C:\\" + std::string(74, 'D');
  const struct {
    std::string Spec;
    uint8_t Result;
    std::string After;
  } cases[] = {
      // ".*" appended to 78 characters: 80.
      {dirs + "\\NN", PathSpecTooLong, dirs + "\\NN.*"},
      {dirs + "\\N", 0, dirs + "\\N.*"},
      // "\*.*" for a directory.
      {longer + "\\", PathSpecTooLong, longer + "\\*.*"},
      {dirs + "\\", 0, dirs + "\\*.*"},
      // The star in front of an extension.
      {dirs + "\\.TX", PathSpecTooLong, dirs + "\\*.TX"},
      // A long relative name is refused once it is expanded.
      {std::string(90, 'N'), PathSpecTooLong, "C:\\WORK\\" + std::string(90, 'N')},
      // A long argument whose expansion fits is taken.
      {"C:\\" + std::string(80, 'X') + "\\..\\A.TXT", 0, "C:\\A.TXT"},
  };
  for (const auto& c : cases) {
    ScriptedDos dos;
    std::string spec = c.Spec;
    EXPECT_EQ(CheckPathSpec(dos, spec), c.Result) << c.Spec;
    EXPECT_EQ(spec, c.After);
  }
}

}  // namespace
}  // namespace zeltra
