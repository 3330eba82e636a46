// MsgCompressor: gzip at the best compression level for batches of messages.
//
// Each call produces one complete gzip member (no file name, modification time 0) in a
// block of bytes of its own, so blocks may wait in a queue and be read by another thread
// while later calls go on. One compressor keeps its working state and buffer between
// calls; it is not safe for concurrent use (the stream calls it under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "quop/errors.h"

struct libdeflate_compressor;

namespace quop {

using ByteBlock = std::vector<std::uint8_t>;

class MsgCompressor {
 public:
  MsgCompressor();
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  // The gzip member of `data`. Fails when the compressor could not be set up or the
  // output did not fit ("Compression error :" is logged).
  [[nodiscard]] Result<ByteBlock> CompressBinMsg(std::string_view data);

 private:
  libdeflate_compressor* compressor_ = nullptr;
  ByteBlock compressionBuffer_;  // working buffer, reused between calls
};

// Creating the compressor only fails when memory runs out; that is logged and the
// compressor is returned anyway (its CompressBinMsg then fails).
std::unique_ptr<MsgCompressor> NewMsgCompressor();

// Number of readings in a batch: the elements of the gzip-compressed JSON array; 0 when it
// cannot be read.
std::size_t ReadingsInBatch(const ByteBlock& bytes);

}  // namespace quop
