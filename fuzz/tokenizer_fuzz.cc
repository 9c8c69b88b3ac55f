// Fuzzes the command-line tokenizer: any bytes as a command tail, and any
// bytes as an already prepared line of any length. Checks that the switch
// table and the argument list stay within their limits whatever comes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmdline/command_line.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckTable(zeltra::CommandLine& line, const zeltra::TokenizeResult& r) {
  using namespace zeltra;
  Require(line.ArgumentList.size() <= static_cast<size_t>(MaxArguments));
  Require(ArgCount(line) == line.ArgumentList.size());
  for (const std::string& a : line.ArgumentList) Require(!a.empty());
  for (int n = -1; n <= ArgCount(line) + 1; ++n) {
    const std::string s = ArgStr(line, n, true);
    if (n < 1 || n > ArgCount(line)) Require(s.empty());
  }
  if (r.Fault == TokenizeFault::InvalidSwitch) {
    const auto c = static_cast<uint8_t>(r.Offending);
    Require(c < FirstSwitchChar || c > LastSwitchChar);
  }
  for (const SwitchEntry& e : line.SwitchTable) {
    Require(!e.Repeated || e.Present);
    Require(!e.Text || e.Present);
  }
  for (int c = 0; c < 256; ++c) IsSwitch(line, static_cast<char>(c), (c & 1) != 0);
  Require(FirstUnexpectedSwitch(line) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  zeltra::CommandLine line;
  zeltra::TokenizeResult r = zeltra::ParseCommandTail(line, bytes);
  Require(line.CommandTail.size() <= 127);
  CheckTable(line, r);

  const std::string prepared = zeltra::PrepareLine(bytes);
  Require(!prepared.empty() && prepared.back() == ' ');

  zeltra::CommandLine raw;
  r = zeltra::TokenizeLine(raw, bytes);
  CheckTable(raw, r);
  return 0;
}
