/*
 * Checks the gzip blocks that the compressor makes and the element count that ReadingsInBatch
 * takes from such a block. Text goes through CompressBinMsg and comes back through Gunzip, through
 * zlib directly, or as raw header bytes. One compressor serves several calls in a row, so state
 * left over from an earlier call would show up as a wrong text.
 */
#include "quop/batching/compressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/support/gzip.h"

namespace quop {
namespace {

// The view borrows the block's memory, so the block must outlive it.
std::string_view asText(const ByteBlock& block) {
  return {reinterpret_cast<const char*>(block.data()), block.size()};
}

// True when `block` is exactly one gzip member: zlib reaches its end with no bytes left.
bool isSingleMember(const ByteBlock& block) {
  z_stream stream{};
  // Adding 16 to MAX_WBITS makes zlib accept the gzip format alone; a bare zlib or deflate stream
  // gives false.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
  // A single Z_FINISH call needs room for the whole text: above 1 MiB it can't reach Z_STREAM_END
  // and the result is false.
  std::vector<Bytef> out(1 << 20);
  stream.next_in = const_cast<Bytef*>(block.data());
  stream.avail_in = static_cast<uInt>(block.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&stream, Z_FINISH);
  // Inflating stops at the end of the first member, so a second member or stray bytes leave
  // avail_in above 0.
  const bool single = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return single;
}

std::string batchLikeText(int messages) {
  std::string text = "[";
  for (int i = 0; i < messages; ++i) {
    if (i > 0) text += ',';
    text += R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":)" + std::to_string(1000 + i * 7) +
            R"(,"tags":null,"props":{"unit":"W"},"ver":"","corid":"","ctime":"2024-03-01T10:00:0)" +
            std::to_string(i % 10) + R"(Z","uid":"u-)" + std::to_string(i) + R"(","topic":"/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:)" +
            std::to_string(i % 40) + R"(_0"})";
  }
  return text + "]";
}

TEST(MsgCompressor, RoundTripsThroughZlibAsOneGzipMember) {
  const std::vector<std::string> inputs = {"", "null", "[]", std::string(100000, 'a'), batchLikeText(300)};
  auto compressor = NewMsgCompressor();
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    auto block = compressor->CompressBinMsg(input);
    ASSERT_TRUE(block) << block.error().Text();
    EXPECT_EQ(testsupport::Gunzip(asText(*block)), input);
    EXPECT_TRUE(isSingleMember(*block));
  }
}

TEST(MsgCompressor, HeaderCarriesNoFileNameAndNoTime) {
  auto block = NewMsgCompressor()->CompressBinMsg(batchLikeText(20)).value();
  // A gzip member has at least a 10-byte header and an 8-byte trailer, which also makes the
  // indexes below valid.
  ASSERT_GE(block.size(), 18U);
  EXPECT_EQ(block[0], 0x1f);
  EXPECT_EQ(block[1], 0x8b);
  EXPECT_EQ(block[2], 8);  // deflate
  EXPECT_EQ(block[3], 0);  // no FNAME, FCOMMENT, FEXTRA or FHCRC
  EXPECT_EQ(block[4] | block[5] | block[6] | block[7], 0) << "modification time must be 0";
}

TEST(MsgCompressor, CompressesRepetitiveBatchesWell) {
  const std::string input = batchLikeText(1500);
  auto block = NewMsgCompressor()->CompressBinMsg(input).value();
  EXPECT_LT(block.size() * 8, input.size());
}

TEST(MsgCompressor, EachBlockStaysItsOwnAfterLaterCalls) {
  auto compressor = NewMsgCompressor();
  const std::string first = batchLikeText(50);
  const std::string second = "[" + std::string(5000, ' ') + "]";
  const auto firstBlock = compressor->CompressBinMsg(first).value();
  // A deep copy taken before the second call shows whether that call writes into the first block's
  // memory.
  const ByteBlock firstCopy = firstBlock;
  const auto secondBlock = compressor->CompressBinMsg(second).value();
  EXPECT_EQ(firstBlock, firstCopy);
  EXPECT_EQ(testsupport::Gunzip(asText(firstBlock)), first);
  EXPECT_EQ(testsupport::Gunzip(asText(secondBlock)), second);
}

TEST(ReadingsInBatch, CountsTheTopLevelElementsOfTheGzipArray) {
  // The nested commas, the bracket inside a string and the escaped quote must not count as element
  // borders.
  const std::string tricky = R"({"type":"evt.meter.report","val":{"a":[1,2],"b":"x,]\"["}})";
  EXPECT_EQ(ReadingsInBatch(testsupport::Gzip("null")), 0u);
  EXPECT_EQ(ReadingsInBatch(testsupport::Gzip("[]")), 0u);
  EXPECT_EQ(ReadingsInBatch(testsupport::Gzip("[" + tricky + "]")), 1u);
  EXPECT_EQ(ReadingsInBatch(testsupport::Gzip("[" + tricky + "," + tricky + ",1,\"s\",null]")), 5u);
  EXPECT_EQ(ReadingsInBatch(ByteBlock{1, 2, 3}), 0u);
}

}  // namespace
}  // namespace quop
