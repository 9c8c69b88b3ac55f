// Cost of the lines a run prints: through the kit to the terminal (with the
// screen scrolling) and to a redirected standard output.
//
// A copied file's line is written in five pieces and a line end, as the scan
// writes it. The "writes" counter is the number of write calls the terminal
// received per line; "bytes" the bytes sent to it per line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "console/console_routing.h"
#include "testing/dos_null.h"
#include "testing/fake_terminal.h"

namespace zeltra {
namespace {

class NoDos : public NullDos {
 public:
  explicit NoDos(int stdoutInfo) : info_(stdoutInfo) {}
  int DeviceInformation(int handle) override { return handle == 1 ? info_ : 0x83; }

 private:
  int info_;
};

void WriteCopyLine(Io& io, int i) {
  WriteStdout(io, "  ");
  WriteStdout(io, "C:\\MASTER\\TOOL" + std::to_string(i % 1000) + ".EXE");
  WriteStdout(io, " ==> ");
  WriteStdout(io, "F:\\APPS\\TOOL" + std::to_string(i % 1000) + ".EXE");
  EndStdoutLine(io);
}

void BM_LinesOnTheTerminal(benchmark::State& state) {
  FakeTerminal term(80, 25);
  term.AnswerCursorRequest(25, 1);
  NoDos dos(0x83);
  Kit kit;
  Console con;
  Io io{dos, kit, con};
  ScreenKitStartup(kit, term);
  ConsoleRoutingStartup(io);
  RouteStandardChannels(io);
  int64_t lines = 0;
  size_t writes = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    WriteCopyLine(io, static_cast<int>(lines++));
    writes += term.Writes().size();
    bytes += term.Written().size();
    term.ClearWritten();
  }
  state.SetItemsProcessed(lines);
  state.counters["writes"] = benchmark::Counter(static_cast<double>(writes) / lines);
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes) / lines);
}
BENCHMARK(BM_LinesOnTheTerminal);

void BM_LinesToRedirectedOutput(benchmark::State& state) {
  FakeTerminal term(80, 25);
  NoDos dos(0x84);
  Kit kit;
  Console con;
  Io io{dos, kit, con};
  ScreenKitStartup(kit, term);
  ConsoleRoutingStartup(io);
  RouteStandardChannels(io);
  // Descriptor 1 to /dev/null for the measurement.
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  int64_t lines = 0;
  for (auto _ : state) WriteCopyLine(io, static_cast<int>(lines++));
  FlushChannels(io);
  dup2(saved, 1);
  close(null);
  close(saved);
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_LinesToRedirectedOutput);

}  // namespace
}  // namespace zeltra

BENCHMARK_MAIN();
