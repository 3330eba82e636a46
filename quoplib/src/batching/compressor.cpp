/*
 * Packs a batch's text into one gzip member with libdeflate, and counts the top-level JSON
 * elements of a packed batch by inflating it again with zlib. The compressor and its output buffer
 * are members that calls reuse, so calls on one object must not overlap. The count needs neither a
 * JSON parser nor the whole text in memory: it scans each inflated chunk for brackets, commas and
 * strings.
 */
#include "quop/batching/compressor.h"

#include <libdeflate.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

namespace quop {

namespace {
constexpr int kBestCompression = 9;
}

// A failed allocation is only logged here; CompressBinMsg checks for the null compressor and
// fails.
MsgCompressor::MsgCompressor() : compressor_(libdeflate_alloc_compressor(kBestCompression)) {
  if (compressor_ == nullptr) spdlog::error("Compressor can't be initiated .Err:out of memory");
}

MsgCompressor::~MsgCompressor() { libdeflate_free_compressor(compressor_); }

Result<ByteBlock> MsgCompressor::CompressBinMsg(std::string_view data) {
  if (compressor_ == nullptr) {
    spdlog::error("Compression error :compressor not initiated");
    return Fail("compressor not initiated");
  }
  // libdeflate writes a gzip header without name and with mtime 0, and ends the member.
  compressionBuffer_.resize(libdeflate_gzip_compress_bound(compressor_, data.size()));
  const std::size_t written = libdeflate_gzip_compress(compressor_, data.data(), data.size(),
                                                       compressionBuffer_.data(), compressionBuffer_.size());
  if (written == 0) {
    spdlog::error("Compression error :output does not fit");
    return Fail("compressed output does not fit");
  }
  return ByteBlock(compressionBuffer_.begin(), compressionBuffer_.begin() + static_cast<std::ptrdiff_t>(written));
}

std::unique_ptr<MsgCompressor> NewMsgCompressor() { return std::make_unique<MsgCompressor>(); }

// Counts the commas at depth 1 and adds one: `[1,{"a":[2,3]}]` has one such comma, which gives 2.
// `[]` and `null` leave sawElement false and give 0.
std::size_t ReadingsInBatch(const ByteBlock& bytes) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return 0;
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::size_t count = 0;
  // The scan state lives outside the loop because a string or a nested value can run across two
  // chunks.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  bool sawElement = false;
  unsigned char out[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = out;
    stream.avail_out = sizeof out;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    for (std::size_t i = 0; i < sizeof out - stream.avail_out; ++i) {
      const char c = static_cast<char>(out[i]);
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') inString = true;
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      if (depth == 1 && c == ',') ++count;
      if (depth >= 1 && c != ' ' && !(depth == 1 && (c == '[' || c == ','))) sawElement = true;
    }
  }
  inflateEnd(&stream);
  return sawElement ? count + 1 : 0;
}

}  // namespace quop
