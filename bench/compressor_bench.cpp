// gzip level 9 of a 1500-message batch: zlib against libdeflate (the product's
// compressor), with the compressed size as a counter.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/meter_batch.h"
#include "quop/batching/compressor.h"
#include "quop/batching/streams.h"

namespace {

// The batch body of 1500 reports, produced by the stream itself.
const std::string& Batch() {
  // The static is built on the first call, so the benchmarks in this file compress identical
  // bytes. Each calls this before its loop, which keeps building the batch out of the timings.
  static const std::string batch = [] {
    auto stream = quop::NewBufferedStream(1500, 0, false);
    auto sink = stream->ConfigureChannelSink(1);
    for (auto& report : benchdata::MeterReports(1500)) stream->EnqueueMessage(report.topic, *report.message);
    stream->FlushBuffer();
    const auto block = sink->receive().value().bytes;
    return std::string(block.begin(), block.end());
  }();
  return batch;
}

// Throughput counts uncompressed input, so the codecs compare directly. out_bytes is the size from
// the last pass, not a sum over passes.
void setCounters(benchmark::State& state, std::size_t in, std::size_t out) {
  state.counters["in_bytes"] = static_cast<double>(in);
  state.counters["out_bytes"] = static_cast<double>(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in));
}

void BM_GzipZlib(benchmark::State& state) {
  const std::string& input = Batch();
  z_stream stream{};
  // Window bits 31 is 15, the largest window, plus 16, which selects a gzip header and trailer
  // instead of zlib's.
  deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The bound assumes a single finishing call; the extra 64 bytes leave room for what the sync
  // flush adds.
  std::vector<Bytef> out(deflateBound(&stream, input.size()) + 64);
  std::size_t written = 0;
  for (auto _ : state) {
    // Resetting keeps the allocated state, so setup is not timed. The pointers and sizes must be
    // set again because deflate advances them.
    deflateReset(&stream);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // The flush ends on a byte boundary with an empty stored block; the finishing call then adds
    // the last block and the trailer.
    deflate(&stream, Z_SYNC_FLUSH);
    deflate(&stream, Z_FINISH);
    written = out.size() - stream.avail_out;
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&stream);
  setCounters(state, input.size(), written);
}
BENCHMARK(BM_GzipZlib)->Unit(benchmark::kMillisecond);

void BM_GzipLibdeflate(benchmark::State& state) {
  const std::string& input = Batch();
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(9);
  // libdeflate returns 0 when the output does not fit, which a worst-case buffer rules out.
  std::vector<std::uint8_t> out(libdeflate_gzip_compress_bound(compressor, input.size()));
  std::size_t written = 0;
  for (auto _ : state) {
    written = libdeflate_gzip_compress(compressor, input.data(), input.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(compressor);
  setCounters(state, input.size(), written);
}
BENCHMARK(BM_GzipLibdeflate)->Unit(benchmark::kMillisecond);

void BM_CompressBinMsg(benchmark::State& state) {
  const std::string& input = Batch();
  auto compressor = quop::NewMsgCompressor();
  std::size_t written = 0;
  for (auto _ : state) {
    auto block = compressor->CompressBinMsg(input);
    written = block->size();
    benchmark::DoNotOptimize(block);
  }
  setCounters(state, input.size(), written);
}
BENCHMARK(BM_CompressBinMsg)->Unit(benchmark::kMillisecond);

}  // namespace
