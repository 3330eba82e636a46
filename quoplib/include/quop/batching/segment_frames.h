// The on-disk form of a journal segment: the records' text in deflate frames.
//
// A segment file is a run of frames, each the records of one write:
//
//   "qf" | payload length (uint32, little-endian) | CRC-32 of the payload (uint32, LE) | payload
//
// The payloads of a segment are one raw deflate stream, each ended with a sync flush, so
// every whole frame decodes together with the frames before it. A sync of the file makes
// every frame written so far whole on the disk; what follows the last whole frame (zeros
// the file is laid out with, or a frame a power cut tore) is not records. Compressed, the
// records of a sync fill a fraction of the pages that their text would: a flash card is
// written that much less.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quop {

// Turns the records of each write into the next frame of one segment.
class SegmentEncoder {
 public:
  SegmentEncoder();
  ~SegmentEncoder();
  SegmentEncoder(const SegmentEncoder&) = delete;
  SegmentEncoder& operator=(const SegmentEncoder&) = delete;

  // The frame of `records` (not empty), which follows the frames made before it.
  std::string Frame(std::string_view records);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

struct DecodedSegment {
  std::string text;      // the records of every whole frame, in order
  std::size_t used = 0;  // bytes of the file those frames take, from its start
};

// The records of the whole frames at the start of `file`; decoding ends at the first frame
// that is not whole (torn, damaged, or zeros).
DecodedSegment DecodeSegment(std::string_view file);

}  // namespace quop
