// Throughput of CopyFile on large files against cp, in one run.
//
// Generates one file of ZELTRA_BENCH_MIB MiB (default 1024) of incompressible
// data in ZELTRA_BENCH_DIR (default the system's temporary directory), then
// copies it over and over with
//   - CopyFile through the host DOS services (40,960-byte blocks),
//   - a bare read/write loop with the same block size (the floor that the
//     block size allows),
//   - cp,
// deleting the copy and flushing the written data to disk between rounds
// outside the timed part, and prints the ratios of the times at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/console_routing.h"
#include "copy/copy_file.h"
#include "host/host_dos.h"
#include "screen/screen.h"

namespace {

namespace fs = std::filesystem;
using namespace zeltra;

struct Bench {
  fs::path Dir;
  fs::path Source;
  fs::path Target;
  uint64_t Bytes = 0;
};

void Generate(const fs::path& path, uint64_t bytes) {
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = 0x9E3779B97F4A7C15ull;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  for (uint64_t done = 0; done < bytes; done += block.size() * 8) {
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    std::fwrite(block.data(), 8, block.size(), f);
  }
  std::fclose(f);
}

// Removes the copy and writes dirty pages back, so that every round starts
// alike and no round pays for the previous one's write-back.
void Reset(benchmark::State& state, const Bench& b) {
  state.PauseTiming();
  fs::remove(b.Target);
  ::sync();
  state.ResumeTiming();
}

void Finish(benchmark::State& state, const Bench& b) {
  if (fs::file_size(b.Target) != b.Bytes) state.SkipWithError("the copy has the wrong size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.Bytes));
  fs::remove(b.Target);
}

void CopyFileRounds(benchmark::State& state, Bench* b) {
  HostDosOptions options;
  options.DrivesSpec = "C=" + b->Dir.string();
  options.WorkingDirectory = b->Dir.string();
  std::string error;
  std::unique_ptr<DosServices> dos = CreateHostDos(options, error);
  if (!dos) {
    state.SkipWithError(error.c_str());
    return;
  }
  Kit kit;
  Console console;
  Io io{*dos, kit, console};
  for (auto _ : state) {
    Reset(state, *b);
    if (CopyFile(io, "C:\\SOURCE.DAT", "C:\\TARGET.DAT", IncludeHidden) != 0) {
      state.SkipWithError("CopyFile failed");
      return;
    }
  }
  Finish(state, *b);
}

void BareLoopRounds(benchmark::State& state, Bench* b) {
  std::vector<uint8_t> buffer(CopyBufferSize);
  for (auto _ : state) {
    Reset(state, *b);
    const int in = ::open(b->Source.c_str(), O_RDONLY);
    const int out = ::open(b->Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n = 0;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
      if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) break;
    }
    ::close(in);
    ::close(out);
  }
  Finish(state, *b);
}

void CpRounds(benchmark::State& state, Bench* b) {
  const std::string command = "cp '" + b->Source.string() + "' '" + b->Target.string() + "'";
  for (auto _ : state) {
    Reset(state, *b);
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("cp failed");
      return;
    }
  }
  Finish(state, *b);
}

// Keeps each benchmark's time per round for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration)
        Seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Seconds;
};

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  const char* dir = std::getenv("ZELTRA_BENCH_DIR");
  const char* mib = std::getenv("ZELTRA_BENCH_MIB");
  b.Bytes = (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
  b.Dir = fs::path(dir != nullptr ? dir : fs::temp_directory_path().string()) /
          ("zeltra-copy-bench-" + std::to_string(::getpid()));
  fs::create_directories(b.Dir);
  b.Source = b.Dir / "SOURCE.DAT";
  b.Target = b.Dir / "TARGET.DAT";
  Generate(b.Source, b.Bytes);
  ::sync();

  for (auto [name, fn] :
       {std::pair{"CopyFile", &CopyFileRounds}, std::pair{"BareLoop40960", &BareLoopRounds},
        std::pair{"cp", &CpRounds}}) {
    benchmark::RegisterBenchmark(name, fn, &b)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(b.Dir);

  const auto& s = reporter.Seconds;
  if (s.count("CopyFile") && s.count("cp") && s.count("BareLoop40960")) {
    std::printf(
        "\n%llu MiB: CopyFile / cp = %.2f, CopyFile / bare 40960-byte loop = %.2f, "
        "bare loop / cp = %.2f\n",
        static_cast<unsigned long long>(b.Bytes >> 20), s.at("CopyFile") / s.at("cp"),
        s.at("CopyFile") / s.at("BareLoop40960"), s.at("BareLoop40960") / s.at("cp"));
  }
  return 0;
}
