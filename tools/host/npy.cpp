// SPDX-License-Identifier: BSD-3-Clause
// .npy reader and writer (format versions 1.0 to 3.0, C order, little endian).

// Recordings outgrow 2 GB: 64-bit file offsets on 32-bit targets too.
#define _FILE_OFFSET_BITS 64

#include "npy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

// Turns .npy files into typed arrays and back, either whole or item by item along a leading axis.
// Both readers go through decode_header, type_of and data_check before they size a buffer, so a
// header's claims are tested against the real file length first. Both writers build their header
// with header_bytes. The stream writer keeps a fixed-size header at offset 0 and rewrites it as
// its count grows, while the stream reader keeps the descriptor open and fetches items by offset.
// Tensor bytes are copied unconverted. Failures come back as false plus a message that starts with
// the path.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the tensors are exchanged in the machine's order, which must be little endian");

namespace nnhost {
namespace {

// The N after \x93 is not a hex digit, so the escape ends there and the magic is exactly the six
// bytes kMagicSize counts.
constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicSize = 6;
constexpr size_t kHeaderAlign = 64;  // numpy pads the header so data starts aligned

struct Header {
  std::string descr;
  bool fortran = false;
  std::vector<size_t> shape;
};

size_t element_size(NpyType type) {
  switch (type) {
    case NpyType::kFloat32: return 4;
    case NpyType::kInt16: return 2;
    case NpyType::kInt32: return 4;
  }
  return 0;
}

const char *descr_of(NpyType type) {
  switch (type) {
    case NpyType::kFloat32: return "<f4";
    case NpyType::kInt16: return "<i2";
    case NpyType::kInt32: return "<i4";
  }
  return "";
}

// An empty shape gives 1, so a scalar counts as one element, and any zero dimension gives 0. The
// multiplication is unchecked; read_npy and the stream reader call it on a file's shape only after
// data_check has accepted that shape.
size_t product(const std::vector<size_t> &shape) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

// The data bytes a shape of elements of the given size takes, or false when
// that number does not fit in 64 bits: a header may claim any dimensions,
// and a wrapped product would pass for a small file.
bool data_bytes(const std::vector<size_t> &shape, size_t element, uint64_t &bytes) {
  // Counting in 64 bits keeps the result right where size_t is 32 bits. The caller's bytes is
  // written only on success.
  uint64_t n = element;
  for (size_t d : shape)
    if (__builtin_mul_overflow(n, uint64_t(d), &n)) return false;
  bytes = n;
  return true;
}

// What a header's shape claims, checked against the data the file holds
// (and against what this machine can address in one array): "" when the
// data is there.
std::string data_check(const std::vector<size_t> &shape, size_t element, uint64_t have, bool exact) {
  uint64_t want = 0;
  if (!data_bytes(shape, element, want))
    return "shape " + shape_text(shape) + " claims more than 2^64 data bytes, file holds " + std::to_string(have);
  // Shape (2, 3) of int16 needs 12 bytes: a file holding 10 is always truncated, while one holding
  // 14 fails only when exact is set. read_npy sets it; the stream reader does not, because an
  // unfinished item may follow the counted ones.
  if (want > have || (exact && want < have))
    return std::string(want > have ? "truncated" : "trailing bytes") + ": shape " + shape_text(shape) + " needs " +
           std::to_string(want) + " data bytes, file holds " + std::to_string(have);
  return "";
}

// Finds the value text that follows 'key': in the header dictionary.
bool find_value(const std::string &dict, const char *key, size_t &pos) {
  // Keys are matched with their quotes, in either style, so a bare word inside some other text
  // does not count as the key.
  for (char quote : {'\'', '"'}) {
    const std::string k = std::string(1, quote) + key + quote;
    size_t at = dict.find(k);
    if (at == std::string::npos) continue;
    at = dict.find(':', at + k.size());
    if (at == std::string::npos) return false;
    pos = at + 1;
    while (pos < dict.size() && std::isspace(static_cast<unsigned char>(dict[pos]))) ++pos;
    return true;
  }
  return false;
}

bool parse_header(const std::string &dict, Header &h, std::string &why) {
  size_t pos = 0;
  if (!find_value(dict, "descr", pos) || (dict[pos] != '\'' && dict[pos] != '"')) {
    why = "header has no 'descr'";
    return false;
  }
  // The value ends at the same quote character that opened it.
  const size_t end = dict.find(dict[pos], pos + 1);
  if (end == std::string::npos) {
    why = "header 'descr' is not terminated";
    return false;
  }
  h.descr = dict.substr(pos + 1, end - pos - 1);

  if (!find_value(dict, "fortran_order", pos)) {
    why = "header has no 'fortran_order'";
    return false;
  }
  if (dict.compare(pos, 4, "True") == 0) {
    h.fortran = true;
  } else if (dict.compare(pos, 5, "False") != 0) {
    why = "header 'fortran_order' is neither True nor False";
    return false;
  }

  if (!find_value(dict, "shape", pos) || dict[pos] != '(') {
    why = "header has no 'shape' tuple";
    return false;
  }
  const size_t close = dict.find(')', pos);
  if (close == std::string::npos) {
    why = "header 'shape' is not terminated";
    return false;
  }
  std::string inner = dict.substr(pos + 1, close - pos - 1);
  std::stringstream items(inner);
  std::string item;
  // "2, 257, 8" splits into "2", " 257" and " 8". An empty tuple yields no items, leaving the
  // shape empty, which product() counts as one element.
  while (std::getline(items, item, ',')) {
    size_t a = 0;
    while (a < item.size() && std::isspace(static_cast<unsigned char>(item[a]))) ++a;
    if (a == item.size()) continue;  // the trailing comma of a 1-tuple
    char *stop = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so a stale ERANGE
    // would otherwise reject a good dimension.
    errno = 0;
    const unsigned long long d = std::strtoull(item.c_str() + a, &stop, 10);
    const bool too_large = errno == ERANGE || d > SIZE_MAX;
    while (*stop != '\0' && std::isspace(static_cast<unsigned char>(*stop))) ++stop;
    // The digit test is needed because strtoull also accepts a sign and would turn "-1" into a
    // huge value. Requiring the item to end after the number and blanks rejects text such as "8x".
    if (stop == item.c_str() + a || *stop != '\0' || !std::isdigit(static_cast<unsigned char>(item[a]))) {
      why = "header 'shape' holds \"" + item + "\", not a dimension";
      return false;
    }
    if (too_large) {
      why = "header 'shape' holds the dimension " + item.substr(a, size_t(stop - item.c_str()) - a) +
            ", more than this machine can address";
      return false;
    }
    h.shape.push_back(static_cast<size_t>(d));
  }
  return true;
}

}  // namespace

size_t NpyArray::elements() const { return product(shape); }

// A single dimension gets a trailing comma, as in "(3,)", since header_bytes writes this text into
// the dictionary, where "(3)" would be a plain number and not a tuple.
std::string shape_text(const std::vector<size_t> &shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  if (shape.size() == 1) s += ",";
  return s + ")";
}

namespace {

// Decodes magic, version and header dictionary at the start of bytes.
bool decode_header(const std::string &bytes, Header &h, size_t &data_at, std::string &why) {
  // Ten bytes cover the magic, the two version bytes and the two length bytes of version 1, so the
  // indexing up to bytes[9] below stays in range.
  if (bytes.size() < kMagicSize + 4 || bytes.compare(0, kMagicSize, kMagic, kMagicSize) != 0) {
    why = "not a .npy file (no \\x93NUMPY magic)";
    return false;
  }
  const unsigned major = static_cast<unsigned char>(bytes[6]);
  size_t header_len = 0;
  size_t header_at = 0;
  if (major == 1) {
    // The length is little endian: bytes 0x76 0x00 give 118, which puts the data at 10 + 118 =
    // 128. The casts to unsigned char stop bytes above 0x7f from sign-extending.
    header_len = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) {
      why = "truncated header";
      return false;
    }
    // Versions 2 and 3 widen the length to four bytes, which moves the dictionary from offset 10
    // to 12.
    for (int i = 0; i < 4; ++i) header_len |= size_t{static_cast<unsigned char>(bytes[8 + i])} << (8 * i);
    header_at = 12;
  } else {
    why = ".npy format version " + std::to_string(major) + " (accepted: 1 to 3)";
    return false;
  }
  if (bytes.size() < header_at + header_len) {
    why = "truncated header";
    return false;
  }
  if (!parse_header(bytes.substr(header_at, header_len), h, why)) return false;
  if (h.fortran) {
    why = "Fortran (column-major) order (accepted: C order)";
    return false;
  }
  data_at = header_at + header_len;
  return true;
}

// The match is on the exact string, so big-endian or other widths are refused, not converted. Only
// the stream reader passes allow_int32.
bool type_of(const std::string &descr, bool allow_int32, NpyType &type) {
  if (descr == "<f4") type = NpyType::kFloat32;
  else if (descr == "<i2") type = NpyType::kInt16;
  else if (descr == "<i4" && allow_int32) type = NpyType::kInt32;
  else return false;
  return true;
}

// Sizes only the vector that a.type selects and returns its memory, so type must be set first. The
// other vectors keep whatever they held.
void *storage(NpyArray &a, size_t elements) {
  switch (a.type) {
    case NpyType::kFloat32: a.f32.resize(elements); return a.f32.data();
    case NpyType::kInt16: a.i16.resize(elements); return a.i16.data();
    case NpyType::kInt32: a.i32.resize(elements); return a.i32.data();
  }
  return nullptr;
}

}  // namespace

