// Quop messages as a peer writes them, built as text so that a test can put a value of
// any shape (too deep, not UTF-8, out of range) into "val" or beside it.
#pragma once

#include <string>

namespace testsupport {

// {"type":T,"serv":S,"val_t":VT,"val":<val><members>,"uid":U[,"resp_to":R]}: `val` and
// `members` (further members, each starting with a comma) are raw JSON text; "resp_to"
// only when `respTo` is not empty.
std::string RawQuop(const std::string& type, const std::string& serv, const std::string& valT,
                    const std::string& val, const std::string& uid, const std::string& respTo = "",
                    const std::string& members = "");

}  // namespace testsupport
