// Copies one file with CopyFile on the real terminal, for the pseudo-terminal
// tests of the overwrite window and the progress display.
//
//   copy_demo FLAGS SOURCE TARGET
//
// The drives come from ZELTRA_DRIVES as for zeltra itself. Before the copy
// the screen is painted row by row (rows 1 to 23, "row NN" and letters, in
// attribute 17h) so that a test can see what a pop-up covered come back; the
// cursor is then put at column 1 of row 24. The exit code is the result as
// the directory scan prints it (a negative result r as r + 256).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/program_exit.h"
#include "console/console_routing.h"
#include "copy/copy_file.h"
#include "host/host_dos.h"
#include "screen/screen.h"
#include "terminal/tty.h"

namespace {

using namespace zeltra;

void Paint(Kit& kit) {
  kit.TextAttribute = 0x17;
  for (int row = 1; row <= 23; ++row) {
    MoveCursor(kit, 1, row);
    std::string line = "row " + std::to_string(100 + row).substr(1) + " ";
    while (line.size() < 79) line += static_cast<char>('a' + (line.size() + row) % 26);
    KitWrite(kit, line);
  }
  kit.TextAttribute = 0x07;
  MoveCursor(kit, 1, 24);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: copy_demo FLAGS SOURCE TARGET\n");
    return 2;
  }
  HostDosOptions options;
  if (const char* drives = std::getenv("ZELTRA_DRIVES")) options.DrivesSpec = drives;
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return 2;
  options.WorkingDirectory = cwd.data();
  std::string error;
  std::unique_ptr<DosServices> dos = CreateHostDos(options, error);
  if (!dos) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::unique_ptr<Terminal> terminal = OpenControllingTerminal();
  Kit kit;
  Console console;
  Io io{*dos, kit, console};
  ScreenKitStartup(kit, *terminal);
  ConsoleRoutingStartup(io);
  RouteStandardChannels(io);
  OpenScreenChannel(io);
  Paint(kit);
  const auto flags = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 0));
  int code = 0;
  try {
    code = static_cast<uint8_t>(CopyFile(io, argv[2], argv[3], flags));
  } catch (const ProgramExit& exit) {
    code = exit.Code;
  }
  FlushChannels(io);
  ScreenKitShutdown(kit);
  const int endingSignal = terminal->EndingSignal();
  terminal.reset();
  EndBySignal(endingSignal);
  return code;
}
