// The per-message costs of the protocol core: decoding a meter report, encoding it,
// parsing a device topic and matching a subscription route.
//
// Decoding has a goal, read as a ratio to its baseline in the same run, so that it does not
// measure the machine: BM_DecodeMeterReport takes at most 1.5 times BM_BareParseMeterReport,
// a bare simdjson parse of the same payload and a walk of the members the decoder reads.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <array>
#include <string>
#include <string_view>

#include "quop/message/address.h"
#include "quop/message/message.h"
#include "quop/utils/route.h"

namespace {

constexpr std::string_view kMeterReport =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"props":{"unit":"W"},)"
    R"("tags":null,"ver":"1","corid":"","ctime":"2026-12-15T10:00:00.123+01:00",)"
    R"("uid":"6f1c2a9e-3b1d-4c8e-9a51-2f0e8f7b1c44"})";

constexpr std::string_view kDeviceTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

// The structural scan runs on the kernel chosen at run time; the member reads are
// compiled for the build's target.
void labelKernels(benchmark::State& state) {
  state.SetLabel(std::string(simdjson::get_active_implementation()->name()) + " scan, " +
                 simdjson::builtin_implementation()->name() + " reads");
}

void BM_DecodeMeterReport(benchmark::State& state) {
  labelKernels(state);
  for (auto _ : state) {
    auto decoded = quop::NewMessageFromBytes(kMeterReport);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeMeterReport);

// The text members the decoder reads; the walk below finds them by comparing whole keys
// and passes over the others ("tags", "ver").
constexpr std::array<std::string_view, 8> kTextKeys{"type", "serv", "val_t", "uid", "corid", "ctime", "resp_to", "src"};

// The baseline of BM_DecodeMeterReport: the same validating parse into simdjson's tape
// (the payload padded once, a parser reused), then one walk of the members: the text
// members' views, "val" as a number and the "props" table's entries. Nothing is copied
// out and no message is built.
void BM_BareParseMeterReport(benchmark::State& state) {
  labelKernels(state);
  const simdjson::padded_string payload(kMeterReport);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::object root;
    if (parser.parse(payload).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("the meter report does not parse");
      return;
    }
    std::array<std::string_view, kTextKeys.size()> texts{};
    double value = 0;
    std::size_t props = 0;
    std::size_t failed = 0;  // reads of an unexpected kind, as the decoder notes them
    for (const simdjson::dom::key_value_pair member : root) {
      if (member.key == "val") {
        failed += member.value.get_double().get(value) != simdjson::SUCCESS;
      } else if (member.key == "props") {
        for (const simdjson::dom::key_value_pair prop : simdjson::dom::object(member.value)) {
          std::string_view text;
          props += prop.value.get_string().get(text) == simdjson::SUCCESS ? text.size() : 0;
        }
      } else {
        for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
          if (member.key == kTextKeys[i]) {
            failed += member.value.get_string().get(texts[i]) != simdjson::SUCCESS;
            break;
          }
        }
      }
    }
    benchmark::DoNotOptimize(texts);
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(props);
    benchmark::DoNotOptimize(failed);
  }
}
BENCHMARK(BM_BareParseMeterReport);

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
