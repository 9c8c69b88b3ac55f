// Cost of DOS name lookups and directory searches in large host directories.
//
// Each directory holds N entries, half with 8.3 names and half with long
// names shown under aliases. Looking up one name must cost the same whatever
// N is (a hash lookup in the cached listing), a search over all entries must
// cost the same per entry, and the services' own creations must not make
// them read the directory again. The "reads" counter is the number of
// directory readings per iteration. A run that searches two such
// directories with the same names (a source and its destination) settles
// the second one's aliases against the first's: that must cost the same
// per entry too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_class.h"
#include "host/host_dos.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<DosServices> Drive(const fs::path& root) {
  HostDosOptions o;
  o.DrivesSpec = "C=" + root.string();
  o.WorkingDirectory = root.string();
  std::string error;
  return CreateHostDos(o, error);
}

uint64_t Reads(DosServices& dos) { return static_cast<HostDos&>(dos).Cache().Reads; }

void FillDirectory(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    char name[64];
    if (i % 2 == 0) {
      std::snprintf(name, sizeof name, "F%07d.TXT", i);
    } else {
      std::snprintf(name, sizeof name, "a long file name %d.text", i);
    }
    const int fd = open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
}

// An 8.3 name from the middle of the directory.
std::string MiddleName(int64_t n) {
  char name[64];
  std::snprintf(name, sizeof name, "C:\\D\\F%07lld.TXT", static_cast<long long>(n / 2 / 2 * 2));
  return name;
}

void LookupOneName(benchmark::State& state, fs::path root) {
  auto dos = Drive(root);
  const std::string path = MiddleName(state.range(0));
  DirSearchRecord rec;
  dos->FindFirst(path, 0x27, rec);
  if (dos->DosError() != 0) state.SkipWithError("name not found");
  const uint64_t before = Reads(*dos);
  for (auto _ : state) {
    dos->FindFirst(path, 0x27, rec);
    benchmark::DoNotOptimize(rec.Size);
  }
  state.counters["reads"] = benchmark::Counter(static_cast<double>(Reads(*dos) - before),
                                               benchmark::Counter::kAvgIterations);
}

void OpenOneName(benchmark::State& state, fs::path root) {
  auto dos = Drive(root);
  const std::string path = MiddleName(state.range(0));
  for (auto _ : state) {
    const FileHandle h = dos->Open(path, OpenReadDenyWrite);
    dos->Close(h);
  }
  if (dos->IoResult() != 0) state.SkipWithError("open failed");
}

void SearchAll(benchmark::State& state, fs::path root) {
  auto dos = Drive(root);
  int64_t found = 0;
  for (auto _ : state) {
    DirSearchRecord rec;
    dos->FindFirst("C:\\D\\*.*", 0x27, rec);
    while (dos->DosError() == 0) {
      ++found;
      dos->FindNext(rec);
    }
  }
  state.SetItemsProcessed(found);
  if (found != state.range(0) * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("search missed entries");
  }
}

void SearchTwoOfOneRun(benchmark::State& state, fs::path root) {
  int64_t found = 0;
  for (auto _ : state) {
    auto dos = Drive(root);
    for (const char* pattern : {"C:\\D\\*.*", "C:\\E\\*.*"}) {
      DirSearchRecord rec;
      dos->FindFirst(pattern, 0x27, rec);
      while (dos->DosError() == 0) {
        ++found;
        dos->FindNext(rec);
      }
    }
  }
  state.SetItemsProcessed(found);
  if (found != 2 * state.range(0) * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("search missed entries");
  }
}

void CreateAndDelete(benchmark::State& state, fs::path root) {
  auto dos = Drive(root);
  DirSearchRecord rec;
  dos->FindFirst("C:\\D\\NEW.TXT", 0x27, rec);
  const uint64_t before = Reads(*dos);
  for (auto _ : state) {
    // The copy engine's pattern: look up the target, create it, look it up again.
    dos->FindFirst("C:\\D\\NEW.TXT", 0x3F, rec);
    const FileHandle h = dos->Create("C:\\D\\NEW.TXT");
    dos->Close(h);
    dos->FindFirst("C:\\D\\NEW.TXT", 0x27, rec);
    dos->Delete("C:\\D\\NEW.TXT");
  }
  if (dos->IoResult() != 0) state.SkipWithError("create failed");
  state.counters["reads"] = benchmark::Counter(static_cast<double>(Reads(*dos) - before),
                                               benchmark::Counter::kAvgIterations);
}

}  // namespace
}  // namespace zeltra

int main(int argc, char** argv) {
  using namespace zeltra;
  std::string tmpl = (fs::temp_directory_path() / "zeltra-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path tmp = tmpl;
  for (int n : {1000, 10000, 100000}) {
    const fs::path root = tmp / ("n" + std::to_string(n));
    FillDirectory(root / "d", n);
    FillDirectory(root / "e", n);
    const std::string suffix = "/" + std::to_string(n);
    benchmark::RegisterBenchmark(("LookupOneName" + suffix).c_str(), LookupOneName, root)->Arg(n);
    benchmark::RegisterBenchmark(("OpenOneName" + suffix).c_str(), OpenOneName, root)->Arg(n);
    benchmark::RegisterBenchmark(("SearchAll" + suffix).c_str(), SearchAll, root)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("SearchTwoOfOneRun" + suffix).c_str(), SearchTwoOfOneRun, root)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("CreateAndDelete" + suffix).c_str(), CreateAndDelete, root)
        ->Arg(n);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
