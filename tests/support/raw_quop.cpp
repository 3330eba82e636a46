/*
 * Builds a message by plain concatenation, with nothing escaped or checked, so that malformed
 * values reach the receiver exactly as given.
 */
#include "tests/support/raw_quop.h"

namespace testsupport {
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string RawQuop(const std::string& type, const std::string& serv, const std::string& valT,
                    const std::string& val, const std::string& uid, const std::string& respTo,
                    const std::string& members) {
  // The value goes in without quotes, so a text value must bring its own, while 5 stays a number.
  std::string payload = "{\"type\":" + quoted(type) + ",\"serv\":" + quoted(serv) + ",\"val_t\":" + quoted(valT) +
                        ",\"val\":" + val + members + ",\"uid\":" + quoted(uid);
  if (!respTo.empty()) payload += ",\"resp_to\":" + quoted(respTo);
  return payload + "}";
}

}  // namespace testsupport
