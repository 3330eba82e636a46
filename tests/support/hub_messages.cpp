/*
 * Builds topics and JSON messages by putting the arguments into fixed text, without escaping them.
 */
#include "tests/support/hub_messages.h"

#include <fmt/format.h>

#include "tests/support/raw_quop.h"

namespace testsupport {

// DeviceTopic("meter_elec", "2_0") gives kMeterTopic.
std::string DeviceTopic(const std::string& serv, const std::string& address) {
  return "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:" + serv + "/ad:" + address;
}

std::string DeviceReport(const std::string& serv, double value, const std::string& uid, const std::string& unit) {
  // Doubled braces come out as single ones. The unit is filled in before the uid, unlike the order
  // of the parameters.
  return fmt::format(R"({{"type":"evt.meter.report","serv":"{}","val_t":"float","val":{},"props":{{"unit":"{}"}},)"
                     R"("tags":null,"uid":"{}","ctime":"2024-05-01T10:00:00+02:00"}})",
                     serv, value, unit, uid);
}

std::string MeterReport(double value, const std::string& uid, const std::string& unit) {
  return DeviceReport("meter_elec", value, uid, unit);
}

// MeterReport(7) reports 7 kWh with uid "r-7"; the second argument selects the double overload.
std::string MeterReport(int value) { return MeterReport(value, "r-" + std::to_string(value)); }

std::string AppCommand(const std::string& type, const std::string& valT, const std::string& val,
                       const std::string& uid, const std::string& respTo) {
  return RawQuop(type, "veltrun-zezire", valT, val, uid, respTo);
}

}  // namespace testsupport
