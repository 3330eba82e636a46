// What the outbox adds to a batch with a healthy endpoint, beside what the stream spends on
// the same batch: a 1500-reading batch appended and flushed (serialised and gzipped), and
// the same gzip block pushed into the outbox (written, synced, renamed, directory synced),
// read back as the oldest and removed. Both count per reading.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/meter_batch.h"
#include "quop/batching/streams.h"
#include "src/uplink/outbox.h"

namespace {

constexpr int kBatch = 1500;

quop::ByteBlock sampleBlock() {
  auto reports = benchdata::MeterReports(kBatch);
  auto stream = quop::NewBufferedStream(INT_MAX, 0, true);
  auto sink = stream->ConfigureChannelSink(1);
  for (auto& report : reports) stream->EnqueueMessage(report.topic, *report.message);
  stream->FlushBuffer();
  return sink->receive()->bytes;
}

void BM_StreamBatch(benchmark::State& state) {
  auto reports = benchdata::MeterReports(kBatch);
  auto stream = quop::NewBufferedStream(INT_MAX, 0, true);
  auto sink = stream->ConfigureChannelSink(1);
  for (auto _ : state) {
    for (auto& report : reports) stream->EnqueueMessage(report.topic, *report.message);
    stream->FlushBuffer();
    benchmark::DoNotOptimize(sink->receive());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_StreamBatch)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_OutboxBatch(benchmark::State& state) {
  const quop::ByteBlock block = sampleBlock();
  char pattern[] = "/tmp/vz-outbox-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  {
    app::Outbox outbox(dir + "/outbox");
    std::stop_source stop;
    for (auto _ : state) {
      outbox.Push(block);
      auto batch = outbox.Oldest(stop.get_token());
      outbox.Remove(batch->sequence);
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["block_bytes"] = static_cast<double>(block.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_OutboxBatch)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