// Loads the whole file into memory, then checks it. out.type and out.shape are set along the way,
// so out may be partly changed when this returns false.
bool read_npy(const std::string &path, NpyArray &out, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string where = path + ": ";

  Header h;
  size_t data_at = 0;
  std::string why;
  if (!decode_header(bytes, h, data_at, why)) {
    error = where + why;
    return false;
  }
  if (!type_of(h.descr, false, out.type)) {
    error = where + "element type '" + h.descr +
            "' (accepted: little-endian float32 '<f4' or int16 '<i2')";
    return false;
  }
  out.shape = h.shape;

  // decode_header has checked that the header lies within bytes, so this cannot go below zero.
  const size_t have = bytes.size() - data_at;
  // Checking before storage() keeps a false shape from causing a huge allocation. As the match is
  // exact, the copy below fills the array to its last byte.
  why = data_check(h.shape, element_size(out.type), have, true);
  if (!why.empty()) {
    error = where + why;
    return false;
  }
  std::memcpy(storage(out, product(h.shape)), bytes.data() + data_at, have);
  return true;
}

bool read_npy_float(const std::string &path, const std::vector<size_t> &expected,
                    std::vector<float> &out, std::string &error) {
  NpyArray a;
  if (!read_npy(path, a, error)) return false;
  // read_npy refuses int32, so int16 is the only other type that can arrive here and the message
  // can name it outright.
  if (a.type != NpyType::kFloat32) {
    error = path + ": element type int16 (accepted here: float32 '<f4')";
    return false;
  }
  if (a.elements() != product(expected)) {
    error = path + ": wrong shape: expected " + shape_text(expected) + " (" +
            std::to_string(product(expected)) + " values), found " + shape_text(a.shape) + " (" +
            std::to_string(a.elements()) + " values)";
    return false;
  }
  out = std::move(a.f32);
  return true;
}

