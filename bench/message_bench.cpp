// The per-message costs of the protocol core: decoding a meter report, encoding it,
// parsing a device topic and matching a subscription route.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "quop/message/address.h"
#include "quop/message/message.h"
#include "quop/utils/route.h"

namespace {

constexpr std::string_view kMeterReport =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"props":{"unit":"W"},)"
    R"("tags":null,"ver":"1","corid":"","ctime":"2026-12-15T10:00:00.123+01:00",)"
    R"("uid":"6f1c2a9e-3b1d-4c8e-9a51-2f0e8f7b1c44"})";

constexpr std::string_view kDeviceTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

void BM_DecodeMeterReport(benchmark::State& state) {
  // The structural scan runs on the kernel chosen at run time; the member reads are
  // compiled for the build's target.
  state.SetLabel(std::string(simdjson::get_active_implementation()->name()) + " scan, " +
                 simdjson::builtin_implementation()->name() + " reads");
  for (auto _ : state) {
    auto decoded = quop::NewMessageFromBytes(kMeterReport);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeMeterReport);

void BM_EncodeMeterReport(benchmark::State& state) {
  auto decoded = quop::NewMessageFromBytes(kMeterReport);
  if (!decoded.message || decoded.error) {
    state.SkipWithError("the meter report does not decode");
    return;
  }
  const quop::QuopMessage message = *decoded.message;
  for (auto _ : state) {
    auto text = message.SerializeToJson();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeMeterReport);

void BM_NewMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto message = quop::NewMessage("evt.meter.report", "meter_elec", "float", 1234.5,
                                    quop::Props{{"unit", "W"}}, std::nullopt, nullptr);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_NewMessage);

void BM_ParseDeviceTopic(benchmark::State& state) {
  for (auto _ : state) {
    auto address = quop::NewAddressFromString(kDeviceTopic);
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_ParseDeviceTopic);

void BM_SerializeDeviceAddress(benchmark::State& state) {
  const quop::Address address = quop::NewAddressFromString(kDeviceTopic).value();
  for (auto _ : state) {
    quop::Address copy = address;
    auto topic = copy.Serialize();
    benchmark::DoNotOptimize(topic);
  }
}
BENCHMARK(BM_SerializeDeviceAddress);

void BM_MatchRoute(benchmark::State& state) {
  for (auto _ : state) {
    bool covered = quop::RouteIncludesTopic("pt:j1/+/rt:dev/+/+/sv:meter_elec/+", kDeviceTopic);
    benchmark::DoNotOptimize(covered);
  }
}
BENCHMARK(BM_MatchRoute);

}  // namespace
