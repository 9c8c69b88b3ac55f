// The host services with drive C: on a directory, its copy pool and its
// landing as a suite of the copies ahead asks for them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/host_dos.h"

namespace zeltra {

inline std::unique_ptr<DosServices> DosOn(const std::filesystem::path& root, int threads,
                                          bool durable = false) {
  HostDosOptions options;
  options.DrivesSpec = "C=" + root.string();
  options.WorkingDirectory = root.string();
  options.CopyThreads = threads;
  options.Durable = durable;
  std::string error;
  auto dos = CreateHostDos(options, error);
  EXPECT_TRUE(dos) << error;
  return dos;
}

}  // namespace zeltra
