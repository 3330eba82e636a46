#include "quop/utils/storage_faults.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

TEST(StorageFaultLogTest, OneLinePerStreakEveryFailureCounted) {
  testsupport::LogCapture log;
  quop::StorageFaultLog faults("<journal>", "batch files");
  const std::uint64_t before = quop::StorageFaults();

  faults.Worked();  // nothing to end yet
  faults.Failed("Can't sync 1.json: Input/output error");
  faults.Failed("Can't sync 1.json: Input/output error");
  faults.Failed("Can't sync 2.json: No space left on device");
  EXPECT_TRUE(faults.Failing());
  faults.Worked();
  faults.Worked();
  faults.Failed("Can't sync 3.json: Input/output error");

  EXPECT_EQ(quop::StorageFaults() - before, 4u);
  EXPECT_EQ(log.Count("<journal> Can't sync 1.json: Input/output error"), 1u);
  EXPECT_FALSE(log.Contains("2.json"));
  EXPECT_EQ(log.Count("<journal> Storage of batch files works again after 3 failures"), 1u);
  EXPECT_EQ(log.Count("works again"), 1u);
  EXPECT_EQ(log.Count("<journal> Can't sync 3.json"), 1u);
}

}  // namespace
