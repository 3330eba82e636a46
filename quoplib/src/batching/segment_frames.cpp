#include "quop/batching/segment_frames.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <new>

namespace quop {
namespace {

constexpr std::string_view kMagic = "qf";
constexpr std::size_t kHeaderBytes = kMagic.size() + 4 + 4;
// A small window and hash table: reports repeat within a few records, and a segment's
// encoder lives as long as its batch.
constexpr int kWindowBits = 12;
constexpr int kMemLevel = 5;

void putUint32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xffu);
}

std::uint32_t getUint32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

std::uint32_t crcOf(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

struct SegmentEncoder::Stream {
  Stream() {
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Stream() { deflateEnd(&z); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  z_stream z{};
};

SegmentEncoder::SegmentEncoder() : stream_(std::make_unique<Stream>()) {}

SegmentEncoder::~SegmentEncoder() = default;

std::string SegmentEncoder::Frame(std::string_view records) {
  z_stream& stream = stream_->z;
  std::string frame(kHeaderBytes, '\0');
  frame.replace(0, kMagic.size(), kMagic);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(records.data()));
  stream.avail_in = static_cast<uInt>(records.size());
  // A sync flush gives out every byte of input and ends the payload on a byte boundary.
  std::size_t end = kHeaderBytes;
  do {
    frame.resize(end + deflateBound(&stream, stream.avail_in) + 64);
    stream.next_out = reinterpret_cast<Bytef*>(frame.data() + end);
    stream.avail_out = static_cast<uInt>(frame.size() - end);
    deflate(&stream, Z_SYNC_FLUSH);
    end = frame.size() - stream.avail_out;
  } while (stream.avail_out == 0);
  frame.resize(end);
  std::string header;
  const std::string_view payload = std::string_view(frame).substr(kHeaderBytes);
  putUint32(header, static_cast<std::uint32_t>(payload.size()));
  putUint32(header, crcOf(payload));
  frame.replace(kMagic.size(), header.size(), header);
  return frame;
}

DecodedSegment DecodeSegment(std::string_view file) {
  DecodedSegment decoded;
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  std::array<char, 16 * 1024> out{};
  std::size_t at = 0;
  while (file.size() - at >= kHeaderBytes && file.substr(at, kMagic.size()) == kMagic) {
    const std::uint32_t length = getUint32(file.substr(at + kMagic.size()));
    const std::uint32_t crc = getUint32(file.substr(at + kMagic.size() + 4));
    if (length == 0 || length > file.size() - at - kHeaderBytes) break;
    const std::string_view payload = file.substr(at + kHeaderBytes, length);
    if (crcOf(payload) != crc) break;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    stream.avail_in = length;
    std::string text;
    int result = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      result = inflate(&stream, Z_SYNC_FLUSH);
      text.append(out.data(), out.size() - stream.avail_out);
    } while (result == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
    if (result != Z_OK && result != Z_BUF_ERROR) break;
    if (stream.avail_in > 0) break;
    decoded.text += text;
    at += kHeaderBytes + length;
    decoded.used = at;
  }
  inflateEnd(&stream);
  return decoded;
}

}  // namespace quop
