// Esc and Ctrl-C during a long copy: once the status line shows, the key
// stops the copy at its next piece, the target keeps the old file and the key
// stays for the caller. A copy done before the line shows, or any other key,
// goes on to its end. Each move through the services takes 300 ms on the
// fake terminal's clock.
#include <gtest/gtest.h>

#include <string>

#include "copy/copy_file.h"
#include "support/copy_world.h"

namespace zeltra::testing {
namespace {

class SlowDos : public FaultInjectingDos {
 public:
  SlowDos(DosServices& inner, FakeTerminal& term) : FaultInjectingDos(inner), term_(term) {}
  TransferCount Transfer(FileHandle from, FileHandle to, uint32_t count, uint8_t* buffer,
                         uint16_t bufferSize) override {
    term_.SleepMilliseconds(300);
    ++Moves;
    return FaultInjectingDos::Transfer(from, to, count, buffer, bufferSize);
  }
  int Moves = 0;

 private:
  FakeTerminal& term_;
};

struct SlowWorld {
  TempDir Dir;
  std::unique_ptr<DosServices> Host = MakeHostDos(Dir);
  FakeTerminal Term{80, 25, true};
  SlowDos Dos{*Host, Term};
  Kit Screen;
  Console Con;
  Io io{Dos, Screen, Con};
  explicit SlowWorld(size_t size) {
    Term.AnswerCursorRequest(5, 1);
    ScreenKitStartup(Screen, Term);
    ConsoleRoutingStartup(io);
    OpenScreenChannel(io);
    Dir.WriteFile("c/s/big.dat", std::string(size, 'x'));
    Dir.WriteFile("c/t/big.dat", "old");
  }
};

TEST(CopyStop, EscOrCtrlCWhileTheStatusLineShows) {
  // Sixteen pieces of the status line's size, or two.
  constexpr size_t Long = 16u << 20;
  constexpr size_t Short = 2u << 20;
  struct Case {
    const char* Label;
    size_t Size;
    const char* Key;
    int AtMs;  // when it is typed, on the terminal's clock
    CopyResult Result;
    int Left;  // the key code left for the caller, -1 for none
  };
  const Case cases[] = {
      {"Esc while the line shows", Long, "\x1b", 1500, CopyStopped, 27},
      {"Ctrl-C while the line shows", Long, "\x03", 1500, CopyStopped, 3},
      // Typed before the line: it counts once the line shows.
      {"Esc before the line", Long, "\x1b", 200, CopyStopped, 27},
      // The copy is done before the line would show: the key waits for the
      // next file.
      {"Esc during a short copy", Short, "\x1b", 200, CopyDone, 27},
      {"another key while the line shows", Long, "x", 1500, CopyDone, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    SlowWorld w(c.Size);
    MoveCursor(w.Screen, 1, 5);
    KitWrite(w.Screen, "skipping A.TXT");
    MoveCursor(w.Screen, 1, 5);
    w.Term.Type(c.Key, c.AtMs);
    const CopyResult r = CopyFile(w.io, "C:\\S\\BIG.DAT", "C:\\T\\BIG.DAT", 2);
    EXPECT_EQ(r, c.Result);
    KeyWaiting(w.Screen);
    EXPECT_EQ(PeekKeyCode(w.Screen), c.Left);
    const std::string target = TempDir::ReadFile(w.Dir / "c/t/big.dat");
    if (c.Result == CopyStopped) {
      EXPECT_EQ(target, "old");
      EXPECT_LT(w.Dos.Moves, 10) << "stopped at the piece after the key";
    } else {
      EXPECT_EQ(target.size(), c.Size);
    }
    EXPECT_EQ(w.Term.Written().find("Copying BIG.DAT: ") != std::string::npos, c.Size == Long);
    // The row under the line is as before, the cursor where it was.
    EXPECT_EQ(ScreenText(w.Screen).find("Copying"), std::string::npos);
    EXPECT_NE(ScreenText(w.Screen).find("skipping A.TXT"), std::string::npos);
    EXPECT_EQ(CursorRow(w.Screen), 5);
    EXPECT_EQ(CursorColumn(w.Screen), 1);
    EXPECT_TRUE(w.Screen.ShownPopups.empty());
  }
}

}  // namespace
}  // namespace zeltra::testing
