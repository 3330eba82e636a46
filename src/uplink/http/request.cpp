/*
 * Builds an upload as one string, with the request line and headers first and the body's bytes
 * appended unchanged after the blank line.
 */
#include "src/uplink/http/request.h"

#include <fmt/format.h>

namespace app::http {

std::string FormatRequest(const HttpUrl& url, const UploadRequest& request) {
  std::string text = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nContent-Type: application/json\r\n"
      "Content-Encoding: gzip\r\nMsg_type: {}\r\n",
      request.method, url.target, url.HostHeader(), request.kind);
  if (request.token) fmt::format_to(std::back_inserter(text), "Authorization: Bearer {}\r\n", *request.token);
  // A body that is present but empty still sends "Content-Length: 0"; an absent one sends no such
  // header.
  if (request.body) fmt::format_to(std::back_inserter(text), "Content-Length: {}\r\n", request.body->size());
  text += "\r\n";
  if (request.body) text.append(request.body->begin(), request.body->end());
  return text;
}

}  // namespace app::http
