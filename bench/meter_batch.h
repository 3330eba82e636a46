// Typical meter and switch reports of a home, as the stream receives them: payloads as
// devices publish them, decoded with the real decoder. Shared by the batching benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quop/message/message.h"

namespace benchdata {

struct Report {
  std::string topic;
  std::shared_ptr<quop::QuopMessage> message;
};

// `count` reports: mostly power and energy readings, some extended meter reports with a
// table of values, and on/off and level switch reports, each with its own uid and time.
inline std::vector<Report> MeterReports(int count) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> watts(50, 9000);
  std::uniform_int_distribution<int> node(2, 60);
  std::vector<Report> reports;
  reports.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int kind = i % 10;
    const int address = node(random);
    const std::string uid = fmt::format("3f2a{:04x}-9c1e-4b7d-8a{:02x}-5e6f7a8b{:04x}", i, kind, address);
    const std::string ctime = fmt::format("2024-03-01T10:{:02d}:{:02d}.{}+01:00", (i / 60) % 60, i % 60, 100 + i % 900);
    std::string service = "meter_elec";
    std::string payload;
    if (kind < 6) {
      payload = fmt::format(
          R"({{"serv":"meter_elec","type":"evt.meter.report","val_t":"float","val":{}.{},"props":{{"unit":"W"}},)"
          R"("tags":null,"ver":"1","ctime":"{}","uid":"{}","src":"-"}})",
          watts(random), i % 10, ctime, uid);
    } else if (kind < 8) {
      payload = fmt::format(
          R"({{"serv":"meter_elec","type":"evt.meter_ext.report","val_t":"float_map","val":{{"e_import":{}.{},)"
          R"("p_import":{},"u1":{}.{},"u2":{}.{},"u3":{}.{},"i1":{}.{},"i2":{}.{},"i3":{}.{}}},"props":null,)"
          R"("tags":null,"ver":"1","ctime":"{}","uid":"{}"}})",
          12000 + i, i % 1000, watts(random), 229 + i % 3, i % 10, 230, (i + 3) % 10, 231, (i + 7) % 10,
          i % 12, i % 10, (i + 1) % 12, (i + 4) % 10, (i + 2) % 12, (i + 5) % 10, ctime, uid);
    } else if (kind == 8) {
      service = "out_bin_switch";
      payload = fmt::format(
          R"({{"serv":"out_bin_switch","type":"evt.binary.report","val_t":"bool","val":{},"props":null,)"
          R"("tags":null,"ver":"1","ctime":"{}","uid":"{}"}})",
          i % 4 == 0 ? "true" : "false", ctime, uid);
    } else {
      service = "out_lvl_switch";
      payload = fmt::format(
          R"({{"serv":"out_lvl_switch","type":"evt.lvl.report","val_t":"int","val":{},"props":null,)"
          R"("tags":null,"ver":"1","ctime":"{}","uid":"{}"}})",
          i % 100, ctime, uid);
    }
    auto decoded = quop::NewMessageFromBytes(payload);
    reports.push_back({fmt::format("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:{}/ad:{}_0", service, address),
                       std::move(decoded.message)});
  }
  return reports;
}

}  // namespace benchdata
