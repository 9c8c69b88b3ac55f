// Wiring only: build the state and the real services, run, return the exit
// code.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/program_exit.h"
#include "cmdline/command_line.h"
#include "console/console_routing.h"
#include "console/help.h"
#include "driver/run.h"
#include "host/host_dos.h"
#include "screen/screen.h"
#include "terminal/tty.h"

namespace {

// Standard output for --help and --version; a failed write fails the run.
int WriteAndClose(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written) {
    std::perror("zeltra: cannot write to standard output");
    return zeltra::ExitIncomplete;
  }
  return 0;
}

bool IsHostDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zeltra;

  std::vector<std::string> args(argv + 1, argv + argc);
  switch (FindHostRequest(args)) {
    case HostRequest::Help:
      return WriteAndClose(UsageText);
    case HostRequest::Version:
      return WriteAndClose("zeltra " + std::string(VersionNumber) + "\n");
    case HostRequest::None:
      break;
  }
  HostDosOptions options;
  std::string error;
  if (!BuildCommandTail(args, options.CommandTail, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (const char* drives = std::getenv("ZELTRA_DRIVES")) options.DrivesSpec = drives;
  // ZELTRA_SYNC=0 leaves the copies to the kernel's own pace (scratch trees,
  // benchmarks).
  const char* sync = std::getenv("ZELTRA_SYNC");
  options.Durable = sync == nullptr || std::string_view(sync) != "0";
  // ZELTRA_HIDE_DOT_FILES=0 shows names beginning with a full stop as any
  // other, unless their attribute store hides them.
  const char* hideDot = std::getenv("ZELTRA_HIDE_DOT_FILES");
  options.HideDotFiles = hideDot == nullptr || std::string_view(hideDot) != "0";
  // ZELTRA_COPY_THREADS sets the number of threads that copy ahead of the
  // run (0: none); unset, the processors decide.
  if (const char* threads = std::getenv("ZELTRA_COPY_THREADS"); threads != nullptr) {
    const std::string_view text(threads);
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && n >= 0)
      options.CopyThreads = n;
  }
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

  const TerminalTraits traits =
      TraitsFromEnvironment(std::getenv("TERM"), std::getenv("NO_COLOR"), std::getenv("LC_ALL"),
                            std::getenv("LC_CTYPE"), std::getenv("LANG"));
  std::unique_ptr<Terminal> terminal = OpenControllingTerminal(traits.Escapes);
  Kit kit;
  Console console;
  Io io{*dos, kit, console};
  CommandLine line;
  int code = 0;
  try {
    ScreenKitStartup(kit, *terminal, traits);
    ConsoleRoutingStartup(io);
    ParseCommandLine(io, line);
    RunProgram(io, line);
  } catch (const ProgramExit& exit) {
    code = exit.Code;
  } catch (const std::bad_alloc&) {
    // Memory ran out: what was copied goes on the disk as at every end, the
    // copy under way never takes its name, and the run failed.
    try {
      FlushChannels(io);
      ScreenKitShutdown(kit);
    } catch (const std::bad_alloc&) {
      // The screen is left as it is; the terminal still comes back.
    }
    terminal.reset();
    bool landed = true;
    try {
      landed = dos->FinishWrites().empty();
    } catch (const std::bad_alloc&) {
      // Landed all the same when the services end, below.
    }
    std::fputs(landed ? "zeltra: not enough memory: the run stopped there\n"
                      : "zeltra: not enough memory: the run stopped there, and the copies "
                        "could not all be written to the disk\n",
               stderr);
    return ExitIncomplete;
  } catch (const std::exception& e) {
    // Only the runtime itself fails this way (memory exhausted); the
    // terminal is still restored on the way out.
    FlushChannels(io);
    ScreenKitShutdown(kit);
    terminal.reset();
    std::fprintf(stderr, "zeltra: %s\n", e.what());
    return 255;
  }
  FlushChannels(io);
  // Every way out, a signal's too, leaves no pop-up and no status line on
  // the screen; then the terminal is given back.
  ScreenKitShutdown(kit);
  const int endingSignal = terminal->EndingSignal();
  if (endingSignal != 0) {
    terminal.reset();
    EndBySignal(endingSignal);
  }
  // A Linux path or a cp option on the command line reads as a heap of
  // switches, a DOS path typed without quotes loses its backslashes; the
  // messages are followed by what does it.
  HostContext host;
  host.WorkingDirectory = options.WorkingDirectory;
  host.Drives = options.DrivesSpec;
  host.IsHostDirectory = IsHostDirectory;
  host.Exists = [](const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
  };
  // The paths are the host's own text, UTF-8 already.
  for (const std::string& hint : ArgumentHints(args, code, host))
    std::fprintf(stderr, "%s\n", hint.c_str());
  // Text that could not be written at the very end still makes the run fail.
  if (code == 0 && StandardOutputFailed(io)) code = ExitIncomplete;
  return code;
}
