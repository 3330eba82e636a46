// Hub messages as the hub's devices and services publish them, as text ready for a peer
// to send: the topics the service listens on, device reports and commands to the app.
// For values of any shape (too deep, not UTF-8) see raw_quop.h, on which these are built.
#pragma once

#include <string>

namespace testsupport {

// The electricity meter's report topic, the one most tests feed.
inline constexpr const char* kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
// Where commands to the app go.
inline constexpr const char* kAppCommandTopic = "pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1";
// A "resp_to" of a tester: the service publishes the answers of its commands there.
inline constexpr const char* kTesterReplyTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

// The report topic of the device service `serv` at node address `address` ("2_0").
std::string DeviceTopic(const std::string& serv, const std::string& address);

// An "evt.meter.report" of the device service `serv`: a float reading with its unit, no
// tags and a fixed ctime, as a meter sends it.
std::string DeviceReport(const std::string& serv, double value, const std::string& uid,
                         const std::string& unit = "kWh");
// A meter_elec report of `value` with its uid.
std::string MeterReport(double value, const std::string& uid, const std::string& unit = "kWh");
// A meter_elec report of `value` kWh whose uid is "r-<value>".
std::string MeterReport(int value);

// A command to the app: `val` is raw JSON text; "resp_to" only when `respTo` is not empty.
std::string AppCommand(const std::string& type, const std::string& valT, const std::string& val,
                       const std::string& uid, const std::string& respTo = "");

}  // namespace testsupport