namespace {

// Version 1.0 header: magic, 2 version bytes, 2 length bytes, then the
// dictionary padded with spaces and ended by a newline to total bytes.
std::string header_bytes(NpyType type, const std::vector<size_t> &shape, size_t total) {
  std::string dict = std::string("{'descr': '") + descr_of(type) +
                     "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
  const size_t fixed = kMagicSize + 4;
  // A total of 0 means the smallest multiple of 64 that fits. Shape (3,) of float32 makes a
  // 57-character dictionary: 10 + 57 + 1 = 68 rounds up to 128, leaving 60 spaces of padding. A
  // nonzero total must be large enough, or the unsigned subtraction below wraps.
  if (total == 0) total = (fixed + dict.size() + 1 + kHeaderAlign - 1) / kHeaderAlign * kHeaderAlign;
  dict.append(total - fixed - dict.size() - 1, ' ');
  dict.push_back('\n');
  const char version_and_len[4] = {1, 0, static_cast<char>(dict.size() & 0xff), static_cast<char>(dict.size() >> 8)};
  return std::string(kMagic, kMagicSize) + std::string(version_and_len, 4) + dict;
}

}  // namespace

bool write_npy(const std::string &path, NpyType type, const std::vector<size_t> &shape,
               const void *data, std::string &error) {
  const std::string header = header_bytes(type, shape, 0);
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  const size_t bytes = product(shape) * element_size(type);
  // An empty array skips the second fwrite, so data is not touched when there is nothing to write.
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
            (bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes);
  // fclose comes first in the expression so that the file is closed even after a failed write. Its
  // result matters because buffered bytes may reach the disk only here.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    error = path + ": write failed: " + std::strerror(errno);
    // Removed so that no partial file is left behind; the message is built first because remove
    // may change errno.
    std::remove(path.c_str());
  }
  return ok;
}

