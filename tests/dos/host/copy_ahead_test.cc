// Copies done ahead against the DOS services, made with the calls the copy
// engine makes: a source changed or removed from outside after its copy
// was made ahead is seen, and the copies come out as without the pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dos/host/host_dos.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::unique_ptr<DosServices> DosOn(const fs::path& root, int threads) {
  HostDosOptions options;
  options.DrivesSpec = "C=" + root.string();
  options.WorkingDirectory = root.string();
  options.CopyThreads = threads;
  std::string error;
  auto dos = CreateHostDos(options, error);
  EXPECT_TRUE(dos) << error;
  return dos;
}

// The copy engine's calls for one file: 0, or the first input/output
// result that failed.
int CopyAsTheEngineDoes(DosServices& dos, const std::string& source, const std::string& target) {
  std::vector<uint8_t> buffer(40960);
  const FileHandle from = dos.Open(source, OpenReadDenyWrite);
  if (int r = dos.IoResult(); r != 0) return r;
  const uint16_t first = dos.Read(from, buffer.data(), 40960);
  const FileHandle to = dos.Create(target);
  if (int r = dos.IoResult(); r != 0) {
    dos.Close(from);
    return r;
  }
  if (dos.Write(to, buffer.data(), first) != first) return -1;
  for (;;) {
    const TransferCount moved = dos.Transfer(from, to, 1u << 30, buffer.data(), 40960);
    if (int r = dos.IoResult(); r != 0) return r;
    if (moved.Read == 0) break;
  }
  dos.Close(to);
  dos.Close(from);
  return dos.IoResult();
}

struct Outcome {
  std::vector<int> Results;
  std::map<std::string, std::string> Dest;
};

// Copies every file of C:\S to C:\D as a walk does, after announcing the
// copies; Change runs after the first copy.
Outcome Walk(int threads, const std::function<void(const TempDir&)>& change) {
  TempDir dir;
  for (int i = 0; i < 30; ++i)
    dir.WriteFile("S/F" + std::to_string(i) + ".DAT",
                  "file " + std::to_string(i) + std::string(i * 500, 'q'));
  fs::create_directories(dir.Path() / "D");
  auto dos = DosOn(dir.Path(), threads);
  Outcome out;
  DirSearchRecord rec;
  dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\S\\*.*", 0x21, rec);
  EXPECT_EQ(dos->DosError(), 0);
  dos->ExpectCopies(rec, "C:\\D\\");
  bool changed = false;
  while (dos->DosError() == 0) {
    out.Results.push_back(CopyAsTheEngineDoes(*dos, "C:\\S\\" + rec.Name, "C:\\D\\" + rec.Name));
    if (!changed) {
      changed = true;
      // Time for the copies ahead to be done before the change.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      change(dir);
    }
    dos->FindNext(rec);
  }
  for (const auto& e : fs::directory_iterator(dir.Path() / "D"))
    out.Dest[e.path().filename().string()] = TempDir::ReadFile(e.path());
  return out;
}

TEST(CopyAhead, ASourceChangedOrRemovedAfterItsCopyWasMadeAheadIsSeen) {
  auto change = [](const TempDir& dir) {
    dir.WriteFile("S/F12.DAT", "changed from outside, shorter");
    dir.WriteFile("S/F13.DAT", "changed from outside" + std::string(30000, 'z'));
    fs::remove(dir.Path() / "S/F14.DAT");
  };
  const Outcome alone = Walk(0, change);
  const Outcome pooled = Walk(4, change);
  EXPECT_EQ(pooled.Results, alone.Results);
  EXPECT_EQ(pooled.Dest, alone.Dest);
  EXPECT_EQ(pooled.Dest.at("F12.DAT"), "changed from outside, shorter");
  EXPECT_EQ(pooled.Dest.count("F14.DAT"), 0u);
  EXPECT_EQ(pooled.Dest.size(), 29u);
}

TEST(CopyAhead, ATargetMadeFromOutsideMeanwhileIsNotReplacedByTheWorkAhead) {
  auto change = [](const TempDir& dir) { dir.WriteFile("D/F20.DAT", "made from outside"); };
  const Outcome alone = Walk(0, change);
  const Outcome pooled = Walk(4, change);
  EXPECT_EQ(pooled.Results, alone.Results);
  EXPECT_EQ(pooled.Dest, alone.Dest);
}

}  // namespace
}  // namespace zeltra
