#include "quop/batching/compressor.h"

#include <libdeflate.h>
#include <spdlog/spdlog.h>

namespace quop {

namespace {
constexpr int kBestCompression = 9;
}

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

}  // namespace quop