// --- streams -----------------------------------------------------------------

namespace {

// Room for any count in the leading dimension (checked at open), so the
// header never changes size as the count grows.
constexpr size_t kStreamHeaderBytes = 128;

// pread may return fewer bytes than asked, so this loops until n are in. An interrupted call is
// retried, and end of file before n bytes counts as failure. The descriptor's own offset is not
// used.
bool read_all(int fd, void *data, size_t n, off_t at) {
  char *p = static_cast<char *>(data);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    at += r;
  }
  return true;
}

bool write_all(int fd, const void *data, size_t n, off_t at) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

}  // namespace

NpyStreamWriter::~NpyStreamWriter() {
  std::string ignored;
  // Lets a writer that was never closed still finish its file. The error is dropped here, so a
  // caller who needs to know must call close() itself.
  if (fd_ >= 0) close(ignored);
}

bool NpyStreamWriter::open(const std::string &path, NpyType type, const std::vector<size_t> &item_shape,
                           std::string &error) {
  path_ = path;
  type_ = type;
  item_shape_ = item_shape;
  item_bytes_ = product(item_shape) * element_size(type);
  count_ = 0;
  // Tries the header with the widest possible count. This guarantees that write_header can later
  // pass a fixed total of kStreamHeaderBytes without its padding length wrapping.
  std::vector<size_t> largest = {SIZE_MAX};
  largest.insert(largest.end(), item_shape.begin(), item_shape.end());
  if (header_bytes(type, largest, 0).size() > kStreamHeaderBytes) {
    error = path + ": item shape " + shape_text(item_shape) + " has too many dimensions for a stream";
    return false;
  }
  // Opened only after the shape check, because O_TRUNC empties an existing file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  // Writing a header with count 0 at once makes the file a valid empty stream before the first
  // item.
  return write_header(error);
}

bool NpyStreamWriter::write_header(std::string &error) {
  std::vector<size_t> shape = {count_};
  shape.insert(shape.end(), item_shape_.begin(), item_shape_.end());
  const std::string header = header_bytes(type_, shape, kStreamHeaderBytes);
  if (write_all(fd_, header.data(), header.size(), 0)) return true;
  error = path_ + ": write failed: " + std::strerror(errno);
  return false;
}

