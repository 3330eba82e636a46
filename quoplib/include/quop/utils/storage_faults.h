// Failures of the disk under the service's data: a write, a sync or a folder sync that
// did not work. The process-wide count is for the operator's status line; any thread may
// count and read.
//
// StorageFaultLog keeps the log of one kind of stored file quiet during a failing streak:
// the first failure of a streak is an error line, every failure is counted, and the first
// success after a streak says how many failures it held. It is not thread-safe: its owner
// calls it under its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quop {

void CountStorageFault(std::uint64_t count = 1);
std::uint64_t StorageFaults();

class StorageFaultLog {
 public:
  // `component` starts every line, e.g. "<journal>"; `what` names the files in the
  // recovery line, e.g. "batch files".
  StorageFaultLog(std::string component, std::string what);

  // One failure, counted; `line` is logged (after the component) when it starts a streak.
  void Failed(std::string_view line);
  // A step worked; ends a streak with "<component> Storage of <what> works again after N failures".
  void Worked();
  bool Failing() const { return failures_ > 0; }

 private:
  const std::string component_;
  const std::string what_;
  std::uint64_t failures_ = 0;  // in the current streak
};

}  // namespace quop
