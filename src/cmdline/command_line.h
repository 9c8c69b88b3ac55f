// The command tail split into positional arguments and switches.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_routing.h"

namespace zeltra {

inline constexpr int32_t NoSwitchValue = INT32_MIN;
inline constexpr int32_t DefaultSwitchValue = INT32_MIN + 1;
inline constexpr char FirstSwitchChar = '*';
inline constexpr char LastSwitchChar = 'z';
inline constexpr int MaxArguments = 31;

struct SwitchEntry {
  bool Present = false;
  bool Repeated = false;
  int32_t Value = NoSwitchValue;
  std::optional<std::string> Text;
  bool Asked = false;
};

struct CommandLine {
  std::string CommandTail;
  std::array<SwitchEntry, LastSwitchChar - FirstSwitchChar + 1> SwitchTable{};
  std::vector<std::string> ArgumentList;  // at most MaxArguments
  char PendingSwitch = 0;
  bool HelpRequested = false;
};

// Reads the tail from the DOS services and fills Line. Ends the program with
// exit code 1 on an invalid switch character or too many arguments.
void ParseCommandLine(Io& io, CommandLine& line);
bool IsSwitch(CommandLine& line, char c, bool exact);
uint8_t ArgCount(const CommandLine& line);
std::string ArgStr(const CommandLine& line, int n, bool stripQuotes);
char FirstUnexpectedSwitch(const CommandLine& line);
void CheckUnexpectedSwitches(Io& io, CommandLine& line);

}  // namespace zeltra
