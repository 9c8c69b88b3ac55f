// The command tail split into positional arguments and switches.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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

// What stopped the tokenizer. The tokenizer itself never ends the program,
// so that tests and fuzzers can run it without a console;
// ParseCommandLine turns a fault into its message and exit code 1.
enum class TokenizeFault { None, InvalidSwitch, TooManyArguments };

struct TokenizeResult {
  TokenizeFault Fault = TokenizeFault::None;
  char Offending = 0;  // the invalid switch character
};

// The tail with leading and trailing blanks, tabs, CRs and LFs removed and
// one blank appended.
std::string PrepareLine(std::string_view tail);
// Clears the switch table, the arguments, PendingSwitch and HelpRequested.
void ResetCommandLine(CommandLine& line);
// Splits a prepared line into switches and arguments. Stops at the first
// invalid switch character (the letters before it stay recorded) or at a
// positional argument beyond the 31st.
TokenizeResult TokenizeLine(CommandLine& line, std::string_view text);
TokenizeResult HandleSwitchToken(CommandLine& line, std::string_view token);
// False when the argument list is full and S would be one more argument.
bool StoreArgument(CommandLine& line, std::string_view s);
// Everything of ParseCommandLine that needs no console: cuts the tail to 127
// characters into CommandTail, resets, tokenizes, records "?".
TokenizeResult ParseCommandTail(CommandLine& line, std::string_view tail);
SwitchEntry& Switch(CommandLine& line, char c);
const SwitchEntry& Switch(const CommandLine& line, char c);

// Reads the tail from the DOS services and fills Line. Ends the program with
// exit code 1 on an invalid switch character or too many arguments.
void ParseCommandLine(Io& io, CommandLine& line);
bool IsSwitch(CommandLine& line, char c, bool exact);
uint8_t ArgCount(const CommandLine& line);
std::string ArgStr(const CommandLine& line, int n, bool stripQuotes);
char FirstUnexpectedSwitch(const CommandLine& line);
void CheckUnexpectedSwitches(Io& io, CommandLine& line);

// Text in single quotes for a shell, its own single quotes escaped.
std::string ShellWord(std::string_view text);

// The Linux options that the program answers before anything else, wherever
// they stand among the arguments; the first one counts.
enum class HostRequest { None, Help, Version };
HostRequest FindHostRequest(const std::vector<std::string>& args);
// What the hints about the arguments need to know of the host.
struct HostContext {
  std::string WorkingDirectory;
  std::string Drives;  // ZELTRA_DRIVES; empty when unset
  std::function<bool(const std::string&)> IsHostDirectory;
  std::function<bool(const std::string&)> Exists;
};
// Lines for standard error after a run that ended with Code, for arguments
// that show what a Linux user meant: Linux paths and the options of cp and
// rsync, which the command line reads as switches (after its message, exit
// code 1), with a command that maps and replaces them; -h; DOS paths whose
// backslashes the shell took. Each line works as printed.
std::vector<std::string> ArgumentHints(const std::vector<std::string>& args, int code,
                                       const HostContext& ctx);

}  // namespace zeltra
