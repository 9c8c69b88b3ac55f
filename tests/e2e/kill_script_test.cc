// A short share of the kill test that anyone can run by hand
// (bench/kill_test.sh): a few runs killed at random moments, each leaving the
// destination as it was or with the whole new file, and a next run that
// brings it up to date. The full run has more trials and larger files.
#include <gtest/gtest.h>

#include <string>

#include "support/pty_harness.h"

namespace zeltra::testing {
namespace {

TEST(KillScript, AFewKilledRunsLeaveNoPartialFile) {
  LaunchOptions o;
  o.Program = "/bin/bash";
  o.Args = {std::string(ZELTRA_SOURCE_DIR) + "/bench/kill_test.sh", ZELTRA_BINARY};
  o.Env = {{"TRIALS", "6"}, {"MAX_MB", "8"}};
  const PlainRun run = RunWithoutTerminal(o, {}, std::chrono::seconds(100));
  EXPECT_FALSE(run.TimedOut);
  EXPECT_TRUE(run.Status.Exited && run.Status.Code == 0) << run.Stdout << run.Stderr;
  EXPECT_NE(run.Stdout.find("all 6 trials held"), std::string::npos) << run.Stdout;
}

}  // namespace
}  // namespace zeltra::testing
