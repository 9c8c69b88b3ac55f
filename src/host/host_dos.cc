// The host DOS services made from the options the program starts with:
// the drive table from ZELTRA_DRIVES, the current drive and directory from
// the working directory.
#include "host/host_dos.h"

#include <limits.h>
#include <stdlib.h>

#include <utility>

#include "base/cp437.h"
#include "host/drive_table.h"
#include "host/host_class.h"

namespace zeltra {
namespace {

std::string RealPathOr(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

}  // namespace

std::unique_ptr<DosServices> CreateHostDos(const HostDosOptions& options, std::string& error) {
  std::vector<DriveMapping> mappings;
  if (!ParseDrivesSpec(options.DrivesSpec, mappings, error)) return nullptr;
  std::string cwd = options.WorkingDirectory;
  if (cwd.empty() || cwd[0] != '/') {
    error = "zeltra: the working directory is not an absolute path";
    return nullptr;
  }
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  if (mappings.empty()) mappings.push_back(DriveMapping{'C', cwd, false});

  // The current drive holds the working directory, the deepest one winning.
  const std::string realCwd = RealPathOr(cwd);
  int current = -1;
  size_t depth = 0;
  std::string currentRealRoot;
  for (const DriveMapping& m : mappings) {
    const std::string realRoot = RealPathOr(m.Root);
    if (IsBelow(realCwd, realRoot) && (current < 0 || realRoot.size() > depth)) {
      current = m.Letter - 'A';
      depth = realRoot.size();
      currentRealRoot = realRoot;
    }
  }
  if (current < 0) current = mappings.front().Letter - 'A';

  DriveTable drives(mappings, static_cast<uint8_t>(current + 1));
  std::string host = drives.Root(current);
  auto dos = std::make_unique<HostDos>(std::move(drives), options.CommandTail, options.HeapTotal);
  if (options.Clock) dos->Cache().Time = options.Clock;
  dos->SetReadAheadThreads(options.ReadAheadThreads);
  dos->SetDurable(options.Durable);
  dos->SetCopyThreads(options.CopyThreads);
  dos->SetHideDotFiles(options.HideDotFiles);
  if (!currentRealRoot.empty() && realCwd != currentRealRoot) {
    // Each host component below the root, shown by its DOS name.
    std::string rel = realCwd.substr(currentRealRoot == "/" ? 1 : currentRealRoot.size() + 1);
    std::string dosDir;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      const std::string part = rel.substr(start, end - start);
      start = end + 1;
      if (part.empty()) continue;
      int err = 0;
      DirListing* listing = GetListing(dos->Cache(), host, err);
      const DirEntry* entry = listing ? FindByHost(*listing, part) : nullptr;
      if (entry == nullptr) {
        error = "zeltra: the working directory " + cwd + " cannot be shown as a DOS directory";
        return nullptr;
      }
      if (!dosDir.empty()) dosDir += '\\';
      dosDir += entry->Dos;
      host = JoinHost(host, entry->Host);
    }
    if (dosDir.size() > 64) {
      error = "zeltra: the working directory is too deep for DOS: " +
              std::string(1, static_cast<char>('A' + current)) + ":\\" + Cp437ToUtf8(dosDir) +
              " is longer than 64 characters";
      return nullptr;
    }
    dos->SetCurrentDirectory(current, dosDir);
  }
  return dos;
}

}  // namespace zeltra
