// The run sequence in process: the test terminal as screen, the host DOS on a
// temporary drive C: behind a recording wrapper that also tells the console
// that both standard handles are the console.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/program_exit.h"
#include "driver/run.h"
#include "host/host_dos.h"
#include "support/temp_dir.h"
#include "testing/dos_faults.h"
#include "testing/fake_terminal.h"

namespace zeltra {
namespace {

class ConsoleDos : public FaultInjectingDos {
 public:
  using FaultInjectingDos::FaultInjectingDos;
  int DeviceInformation(int) override { return 0x83; }
  void SetCtrlBreakChecking(bool on) override { CtrlBreak.push_back(on); }
  void SetDosError(int code) override {
    ErrorsSet.push_back(code);
    FaultInjectingDos::SetDosError(code);
  }
  std::vector<bool> CtrlBreak;
  std::vector<int> ErrorsSet;
};

// One start of the program on drive C: = Root.
struct Rig {
  explicit Rig(const std::filesystem::path& root, const std::vector<std::string>& args) {
    HostDosOptions o;
    o.DrivesSpec = "C=" + root.string();
    o.WorkingDirectory = root.string();
    std::string error;
    EXPECT_TRUE(BuildCommandTail(args, o.CommandTail, error)) << error;
    host = CreateHostDos(o, error);
    EXPECT_TRUE(host) << error;
    dos = std::make_unique<ConsoleDos>(*host);
    term.AnswerCursorRequest(1, 1);
  }

  // Starts up as the program does and runs; returns the exit code.
  int Run() {
    ScreenKitStartup(kit, term);
    Io io{*dos, kit, con};
    ConsoleRoutingStartup(io);
    int code = -1;
    try {
      ParseCommandLine(io, line);
      RunProgram(io, line);
    } catch (const ProgramExit& e) {
      code = e.Code;
    }
    FlushChannels(io);
    return code;
  }

  // The attribute that the copy gave to Path, -1 when none was set.
  int AttributeSet(std::string_view path) const {
    for (const DosCall& c : dos->Calls()) {
      if (c.Service == DosService::SetAttributes && c.Path == path) {
        return static_cast<int>(c.Value);
      }
    }
    return -1;
  }

  std::unique_ptr<DosServices> host;
  std::unique_ptr<ConsoleDos> dos;
  FakeTerminal term;
  Kit kit;
  Console con;
  CommandLine line;
};

class RunSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.WriteFile("c/SRC/NEW.TXT", "new");
    dir.MakeDir("c/DST");
  }
  testing::TempDir dir;
};

TEST_F(RunSequence, BreakCheckingOffThenBannerThenTheRun) {
  Rig rig(dir / "c", {"C:\\SRC", "C:\\DST"});
  EXPECT_EQ(rig.Run(), 0);
  EXPECT_FALSE(rig.kit.BreakCheck);
  EXPECT_EQ(rig.dos->CtrlBreak, std::vector<bool>{false});
  ASSERT_FALSE(rig.dos->ErrorsSet.empty());
  EXPECT_EQ(rig.dos->ErrorsSet.front(), 0);
  EXPECT_TRUE(rig.con.ScreenChannel.Open);
  const std::string expected = "ZELTRA v2.03 Copyright (C) 2026, The ZELTRA developers\n" +
                               std::string(54, '=') +
                               "\n\n\n  C:\\SRC\\NEW.TXT ==> C:\\DST\\NEW.TXT\n\n";
  EXPECT_EQ(ScreenText(rig.kit).substr(0, expected.size()), expected);
  EXPECT_EQ(testing::TempDir::ReadFile(dir / "c/DST/NEW.TXT"), "new");
}

TEST_F(RunSequence, KeepAttributesReachesTheCopy) {
  const struct {
    std::vector<std::string> Args;
    int Attribute;
  } cases[] = {
      {{"/Q", "C:\\SRC", "C:\\DST"}, 0x20},
      {{"/Q", "/K", "C:\\SRC", "C:\\DST"}, 0x00},
      {{"/q", "/k", "C:\\SRC", "C:\\DST"}, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    std::filesystem::remove(dir / "c/DST/NEW.TXT");
    Rig rig(dir / "c", c.Args);
    // A source without the archive bit: only /K keeps it that way.
    rig.host->SetAttributes("C:\\SRC\\NEW.TXT", 0x00);
    ASSERT_EQ(rig.host->DosError(), 0);
    EXPECT_EQ(rig.Run(), 0);
    EXPECT_EQ(rig.AttributeSet("C:\\DST\\NEW.TXT"), c.Attribute);
  }
}

TEST_F(RunSequence, NothingOfTheRunBeforeTheCommandLineIsAccepted) {
  const struct {
    std::vector<std::string> Args;
    std::string FirstRow;
  } cases[] = {
      {{"/Q!", "C:\\SRC", "C:\\DST"}, "Error: switch ! is not valid"},
      {{"/N", "/U", "C:\\SRC", "C:\\DST"}, "You have selected ambiguous options:"},
      {{"/Z", "C:\\SRC", "C:\\DST"}, "Switch Z not expected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    Rig rig(dir / "c", c.Args);
    EXPECT_EQ(rig.Run(), 1);
    EXPECT_EQ(ScreenText(rig.kit).substr(0, c.FirstRow.size() + 1), c.FirstRow + "\n");
    EXPECT_EQ(rig.dos->CountCalls(DosService::FindFirst), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "c/DST/NEW.TXT"));
  }
}

// The run puts what it wrote on the disk as it ends, however it ends; a
// drive that did not take it fails the run and is named on standard error.
TEST_F(RunSequence, TheEndOfTheRunPutsTheWritesOnTheDisk) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    int FailingDrive;  // 0: none
    int Code;
    std::string Stderr;
  } cases[] = {
      {"a run that copied", {"/Q", "C:\\SRC", "C:\\DST"}, 0, 0, ""},
      {"a drive that failed to take it",
       {"/Q", "C:\\SRC", "C:\\DST"},
       3,
       ExitIncomplete,
       "zeltra: drive C: the copies could not be written to the disk."},
      {"a run that fails anyway",
       {"/Q", "C:\\SRC", "C:\\NONE\\*.*", "C:\\DST"},
       3,
       ExitIncomplete,
       "zeltra: drive C: the copies could not be written to the disk."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(dir / "c/DST/NEW.TXT");
    Rig rig(dir / "c", c.Args);
    if (c.FailingDrive != 0) rig.dos->FailFinishOn(static_cast<uint8_t>(c.FailingDrive));
    const int code = rig.Run();
    EXPECT_EQ(code, c.Code);
    // Standard error is the terminal here: the line is on the screen.
    const std::string screen = ScreenText(rig.kit);
    if (c.Stderr.empty()) {
      EXPECT_EQ(screen.find("written to the disk"), std::string::npos) << screen;
    } else {
      EXPECT_NE(screen.find(c.Stderr), std::string::npos) << screen;
      // The summary never reads as if every copy were safe (a long line
      // wraps on the screen's rows).
      std::string joined = screen;
      std::erase(joined, '\n');
      EXPECT_NE(joined.find("; but drive C: did not take the copies onto the disk"),
                std::string::npos)
          << screen;
    }
    EXPECT_EQ(rig.dos->CountCalls(DosService::FinishWrites), 1);
    ASSERT_FALSE(rig.dos->Calls().empty());
    EXPECT_EQ(rig.dos->Calls().back().Service, DosService::FinishWrites);
  }
}

}  // namespace
}  // namespace zeltra
