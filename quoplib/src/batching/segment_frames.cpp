#include "quop/batching/segment_frames.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <new>

namespace quop {
namespace {

constexpr std::string_view kMagic = "qf";
constexpr std::size_t kSegmentAt = kMagic.size();
constexpr std::size_t kLengthAt = kSegmentAt + 4;
constexpr std::size_t kCrcAt = kLengthAt + 4;
constexpr std::size_t kHeaderBytes = kCrcAt + 4;
// Follows every frame a write adds, and is overwritten by the next one.
constexpr char kEnd = '\0';
// A small window and hash table: reports repeat within a few records, and a segment's
// encoder lives as long as its batch.
constexpr int kWindowBits = 12;
constexpr int kMemLevel = 5;

void putUint32(std::string& out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xffu);
}

std::uint32_t getUint32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint32_t crcOf(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::uint32_t segmentTag(std::uint64_t sequence) { return static_cast<std::uint32_t>(sequence & 0xffffffffu); }

// Inflates one payload onto `text`. False, with `text` as it was, when the payload does not
// continue the stream.
bool inflateInto(z_stream& stream, std::string_view payload, std::string& text) {
  const std::size_t before = text.size();
  std::array<char, 16 * 1024> out{};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  stream.avail_in = static_cast<uInt>(payload.size());
  int result = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    result = inflate(&stream, Z_SYNC_FLUSH);
    text.append(out.data(), out.size() - stream.avail_out);
  } while (result == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
  if ((result == Z_OK || result == Z_BUF_ERROR) && stream.avail_in == 0) return true;
  text.resize(before);
  return false;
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

SegmentEncoder::SegmentEncoder(std::uint64_t sequence)
    : stream_(std::make_unique<Stream>()), segment_(segmentTag(sequence)) {}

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
  const std::string_view payload = std::string_view(frame).substr(kHeaderBytes);
  putUint32(frame, kSegmentAt, segment_);
  putUint32(frame, kLengthAt, static_cast<std::uint32_t>(payload.size()));
  putUint32(frame, kCrcAt, crcOf(payload));
  frame += kEnd;
  return frame;
}

DecodedSegment DecodeSegment(std::string_view file, std::uint64_t sequence) {
  DecodedSegment decoded;
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  std::string ours(kMagic);
  ours.resize(kLengthAt);
  putUint32(ours, kSegmentAt, segmentTag(sequence));
  const auto frameEnd = [&](std::size_t at) {
    return std::min(at + kHeaderBytes + getUint32(file, at + kLengthAt), file.size());
  };
  std::size_t at = 0;
  while (file.size() - at >= kHeaderBytes && file.compare(at, ours.size(), ours) == 0) {
    const std::size_t length = getUint32(file, at + kLengthAt);
    const std::string_view payload = file.substr(at + kHeaderBytes, length);
    if (length == 0 || payload.size() < length ||
        crcOf(payload) != getUint32(file, at + kCrcAt) || !inflateInto(stream, payload, decoded.text)) {
      break;
    }
    at = frameEnd(at);
  }
  inflateEnd(&stream);
  decoded.used = at;
  const bool anothers = file.size() - at >= kHeaderBytes && file.substr(at).starts_with(kMagic) &&
                        file.compare(at, ours.size(), ours) != 0;
  // A file that begins with another segment's frame is that segment's: this one's frames in
  // it are older ones that it took over.
  if (at == 0 && anothers) return decoded;
  // Frames of this segment from here on follow one that is not whole, on which they depend:
  // what a power cut kept of the writes after the last sync, and lost with it.
  for (auto next = file.find(ours, at); next != std::string_view::npos; next = file.find(ours, next + 1)) {
    if (file.size() - next < kHeaderBytes) {
      decoded.damaged = file.size() - at;
      break;
    }
    decoded.damaged = frameEnd(next) - at;
  }
  if (decoded.damaged == 0 && at < file.size() && file[at] != kEnd) {
    // Neither the end mark nor an earlier segment's frame: bytes where a frame was due, up
    // to the next zero.
    const std::string_view tail = file.substr(at);
    if (!anothers) decoded.damaged = std::min(tail.find(kEnd), tail.size());
  }
  return decoded;
}

std::optional<std::uint64_t> SegmentOfFile(std::string_view file, std::uint64_t near) {
  if (file.size() < kHeaderBytes || !file.starts_with(kMagic)) return std::nullopt;
  const std::size_t length = getUint32(file, kLengthAt);
  const std::string_view payload = file.substr(kHeaderBytes, length);
  if (length == 0 || payload.size() < length || crcOf(payload) != getUint32(file, kCrcAt)) return std::nullopt;
  // The low 32 bits of `near` moved by the signed distance to the frame's: the sequences of
  // a folder lie far closer together than 2^31.
  const auto distance = static_cast<std::int32_t>(getUint32(file, kSegmentAt) - segmentTag(near));
  return near + static_cast<std::uint64_t>(static_cast<std::int64_t>(distance));
}

}  // namespace quop
