// Reads outside bytes as a buffer file, as a worn card or a power cut may leave it, and
// checks the frame codec against itself: decoding any bytes ends cleanly, and the frames
// of any writes decode to exactly the text written, whole and with nothing dropped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quop/batching/segment_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the segment, as names and frames near it.
  const std::uint64_t sequence = static_cast<unsigned char>(input[0]) + 1;
  const std::string_view file = input.substr(1);

  const auto decoded = quop::DecodeSegment(file, sequence);
  if (decoded.used > file.size() || decoded.damaged > file.size() - decoded.used) std::abort();
  if (const auto segment = quop::SegmentOfFile(file, sequence); segment && decoded.used > 0 && *segment != sequence) {
    std::abort();
  }

  // The same bytes as the writes of one segment, one write per line.
  quop::SegmentEncoder encoder(sequence);
  std::string written;
  std::string expected;
  for (std::string_view rest = file; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size() - 1) + 1;
    const std::string_view write = rest.substr(0, end);
    rest.remove_prefix(end);
    std::string frame = encoder.Frame(write);
    if (!written.empty()) written.resize(written.size() - quop::SegmentEncoder::kEndMarkBytes);
    written += frame;
    expected += write;
  }
  const auto back = quop::DecodeSegment(written, sequence);
  if (back.text != expected || back.damaged != 0) std::abort();
  if (!expected.empty() && quop::SegmentOfFile(written, sequence) != sequence) std::abort();
  return 0;
}
