// The batching path: flushing a 1500-message batch (serialise, and serialise + gzip), and
// the cost of one EnqueueMessage.
#include <benchmark/benchmark.h>

#include <climits>
#include <vector>

#include "bench/meter_batch.h"
#include "quop/batching/streams.h"

namespace {

constexpr int kBatch = 1500;

void BM_FlushBatch(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  auto reports = benchdata::MeterReports(kBatch);
  auto stream = quop::NewBufferedStream(INT_MAX, 0, compress);
  auto sink = stream->ConfigureChanelSink(1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& report : reports) stream->EnqueueMessage(report.topic, *report.message);
    state.ResumeTiming();
    stream->FlushBuffer();
    state.PauseTiming();
    bytes = sink->receive()->size();
    state.ResumeTiming();
  }
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FlushBatch)->ArgName("compress")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_EnqueueMessage(benchmark::State& state) {
  auto reports = benchdata::MeterReports(kBatch);
  auto stream = quop::NewBufferedStream(INT_MAX, 0, false);
  std::size_t next = 0;
  for (auto _ : state) {
    auto& report = reports[next];
    stream->EnqueueMessage(report.topic, *report.message);
    if (++next == reports.size()) {
      next = 0;
      state.PauseTiming();
      stream->FlushBuffer();  // no sink: the batch is serialised and dropped
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EnqueueMessage);

}  // namespace
