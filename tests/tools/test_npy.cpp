// SPDX-License-Identifier: BSD-3-Clause
// The .npy reader and writer of the reference host: round trips, and every
// kind of file the interchange format rules out.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "npy.h"
#include "tool_run.h"

namespace {

// Exercises the nnhost .npy functions on real files: arrays and streams are written, read back and
// compared, and malformed files must be refused with a message that tells what was found. header
// builds the start of such a file by hand, so a test can claim any type or shape and append
// whatever data it likes. The stream tests cover a file whose writer is still open as well as
// headers that claim more than the file holds.
std::string header(const std::string &dict) {
  // Ten bytes come before the text: six of magic, two of version, two of length. Counting the
  // newline too, spaces fill up to a multiple of 64: a dict of 60 characters takes 57 spaces, for
  // 128 bytes in total.
  std::string h = dict;
  while ((10 + h.size() + 1) % 64 != 0) h += ' ';
  h += '\n';
  std::string file = "\x93NUMPY";
  file += char(1);
  file += char(0);
  // The length covers dict, spaces and newline, low byte first: 118 becomes 0x76 0x00. Two bytes
  // limit it to 65535.
  file += char(h.size() & 0xff);
  file += char(h.size() >> 8);
  return file + h;
}

TEST(Npy, RoundTripsFloatAndInt16) {
  const std::string dir = tooltest::fresh_dir("npy_round");
  std::string error;
  const std::vector<float> f = {1.5f, -0.0f, 3.25e-7f, -1e30f, 7.0f, 8.0f};
  ASSERT_TRUE(nnhost::write_npy(dir + "/f.npy", nnhost::NpyType::kFloat32, {2, 3}, f.data(), error)) << error;
  nnhost::NpyArray a;
  ASSERT_TRUE(nnhost::read_npy(dir + "/f.npy", a, error)) << error;
  EXPECT_EQ(a.type, nnhost::NpyType::kFloat32);
  EXPECT_EQ(a.shape, (std::vector<size_t>{2, 3}));
  ASSERT_EQ(a.f32.size(), f.size());
  EXPECT_EQ(std::memcmp(a.f32.data(), f.data(), f.size() * 4), 0);  // bit for bit, -0 included

  const std::vector<int16_t> q = {-32768, 32767, 0, 16384};
  ASSERT_TRUE(nnhost::write_npy(dir + "/q.npy", nnhost::NpyType::kInt16, {4}, q.data(), error)) << error;
  // a still holds the float array, so this also checks that a read replaces the type and shape
  // left from before.
  ASSERT_TRUE(nnhost::read_npy(dir + "/q.npy", a, error)) << error;
  EXPECT_EQ(a.type, nnhost::NpyType::kInt16);
  EXPECT_EQ(a.shape, (std::vector<size_t>{4}));
  EXPECT_EQ(a.i16, q);

  // numpy's own spelling of a header with a 1-tuple and double quotes.
  tooltest::write_text(dir + "/n.npy", header("{\"descr\": \"<i2\", \"fortran_order\": False, \"shape\": (2,), }") +
                                           std::string("\x01\x00\xff\xff", 4));
  ASSERT_TRUE(nnhost::read_npy(dir + "/n.npy", a, error)) << error;
  // Low byte first, 01 00 is 1 and ff ff is -1. The data string above states its length, 4,
  // because it contains a zero byte.
  EXPECT_EQ(a.i16, (std::vector<int16_t>{1, -1}));
}

struct Bad {
  const char *name;
  std::string bytes;
  const char *message;
};

TEST(Npy, RejectsWhatTheFormatRulesOut) {
  const std::string dir = tooltest::fresh_dir("npy_bad");
  // Exactly the size of four float32 or two float64, so where the shape matches, only the type or
  // the order can be at fault. Shapes of 5 and 3 floats need 20 and 12 bytes, making the file too
  // short or too long.
  const std::string four_floats(16, '\0');
  // short_header announces 0x40 = 64 bytes of text but, cut at 17 bytes in all, holds 7 of them.
  // The dimension beyond 64 bits is 2^64 + 1, which would wrap to a plausible 1.
  const Bad cases[] = {
      {"text", "hello", "not a .npy file"},
      {"float64", header("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }") + four_floats,
       "element type '<f8' (accepted: little-endian float32 '<f4' or int16 '<i2')"},
      {"big_endian", header("{'descr': '>f4', 'fortran_order': False, 'shape': (4,), }") + four_floats,
       "element type '>f4'"},
      {"fortran", header("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 2), }") + four_floats,
       "Fortran (column-major) order (accepted: C order)"},
      {"truncated", header("{'descr': '<f4', 'fortran_order': False, 'shape': (5,), }") + four_floats,
       "truncated: shape (5,) needs 20 data bytes, file holds 16"},
      {"trailing", header("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }") + four_floats,
       "trailing bytes: shape (3,) needs 12 data bytes, file holds 16"},
      {"short_header", std::string("\x93NUMPY\x01\x00\x40\x00{'descr'", 17), "truncated header"},
      {"version", std::string("\x93NUMPY\x04\x00\x00\x00\x00\x00", 12), ".npy format version 4 (accepted: 1 to 3)"},
      // 2^62 x 48 x 221 x 4 bytes wraps to 0 in 64 bits.
      {"wrapping_shape", header("{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387904, 48, 221), }"),
       "shape (4611686018427387904, 48, 221) claims more than 2^64 data bytes, file holds 0"},
      {"dimension_beyond_64_bits", header("{'descr': '<f4', 'fortran_order': False, 'shape': (18446744073709551617,), }"),
       "holds the dimension 18446744073709551617, more than this machine can address"},
      {"negative_dimension", header("{'descr': '<f4', 'fortran_order': False, 'shape': (-4,), }") + four_floats,
       "holds \"-4\", not a dimension"},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".npy";
    tooltest::write_text(path, c.bytes);
    nnhost::NpyArray a;
    std::string error;
    EXPECT_FALSE(nnhost::read_npy(path, a, error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;  // names the file
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(Npy, FloatReaderChecksTypeAndElementCount) {
  const std::string dir = tooltest::fresh_dir("npy_float");
  std::string error;
  const std::vector<int16_t> q(6, 1);
  ASSERT_TRUE(nnhost::write_npy(dir + "/q.npy", nnhost::NpyType::kInt16, {6}, q.data(), error));
  std::vector<float> out;
  // The file holds the six elements asked for, so only the type can be the reason.
  EXPECT_FALSE(nnhost::read_npy_float(dir + "/q.npy", {6}, out, error));
  EXPECT_NE(error.find("int16 (accepted here: float32"), std::string::npos) << error;

  const std::vector<float> f(6, 1.0f);
  ASSERT_TRUE(nnhost::write_npy(dir + "/f.npy", nnhost::NpyType::kFloat32, {1, 2, 3}, f.data(), error));
  EXPECT_TRUE(nnhost::read_npy_float(dir + "/f.npy", {3, 2}, out, error)) << error;  // same count, any shape
  EXPECT_FALSE(nnhost::read_npy_float(dir + "/f.npy", {7}, out, error));
  EXPECT_NE(error.find("wrong shape: expected (7,) (7 values), found (1, 2, 3) (6 values)"), std::string::npos)
      << error;
}

}  // namespace

namespace {

// A stream grows item by item; after every append the file on disk is a
// complete .npy of the items so far (what a run that dies leaves behind),
// and a partial item cut short at the end is ignored by the stream reader.
TEST(NpyStream, EveryAppendLeavesAReadableFile) {
  const std::string dir = tooltest::fresh_dir("npy_stream");
  const std::string path = dir + "/s.npy";
  std::string error;
  // Not closed explicitly in this test, so the reads below see the file as append left it.
  nnhost::NpyStreamWriter w;
  ASSERT_TRUE(w.open(path, nnhost::NpyType::kInt16, {2, 3}, error)) << error;
  std::vector<int16_t> all;
  for (int16_t i = 0; i < 3; ++i) {
    const int16_t item[6] = {i, int16_t(-i), 32767, -32768, int16_t(100 * i), 7};
    ASSERT_TRUE(w.append(item, error)) << error;
    all.insert(all.end(), item, item + 6);
    nnhost::NpyArray a;
    ASSERT_TRUE(nnhost::read_npy(path, a, error)) << error;  // still open: the state a crash leaves
    EXPECT_EQ(a.shape, (std::vector<size_t>{size_t(i) + 1, 2, 3}));
    EXPECT_EQ(a.i16, all);
  }
  // The temporary stream closes at the end of the statement, so its three bytes, a quarter of a
  // 12-byte item, are on disk before the reader opens the file. read_npy refuses such trailing
  // bytes.
  std::ofstream(path, std::ios::binary | std::ios::app) << "cut";  // a write cut short
  nnhost::NpyStreamReader r;
  ASSERT_TRUE(r.open(path, error)) << error;
  EXPECT_EQ(r.count(), 3u);
  EXPECT_EQ(r.item_shape(), (std::vector<size_t>{2, 3}));
  nnhost::NpyArray item;
  ASSERT_TRUE(r.read(2, item, error)) << error;
  // Items hold 6 values, so item 2 starts at value 12. Index 3 equals the count and is out of
  // range.
  EXPECT_EQ(item.i16, std::vector<int16_t>(all.begin() + 12, all.end()));
  EXPECT_FALSE(r.read(3, item, error));
}

// Stream headers that claim more than any file holds, in ways whose byte
// count wraps around in 64 bits, are refused with the shape they claim.
TEST(NpyStream, ReaderRefusesShapesBeyondAnyFile) {
  const std::string dir = tooltest::fresh_dir("npy_stream_huge");
  const std::string item(48 * 221 * 4, '\0');
  // At 42432 bytes an item, 2^62 items come to a multiple of 2^64, so the size wraps to 0 and
  // would seem to fit. The second case has no items, but one would take 2^62 x 16 x 4 = 2^68
  // bytes. The third needs 2^61 x 4 = 2^63 bytes, which an unsigned 64-bit number still holds, so
  // the message can state it.
  const std::pair<const char *, const char *> cases[] = {
      {"(4611686018427387904, 48, 221)", "shape (4611686018427387904, 48, 221) claims more than 2^64 data bytes"},
      // No item at all, of a size no machine addresses.
      {"(0, 4611686018427387904, 16)", "item shape (4611686018427387904, 16) is larger than this machine can address"},
      {"(2305843009213693952, 1)", "truncated: shape (2305843009213693952, 1) needs 9223372036854775808 data bytes, file holds 42432"},
  };
  for (const auto &[shape, message] : cases) {
    SCOPED_TRACE(shape);
    const std::string path = dir + "/s.npy";
    tooltest::write_text(path, header(std::string("{'descr': '<f4', 'fortran_order': False, 'shape': ") + shape +
                                      ", }") + item);
    nnhost::NpyStreamReader r;
    std::string error;
    EXPECT_FALSE(r.open(path, error));
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

// Leftover bytes after the last counted item are ignored by the reader, but a header that counts
// more than the file holds is an error.
TEST(NpyStream, ReaderRefusesAHeaderThatCountsMissingItems) {
  const std::string dir = tooltest::fresh_dir("npy_stream_short");
  const std::vector<float> v(2 * 4, 1.0f);
  std::string error;
  ASSERT_TRUE(nnhost::write_npy(dir + "/s.npy", nnhost::NpyType::kFloat32, {2, 4}, v.data(), error)) << error;
  std::string bytes;
  {
    // The inner block closes the input before the same file is rewritten.
    std::ifstream in(dir + "/s.npy", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  bytes.resize(bytes.size() - 4);  // half of the second item is missing
  tooltest::write_text(dir + "/s.npy", bytes);
  nnhost::NpyStreamReader r;
  EXPECT_FALSE(r.open(dir + "/s.npy", error));
  EXPECT_NE(error.find("truncated: shape (2, 4) needs 32 data bytes, file holds 28"), std::string::npos) << error;
}

}  // namespace
