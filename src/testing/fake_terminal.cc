// The test terminal: written bytes are kept, input comes from a script of
// bytes with the time that passes before each, and the clock only moves when
// a read waits or the program sleeps.
#include "testing/fake_terminal.h"

#include <algorithm>

namespace zeltra {

FakeTerminal::FakeTerminal(int columns, int rows, bool interactive)
    : columns_(columns), rows_(rows), interactive_(interactive) {}

void FakeTerminal::AddInput(std::string_view bytes, int gapMs) {
  for (char c : bytes) {
    input_.push_back(Timed{static_cast<uint8_t>(c), gapMs});
    gapMs = 0;
  }
}

void FakeTerminal::Type(std::string_view bytes, int gapMs) { AddInput(bytes, gapMs); }

void FakeTerminal::AnswerCursorRequest(int row, int column, int delayMs) {
  answerPending_ = true;
  answerRow_ = row;
  answerColumn_ = column;
  answerDelay_ = delayMs;
}

void FakeTerminal::Write(std::string_view bytes) {
  written_.append(bytes);
  writes_.emplace_back(bytes);
  if (answerPending_ && bytes.find("\x1b[6n") != std::string_view::npos) {
    answerPending_ = false;
    const std::string answer =
        "\x1b[" + std::to_string(answerRow_) + ";" + std::to_string(answerColumn_) + "R";
    // The answer comes before any input still scripted.
    std::deque<Timed> rest;
    rest.swap(input_);
    AddInput(answer, answerDelay_);
    for (const Timed& t : rest) input_.push_back(t);
  }
}

// Time passes for the input too: the next byte comes that much sooner.
void FakeTerminal::Advance(int ms) {
  now_ += ms;
  if (!input_.empty()) input_.front().GapMs = std::max(0, input_.front().GapMs - ms);
}

int FakeTerminal::ReadByte(int timeoutMs) {
  if (input_.empty()) {
    if (timeoutMs < 0) {
      ++endlessWaits_;
      return -1;
    }
    Advance(timeoutMs);
    return -1;
  }
  if (timeoutMs >= 0 && input_.front().GapMs > timeoutMs) {
    Advance(timeoutMs);
    return -1;
  }
  Advance(input_.front().GapMs);
  const int b = input_.front().Byte;
  input_.pop_front();
  return b;
}

void FakeTerminal::SleepMilliseconds(int ms) {
  if (ms <= 0) return;
  Advance(ms);
  slept_ += ms;
}

void FakeTerminal::Size(int& columns, int& rows) {
  columns = columns_;
  rows = rows_;
}

void FakeTerminal::ClearWritten() {
  written_.clear();
  writes_.clear();
}

}  // namespace zeltra
