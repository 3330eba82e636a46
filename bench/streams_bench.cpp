// The batching path: flushing a 1500-message batch (serialise, and serialise + gzip), and
// the cost of one EnqueueMessage.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/meter_batch.h"
#include "quop/batching/streams.h"

namespace {

constexpr int kBatch = 1500;

void BM_FlushBatch(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  auto reports = benchdata::MeterReports(kBatch);
  auto stream = quop::NewBufferedStream(INT_MAX, 0, compress);
  auto sink = stream->ConfigureChannelSink(1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& report : reports) stream->EnqueueMessage(report.topic, *report.message);
    state.ResumeTiming();
    stream->FlushBuffer();
    state.PauseTiming();
    bytes = sink->receive()->bytes.size();
    state.ResumeTiming();
  }
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FlushBatch)->ArgName("compress")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// With journal:1 the open batch is also kept in a journal file, written once per 16
// messages as the transport does once per network read.
void BM_EnqueueMessage(benchmark::State& state) {
  auto reports = benchdata::MeterReports(kBatch);
  auto stream = quop::NewBufferedStream(INT_MAX, 0, false);
  std::shared_ptr<quop::BatchJournal> journal;
  std::shared_ptr<quop::SinkChannel> sink;
  const std::string dir = std::filesystem::temp_directory_path() / ("bench-journal-" + std::to_string(::getpid()));
  if (state.range(0) != 0) {
    journal = quop::BatchJournal::Open(dir, std::chrono::seconds(1)).value();
    stream->AttachJournal(journal);
    sink = stream->ConfigureChannelSink(1);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto& report = reports[next];
    stream->EnqueueMessage(report.topic, *report.message);
    if (journal && next % 16 == 15) journal->Write();
    if (++next == reports.size()) {
      next = 0;
      state.PauseTiming();
      stream->FlushBuffer();  // serialised and, but for its journal segment, dropped
      if (journal) journal->Release(sink->receive()->segment);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  stream.reset();
  journal.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnqueueMessage)->ArgName("journal")->Arg(0)->Arg(1)->MeasureProcessCPUTime();

}  // namespace
