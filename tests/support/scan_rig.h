// A directory scan on real directories: the host DOS over a temporary
// directory (drive C:, or the drives a test names), the kit on a FakeTerminal,
// and StandardOutput redirected to a file that the test reads back.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/program_exit.h"
#include "console/console_routing.h"
#include "driver/run_options.h"
#include "driver/scan.h"
#include "host/host_dos.h"
#include "screen/screen.h"
#include "support/file_times.h"
#include "support/temp_dir.h"
#include "testing/fake_terminal.h"

namespace zeltra::testing {

struct ScanOutcome {
  std::string Stdout;       // what StandardOutput got (UTF-8, line feeds)
  std::optional<int> Exit;  // set when the scan ended the program
  ScanTally Tally;          // what the scan counted, when it returned
};

// Run options from switch letters: "RQ" is /R /Q; "K" adds KeepAttributes.
inline RunOptions OptionsFrom(std::string_view switches) {
  RunOptions o;
  for (char c : switches) {
    switch (c) {
      case 'Q':
        o.Quiet = true;
        break;
      case 'O':
        o.Overwrite = true;
        break;
      case 'N':
        o.NewOnly = true;
        break;
      case 'U':
        o.UpdateOnly = true;
        break;
      case 'R':
        o.ReportOnly = true;
        break;
      case 'S':
        o.Subdirectories = true;
        break;
      case 'K':
        o.CopyFlags = 6;
        break;
      default:
        throw std::invalid_argument("unknown switch letter");
    }
  }
  return o;
}

inline void SetDosAttrib(const std::filesystem::path& p, std::string_view hex) {
  if (setxattr(p.c_str(), "user.DOSATTRIB", hex.data(), hex.size(), 0) != 0)
    throw std::runtime_error("setxattr failed: " + p.string());
}

// The attribute byte kept in the extended attribute as hex text, -1 when
// there is none.
inline int DosAttrib(const std::filesystem::path& p) {
  char buf[256];
  const ssize_t n = getxattr(p.c_str(), "user.DOSATTRIB", buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  return static_cast<int>(std::strtol(buf, nullptr, 16));
}

inline bool OwnerWritable(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}

class ScanRig {
 public:
  // Drives: empty maps C: to the temporary directory.
  explicit ScanRig(std::string drives = {}) : term_(80, 25, true) {
    if (drives.empty()) drives = "C=" + tmp.Path().string();
    HostDosOptions options;
    options.DrivesSpec = drives;
    options.WorkingDirectory = tmp.Path().string();
    // Walks read ahead as they do on a machine with several processors,
    // whatever the machine that runs the tests.
    options.ReadAheadThreads = 2;
    std::string error;
    dos_ = CreateHostDos(options, error);
    if (!dos_) throw std::runtime_error("host DOS: " + error);
    term_.AnswerCursorRequest(1, 1);
    ScreenKitStartup(kit_, term_);
    io_ = std::make_unique<Io>(Io{*dos_, kit_, con_});
    ConsoleRoutingStartup(*io_);
    out_ = std::tmpfile();
    if (out_ == nullptr) throw std::runtime_error("tmpfile failed");
    con_.StandardOutput = TextChannel{true, fileno(out_), true, {}};
    OpenScreenChannel(*io_);
  }
  ~ScanRig() { std::fclose(out_); }
  ScanRig(const ScanRig&) = delete;
  ScanRig& operator=(const ScanRig&) = delete;

  // Keys typed at the keyboard; a gap keeps them from arriving before the
  // first wait, so that the poll between files does not see them.
  void Type(std::string_view bytes, int gapMs = 0) { term_.Type(bytes, gapMs); }

  ScanOutcome Scan(std::string_view switches, std::string_view sourceDir, std::string_view pattern,
                   std::string_view destDir) {
    return Scan(OptionsFrom(switches), sourceDir, pattern, destDir);
  }

  ScanOutcome Scan(const RunOptions& options, std::string_view sourceDir, std::string_view pattern,
                   std::string_view destDir) {
    ScanOutcome outcome;
    try {
      outcome.Tally = ScanDirectory(*io_, options, sourceDir, pattern, destDir);
    } catch (const ProgramExit& e) {
      outcome.Exit = e.Code;
    }
    FlushChannels(*io_);
    outcome.Stdout = TakeStdout();
    return outcome;
  }

  // The host services, and a wrapper of them (such as FaultInjectingDos)
  // that the scans talk to from now on.
  DosServices& Host() { return *dos_; }
  void UseServices(DosServices& front) { io_ = std::make_unique<Io>(Io{front, kit_, con_}); }

  // Everything the program sent to the terminal (the screen side).
  const FakeTerminal& Term() const { return term_; }
  Kit& Screen() { return kit_; }
  Io& IoOf() { return *io_; }
  // StandardOutput back on the screen (as when it is not redirected).
  void StdoutToScreen() { con_.StandardOutput = TextChannel{false, 1, true, {}}; }

  TempDir tmp;

 private:
  std::string TakeStdout() {
    std::fflush(out_);
    std::string text;
    char buf[4096];
    std::rewind(out_);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
    // Start afresh for the next scan.
    if (ftruncate(fileno(out_), 0) != 0) throw std::runtime_error("ftruncate failed");
    std::rewind(out_);
    return text;
  }

  std::unique_ptr<DosServices> dos_;
  FakeTerminal term_;
  Kit kit_;
  Console con_;
  std::unique_ptr<Io> io_;
  FILE* out_ = nullptr;
};

}  // namespace zeltra::testing
