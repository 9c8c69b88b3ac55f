// The host implementation of the DOS services: Linux directories as drives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dos/dos_services.h"

namespace zeltra {

class CacheClock;

struct HostDosOptions {
  std::string DrivesSpec;          // the value of ZELTRA_DRIVES, empty when unset
  std::string WorkingDirectory;    // absolute host path, usually getcwd()
  std::string CommandTail;         // already built by BuildCommandTail
  uint32_t HeapTotal = 16u << 20;  // the heap budget
  // Threads that read directories ahead of a walk: -1 for as many as the
  // processors make worth it (none on one processor).
  int ReadAheadThreads = -1;
  // Copies reach the disk before their dates say they are up to date, and
  // the end of the run puts everything written on the disk.
  bool Durable = false;
  // Threads that do copies' kernel work ahead of the engine: -1 for as many
  // as the processors make worth it (none on one processor), 0 for none.
  int CopyThreads = -1;
  // Names beginning with a full stop are hidden unless their attribute
  // store says otherwise, as Samba's "hide dot files" shows them.
  bool HideDotFiles = true;
  // The clocks that the directory cache and the searches go by; empty for
  // the system's. Tests pass one that they move on instead of waiting.
  std::shared_ptr<const CacheClock> Clock;
};

// Nullptr and one clear line in Error when the options cannot be used (a
// malformed ZELTRA_DRIVES, a current directory too long for DOS).
std::unique_ptr<DosServices> CreateHostDos(const HostDosOptions& options, std::string& error);

// Builds the DOS command tail from the program's arguments (argv[1..]).
// False with one clear line in Error when an argument cannot be shown in code
// page 437 or the tail would be longer than 127 characters.
bool BuildCommandTail(const std::vector<std::string>& args, std::string& tail, std::string& error);

}  // namespace zeltra
