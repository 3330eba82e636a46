// The on-disk form of a journal segment: the records' text in deflate frames.
//
// A segment file is a run of frames, each the records of one write:
//
//   "qf" | segment (uint32) | payload length (uint32) | CRC-32 of the payload (uint32) | payload
//
// (integers little-endian; "segment" is the low 32 bits of the segment's sequence), and a
// zero byte after the last frame, which the next frame's write covers. The payloads of a
// segment are one raw deflate stream, each ended with a sync flush, so every whole frame
// decodes together with the frames before it. A sync of the file makes every frame written
// so far whole on the disk. The frames end at a zero byte (the end mark, or zeros the file
// is laid out with) or at a frame of an earlier segment whose file this one took over; any
// other end is a write that a power cut tore. Compressed, the records of a sync fill a fraction of the
// pages that their text would: a flash card is written that much less.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quop {

// Turns the records of each write into the next frame of one segment.
class SegmentEncoder {
 public:
  // Bytes of the end mark that ends each frame Frame returns.
  static constexpr std::size_t kEndMarkBytes = 1;

  explicit SegmentEncoder(std::uint64_t sequence);
  ~SegmentEncoder();
  SegmentEncoder(const SegmentEncoder&) = delete;
  SegmentEncoder& operator=(const SegmentEncoder&) = delete;

  // The frame of `records` (not empty), which follows the frames made before it.
  std::string Frame(std::string_view records);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::uint32_t segment_;
};

struct DecodedSegment {
  std::string text;        // the records of the segment's whole frames, in order
  std::size_t used = 0;    // bytes of the file those frames take, from its start
  std::size_t damaged = 0;  // bytes of a torn or damaged frame after them; 0 when a zero
                            // byte or an earlier segment's frame follows
};

// The records of the whole frames of segment `sequence` at the start of `file`.
DecodedSegment DecodeSegment(std::string_view file, std::uint64_t sequence);

// The segment whose whole frame begins `file`, as the sequence nearest to `near` with the
// frame's low 32 bits; empty when the file does not begin with a whole frame.
std::optional<std::uint64_t> SegmentOfFile(std::string_view file, std::uint64_t near);

}  // namespace quop
