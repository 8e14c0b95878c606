/* SPDX-License-Identifier: BSD-3-Clause */
// Reading and writing .npy files: the interchange format for tensors dumped on
// the device and for the host's recorded answers.
//
// Only what the libraries exchange is accepted: little-endian float32 ("<f4")
// or int16 ("<i2") in C order, format versions 1 to 3. Anything else, and any
// file whose data does not match its header, is rejected with a message that
// names the file, what was found and what is accepted.
#ifndef NN_TOOLS_NPY_H
#define NN_TOOLS_NPY_H

#include <cstdint>
#include <string>
#include <vector>

namespace nnhost {

enum class NpyType { kFloat32, kInt16, kInt32 };

struct NpyArray {
  NpyType type = NpyType::kFloat32;
  std::vector<size_t> shape;
  std::vector<float> f32;    // filled when type is kFloat32
  std::vector<int16_t> i16;  // filled when type is kInt16
  std::vector<int32_t> i32;  // filled when type is kInt32 (stream items only)
  size_t elements() const;
};

// "(2, 257, 8)", as numpy prints a shape.
std::string shape_text(const std::vector<size_t> &shape);

// Reads path. On failure returns false and sets error to one readable line.
// Reading accepts float32 and int16 only.
bool read_npy(const std::string &path, NpyArray &out, std::string &error);

// Reads a float32 array and checks its element count against the expected
// shape (any shape with the same number of elements is taken as it stands,
// so (1, 48, 68, 52) serves for (48, 3536)).
bool read_npy_float(const std::string &path, const std::vector<size_t> &expected,
                    std::vector<float> &out, std::string &error);

// Writes a C-order little-endian array. kInt32 is written only for integer
// records such as frame descriptors, which are never read back.
bool write_npy(const std::string &path, NpyType type, const std::vector<size_t> &shape,
               const void *data, std::string &error);

// One .npy file that grows along a leading axis: item after item of the same
// shape, as a recording gathers one block (or frame) at a time. The header
// is rewritten with the count after every item, so a run that dies leaves a
// file numpy and NpyStreamReader read, holding every item appended so far.
class NpyStreamWriter {
 public:
  NpyStreamWriter() = default;
  ~NpyStreamWriter();
  NpyStreamWriter(const NpyStreamWriter &) = delete;
  NpyStreamWriter &operator=(const NpyStreamWriter &) = delete;

  bool open(const std::string &path, NpyType type, const std::vector<size_t> &item_shape, std::string &error);
  bool append(const void *item, std::string &error);
  bool close(std::string &error);
  bool is_open() const { return fd_ >= 0; }
  size_t count() const { return count_; }

 private:
  bool write_header(std::string &error);

  int fd_ = -1;
  std::string path_;
  NpyType type_ = NpyType::kFloat32;
  std::vector<size_t> item_shape_;
  size_t item_bytes_ = 0;
  size_t count_ = 0;
};

// Reads the items of such a file one at a time, without loading the file.
// A partial item after the last counted one (a write cut short) is ignored.
class NpyStreamReader {
 public:
  NpyStreamReader() = default;
  ~NpyStreamReader();
  NpyStreamReader(const NpyStreamReader &) = delete;
  NpyStreamReader &operator=(const NpyStreamReader &) = delete;

  // Accepts float32, int16 and int32.
  bool open(const std::string &path, std::string &error);
  NpyType type() const { return type_; }
  const std::vector<size_t> &item_shape() const { return item_shape_; }
  size_t item_elements() const;
  size_t count() const { return count_; }
  const std::string &path() const { return path_; }
  // Reads item i into out (shape = item_shape).
  bool read(size_t i, NpyArray &out, std::string &error) const;

 private:
  int fd_ = -1;
  std::string path_;
  NpyType type_ = NpyType::kFloat32;
  std::vector<size_t> item_shape_;
  size_t count_ = 0;
  size_t data_at_ = 0;
};

}  // namespace nnhost

#endif  // NN_TOOLS_NPY_H
