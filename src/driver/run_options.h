// The options of one run, read once from the switches.
#pragma once

#include <cstdint>

namespace zeltra {

struct RunOptions {
  bool Quiet = false;
  bool Overwrite = false;
  bool NewOnly = false;
  bool UpdateOnly = false;
  bool ReportOnly = false;
  bool Subdirectories = false;
  bool ShowHelp = false;
  uint16_t CopyFlags = 2;
};

}  // namespace zeltra