// item must point to item_bytes_ readable bytes. For float32 items of shape (257, 8) that is 8224,
// so the third item starts at 128 + 2 * 8224 = 16576. If the data write fails the count stays put,
// and a later append writes to the same place.
bool NpyStreamWriter::append(const void *item, std::string &error) {
  // Data first, then the count: the header never counts an item not yet there.
  const off_t at = off_t(kStreamHeaderBytes) + off_t(count_) * off_t(item_bytes_);
  if (!write_all(fd_, item, item_bytes_, at)) {
    error = path_ + ": write failed: " + std::strerror(errno);
    return false;
  }
  ++count_;
  return write_header(error);
}

bool NpyStreamWriter::close(std::string &error) {
  bool ok = write_header(error);
  // The descriptor is closed even when the header write failed, and the first error is the one
  // kept. Setting fd_ to -1 afterwards stops the destructor from closing again.
  if (::close(fd_) != 0 && ok) {
    error = path_ + ": write failed: " + std::strerror(errno);
    ok = false;
  }
  fd_ = -1;
  return ok;
}

NpyStreamReader::~NpyStreamReader() {
  if (fd_ >= 0) ::close(fd_);
}

size_t NpyStreamReader::item_elements() const { return product(item_shape_); }

bool NpyStreamReader::open(const std::string &path, std::string &error) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  fstat(fd_, &st);
  const uint64_t file_size = uint64_t(st.st_size);
  constexpr uint64_t kHeaderLimit = 65536;  // far above any header numpy writes
  // Only the start of the file is read, so opening a long recording stays cheap. A header running
  // past this limit is reported as truncated.
  std::string bytes(size_t(std::min(file_size, kHeaderLimit)), '\0');
  const ssize_t got = ::pread(fd_, bytes.data(), bytes.size(), 0);
  // A failed read leaves bytes empty, which decode_header then rejects.
  bytes.resize(got < 0 ? 0 : size_t(got));

  Header h;
  std::string why;
  const std::string where = path + ": ";
  if (!decode_header(bytes, h, data_at_, why)) {
    error = where + why;
    return false;
  }
  if (!type_of(h.descr, true, type_)) {
    error = where + "element type '" + h.descr + "' (accepted: little-endian '<f4', '<i2' or '<i4')";
    return false;
  }
  if (h.shape.empty()) {
    error = where + "a scalar, not a stream with a leading block axis";
    return false;
  }
  // The leading dimension becomes the item count and the rest the item shape, so a one-dimensional
  // file yields scalar items.
  count_ = h.shape[0];
  item_shape_.assign(h.shape.begin() + 1, h.shape.end());
  const uint64_t have = file_size - std::min<uint64_t>(file_size, data_at_);
  // The item alone too: with a count of 0 the whole claims no data at all.
  uint64_t item_bytes = 0;
  if (!data_bytes(item_shape_, element_size(type_), item_bytes) || item_bytes > SIZE_MAX) {
    error = where + "item shape " + shape_text(item_shape_) + " is larger than this machine can address";
    return false;
  }
  why = data_check(h.shape, element_size(type_), have, false);
  if (!why.empty()) {
    error = where + why;
    return false;
  }
  return true;
}

// Positioned reads leave no state behind, so items can be taken in any order. With a data start of
// 128 and int16 items of shape (257, 8), 4112 bytes each, item 3 is read from 128 + 3 * 4112 =
// 12464.
bool NpyStreamReader::read(size_t i, NpyArray &out, std::string &error) const {
  out.type = type_;
  out.shape = item_shape_;
  const size_t bytes = item_elements() * element_size(type_);
  // The index is tested first, so an item out of range neither resizes the buffer nor reads.
  // Reusing the same out for items of one shape keeps its allocation.
  if (i >= count_ || !read_all(fd_, storage(out, item_elements()), bytes, off_t(data_at_) + off_t(i) * off_t(bytes))) {
    error = path_ + ": cannot read item " + std::to_string(i) + " of " + std::to_string(count_);
    return false;
  }
  return true;
}

}  // namespace nnhost
