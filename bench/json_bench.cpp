/*
 * Times encoding a small nested JSON value back to text; the value is parsed once, before the
 * loop, so parsing is not measured.
 */
#include <benchmark/benchmark.h>

#include "quop/json/record.h"

namespace {

void BM_EncodeGenericValue(benchmark::State& state) {
  auto value = quop::json::ParseJsonValue(
                   R"({"unit":"W","value":1234.5,"tags":["a","b"],"nested":{"x":0.000001,"y":true}})")
                   .value();
  for (auto _ : state) benchmark::DoNotOptimize(quop::json::EncodeJson(value));
}
BENCHMARK(BM_EncodeGenericValue);

}  // namespace
