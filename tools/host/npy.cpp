// .npy reader and writer (format versions 1.0 to 3.0, C order, little endian).

#include "npy.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the tensors are exchanged in the machine's order, which must be little endian");

namespace nnhost {
namespace {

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

size_t product(const std::vector<size_t> &shape) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

// Finds the value text that follows 'key': in the header dictionary.
bool find_value(const std::string &dict, const char *key, size_t &pos) {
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
  while (std::getline(items, item, ',')) {
    size_t a = 0;
    while (a < item.size() && std::isspace(static_cast<unsigned char>(item[a]))) ++a;
    if (a == item.size()) continue;  // the trailing comma of a 1-tuple
    char *stop = nullptr;
    const unsigned long long d = std::strtoull(item.c_str() + a, &stop, 10);
    while (*stop != '\0' && std::isspace(static_cast<unsigned char>(*stop))) ++stop;
    if (stop == item.c_str() + a || *stop != '\0') {
      why = "header 'shape' holds \"" + item + "\", not a dimension";
      return false;
    }
    h.shape.push_back(static_cast<size_t>(d));
  }
  return true;
}

}  // namespace

size_t NpyArray::elements() const { return product(shape); }

std::string shape_text(const std::vector<size_t> &shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  if (shape.size() == 1) s += ",";
  return s + ")";
}

bool read_npy(const std::string &path, NpyArray &out, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string where = path + ": ";

  if (bytes.size() < kMagicSize + 4 || bytes.compare(0, kMagicSize, kMagic, kMagicSize) != 0) {
    error = where + "not a .npy file (no \\x93NUMPY magic)";
    return false;
  }
  const unsigned major = static_cast<unsigned char>(bytes[6]);
  size_t header_len = 0;
  size_t header_at = 0;
  if (major == 1) {
    header_len = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) {
      error = where + "truncated header";
      return false;
    }
    for (int i = 0; i < 4; ++i) header_len |= size_t{static_cast<unsigned char>(bytes[8 + i])} << (8 * i);
    header_at = 12;
  } else {
    error = where + ".npy format version " + std::to_string(major) + " (accepted: 1 to 3)";
    return false;
  }
  if (bytes.size() < header_at + header_len) {
    error = where + "truncated header";
    return false;
  }

  Header h;
  std::string why;
  if (!parse_header(bytes.substr(header_at, header_len), h, why)) {
    error = where + why;
    return false;
  }
  if (h.descr == "<f4") {
    out.type = NpyType::kFloat32;
  } else if (h.descr == "<i2") {
    out.type = NpyType::kInt16;
  } else {
    error = where + "element type '" + h.descr +
            "' (accepted: little-endian float32 '<f4' or int16 '<i2')";
    return false;
  }
  if (h.fortran) {
    error = where + "Fortran (column-major) order (accepted: C order)";
    return false;
  }
  out.shape = h.shape;

  const size_t data_at = header_at + header_len;
  const size_t want = product(h.shape) * element_size(out.type);
  const size_t have = bytes.size() - data_at;
  if (have != want) {
    error = where + (have < want ? "truncated" : "trailing bytes") + ": shape " +
            shape_text(h.shape) + " needs " + std::to_string(want) + " data bytes, file holds " +
            std::to_string(have);
    return false;
  }
  if (out.type == NpyType::kFloat32) {
    out.f32.resize(product(h.shape));
    std::memcpy(out.f32.data(), bytes.data() + data_at, want);
  } else {
    out.i16.resize(product(h.shape));
    std::memcpy(out.i16.data(), bytes.data() + data_at, want);
  }
  return true;
}

bool read_npy_float(const std::string &path, const std::vector<size_t> &expected,
                    std::vector<float> &out, std::string &error) {
  NpyArray a;
  if (!read_npy(path, a, error)) return false;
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

bool write_npy(const std::string &path, NpyType type, const std::vector<size_t> &shape,
               const void *data, std::string &error) {
  std::string dict = std::string("{'descr': '") + descr_of(type) +
                     "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
  // Version 1.0: magic, 2 version bytes, 2 length bytes, then the dictionary
  // padded with spaces and ended by a newline to a multiple of 64 bytes.
  const size_t fixed = kMagicSize + 4;
  size_t total = fixed + dict.size() + 1;
  total = (total + kHeaderAlign - 1) / kHeaderAlign * kHeaderAlign;
  dict.append(total - fixed - dict.size() - 1, ' ');
  dict.push_back('\n');

  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  const unsigned char version_and_len[4] = {1, 0, static_cast<unsigned char>(dict.size() & 0xff),
                                            static_cast<unsigned char>(dict.size() >> 8)};
  const size_t bytes = product(shape) * element_size(type);
  bool ok = std::fwrite(kMagic, 1, kMagicSize, f) == kMagicSize &&
            std::fwrite(version_and_len, 1, 4, f) == 4 &&
            std::fwrite(dict.data(), 1, dict.size(), f) == dict.size() &&
            (bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes);
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    error = path + ": write failed: " + std::strerror(errno);
    std::remove(path.c_str());
  }
  return ok;
}

}  // namespace nnhost
