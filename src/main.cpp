// Wiring only: build the state and the real services, run, return the exit
// code.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/program_exit.h"
#include "cmdline/command_line.h"
#include "console/console_routing.h"
#include "dos/host/host_dos.h"
#include "driver/run.h"
#include "screen/screen.h"
#include "terminal/tty.h"

int main(int argc, char** argv) {
  using namespace zeltra;

  std::vector<std::string> args(argv + 1, argv + argc);
  HostDosOptions options;
  std::string error;
  if (!BuildCommandTail(args, options.CommandTail, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (const char* drives = std::getenv("ZELTRA_DRIVES")) options.DrivesSpec = drives;
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) {
    std::fprintf(stderr, "zeltra: cannot read the current directory\n");
    return 1;
  }
  options.WorkingDirectory = cwd.data();
  // The local time zone that the C library takes without TZ, named once:
  // otherwise mktime looks at /etc/localtime again for every date a copy
  // sets.
  setenv("TZ", ":/etc/localtime", 0);
  std::unique_ptr<DosServices> dos = CreateHostDos(options, error);
  if (!dos) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  std::unique_ptr<Terminal> terminal = OpenControllingTerminal();
  Kit kit;
  Console console;
  Io io{*dos, kit, console};
  CommandLine line;
  int code = 0;
  try {
    ScreenKitStartup(kit, *terminal);
    ConsoleRoutingStartup(io);
    ParseCommandLine(io, line);
    RunProgram(io, line);
  } catch (const ProgramExit& exit) {
    code = exit.Code;
  } catch (const std::exception& e) {
    // Only the runtime itself fails this way (memory exhausted); the
    // terminal is still restored on the way out.
    FlushChannels(io);
    KitFlush(kit);
    terminal.reset();
    std::fprintf(stderr, "zeltra: %s\n", e.what());
    return 255;
  }
  FlushChannels(io);
  KitFlush(kit);
  return code;
}
