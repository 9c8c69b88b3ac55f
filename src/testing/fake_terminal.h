// A terminal for tests: keeps what is written, plays a script of input bytes,
// and keeps its own clock so that nothing really waits.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/terminal.h"

namespace zeltra {

class FakeTerminal : public Terminal {
 public:
  explicit FakeTerminal(int columns = 80, int rows = 25, bool interactive = true);

  // Input: bytes that arrive GapMs after the previous one was read (or after
  // the script started). Time passes only while a read waits or the program
  // sleeps; a poll (a read that does not wait) takes no time.
  void Type(std::string_view bytes, int gapMs = 0);
  // Answers the next cursor position request (ESC [ 6 n) with this position,
  // after DelayMs.
  void AnswerCursorRequest(int row, int column, int delayMs = 0);

  bool Interactive() const override { return interactive_; }
  void Write(std::string_view bytes) override;
  int ReadByte(int timeoutMs) override;
  void SleepMilliseconds(int ms) override;
  void Size(int& columns, int& rows) override;
  int64_t NowMilliseconds() override { return now_; }
  // The window takes another size: TakeResize says so once.
  void Resize(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
    resized_ = true;
  }
  bool TakeResize() override {
    const bool resized = resized_;
    resized_ = false;
    return resized;
  }

  // Everything written so far, and each Write call on its own.
  const std::string& Written() const { return written_; }
  const std::vector<std::string>& Writes() const { return writes_; }
  void ClearWritten();
  // Time slept with SleepMilliseconds, in total.
  int64_t Slept() const { return slept_; }
  // Input bytes not yet read.
  size_t InputLeft() const { return input_.size(); }
  // Number of reads that asked to wait without a limit while no input was
  // left (a real terminal would have hung there).
  int EndlessWaits() const { return endlessWaits_; }

 private:
  struct Timed {
    uint8_t Byte = 0;
    int GapMs = 0;
  };
  void AddInput(std::string_view bytes, int gapMs);
  void Advance(int ms);

  int columns_;
  int rows_;
  bool interactive_;
  int64_t now_ = 0;
  int64_t slept_ = 0;
  int endlessWaits_ = 0;
  std::string written_;
  std::vector<std::string> writes_;
  std::deque<Timed> input_;
  bool resized_ = false;
  bool answerPending_ = false;
  int answerRow_ = 0;
  int answerColumn_ = 0;
  int answerDelay_ = 0;
};

}  // namespace zeltra
