// SPDX-License-Identifier: BSD-3-Clause
// Stored length of an ONNX TensorProto against its dims and data_type.

#include "onnx_tensor_check.h"

#include <cstdint>
#include <vector>


namespace nnhost {
namespace {

using pb::kBytes;
using pb::kFixed32;
using pb::kFixed64;
using pb::kVarint;
using pb::Reader;

// TensorProto field numbers.
constexpr uint32_t kDims = 1;
constexpr uint32_t kDataType = 2;
constexpr uint32_t kFloatData = 4;
constexpr uint32_t kInt32Data = 5;
constexpr uint32_t kStringData = 6;
constexpr uint32_t kInt64Data = 7;
constexpr uint32_t kName = 8;
constexpr uint32_t kRawData = 9;
constexpr uint32_t kDoubleData = 10;
constexpr uint32_t kUint64Data = 11;
constexpr uint32_t kExternalData = 13;
constexpr uint32_t kDataLocation = 14;
// data_location holds 1 when the values live in a separate file. A tensor with external_data
// entries is treated the same way even when this field is absent.
constexpr uint64_t kLocationExternal = 1;  // TensorProto.DataLocation.EXTERNAL
constexpr uint32_t kEntryKey = 1;          // StringStringEntryProto
constexpr uint32_t kEntryValue = 2;

// Where the values of an element type are kept when not in raw_data.
enum class Typed { kFloat, kInt32, kString, kInt64, kDouble, kUint64 };

// One row ties an element type to the two ways ONNX can store it. Three complex64 values take 3 *
// 8 = 24 bytes in raw_data, or 3 * 2 = 6 entries in float_data, so the two forms need separate
// factors.
struct ElementType {
  int32_t code;  // TensorProto.DataType
  const char *name;
  uint64_t bytes;     // in raw_data; 0: cannot be raw (strings)
  Typed field;        // the typed field otherwise
  uint64_t per_value;  // entries of that field per value (2 for complex numbers)
};

// The typed field is often wider than the element: every type here of 16 bits or fewer puts its
// entries in int32_data, and uint32 shares uint64_data with uint64. A wrong pairing would make the
// check count the wrong field.
constexpr ElementType kElementTypes[] = {
    {1, "float", 4, Typed::kFloat, 1},       {2, "uint8", 1, Typed::kInt32, 1},
    {3, "int8", 1, Typed::kInt32, 1},        {4, "uint16", 2, Typed::kInt32, 1},
    {5, "int16", 2, Typed::kInt32, 1},       {6, "int32", 4, Typed::kInt32, 1},
    {7, "int64", 8, Typed::kInt64, 1},       {8, "string", 0, Typed::kString, 1},
    {9, "bool", 1, Typed::kInt32, 1},        {10, "float16", 2, Typed::kInt32, 1},
    {11, "double", 8, Typed::kDouble, 1},    {12, "uint32", 4, Typed::kUint64, 1},
    {13, "uint64", 8, Typed::kUint64, 1},    {14, "complex64", 8, Typed::kFloat, 2},
    {15, "complex128", 16, Typed::kDouble, 2}, {16, "bfloat16", 2, Typed::kInt32, 1},
    {17, "float8e4m3fn", 1, Typed::kInt32, 1}, {18, "float8e4m3fnuz", 1, Typed::kInt32, 1},
    {19, "float8e5m2", 1, Typed::kInt32, 1}, {20, "float8e5m2fnuz", 1, Typed::kInt32, 1},
};

// Null for a code without a row. That covers 0, the value Stored starts with, so a tensor that
// carries no data_type is refused too.
const ElementType *element_type(int32_t code) {
  for (const ElementType &t : kElementTypes)
    if (t.code == code) return &t;
  return nullptr;
}

// What one TensorProto says about itself and holds.
struct Stored {
  std::string name;
  std::vector<int64_t> dims;
  int32_t data_type = 0;
  bool external = false;
  std::string location;  // of external data
  bool has_raw = false;
  uint64_t raw_bytes = 0;
  // Indexed by Typed, so the length must match the number of its enumerators.
  uint64_t typed[6] = {};  // entries of each Typed field
};

// Counts the varints in a packed field.
bool count_varints(Reader packed, uint64_t &count) {
  // Varints differ in length, so the entries can't be worked out from the byte count and each one
  // has to be decoded. packed is a copy; the caller's reader does not move.
  uint64_t v = 0;
  while (!packed.done()) {
    if (!packed.varint(v)) return false;
    ++count;
  }
  return true;
}

// Accepts one dimension per field as well as a packed run, and appends in both cases, so dims
// split over several fields add up in file order. A negative dimension arrives as a large unsigned
// varint and turns negative again in the cast; check_tensor_data refuses it later.
bool read_dims(uint32_t wire, Reader &in, std::vector<int64_t> &dims) {
  uint64_t v = 0;
  if (wire == kVarint) {
    if (!in.varint(v)) return false;
    dims.push_back(int64_t(v));
    return true;
  }
  Reader packed;
  if (wire != kBytes || !in.bytes(packed)) return false;
  while (!packed.done()) {
    if (!packed.varint(v)) return false;
    dims.push_back(int64_t(v));
  }
  return true;
}

// A repeated number field, packed (one length-delimited run) or not (one
// field per entry); fixed is the size of a fixed-width entry, 0 for varints.
bool count_entries(uint32_t wire, Reader &in, uint64_t fixed, uint64_t &count) {
  Reader packed;
  if (wire == kBytes) {
    if (!in.bytes(packed)) return false;
    if (fixed == 0) return count_varints(packed, count);
    // A run must hold whole entries: with fixed = 4, 12 bytes add 3 to the count, while 10 bytes
    // count as damage.
    if (packed.size() % fixed != 0) return false;
    count += packed.size() / fixed;
    return true;
  }
  const uint32_t single = fixed == 0 ? kVarint : fixed == 4 ? kFixed32 : kFixed64;
  if (wire != single) return false;
  // Counting ahead of the skip does no harm: if the skip fails, the whole tensor is rejected and
  // the count is never used.
  ++count;
  return in.skip(wire);
}

// Reads one key/value entry of external_data. The two fields may come in either order, so both are
// collected before the key is compared; entries with another key leave location as it was.
bool read_location(Reader entry, std::string &location) {
  std::string key, value;
  const bool ok = pb::each_field(entry, [&](uint32_t f, uint32_t w, Reader &in) {
    if (w == kBytes && f == kEntryKey) return in.text(key);
    if (w == kBytes && f == kEntryValue) return in.text(value);
    return in.skip(w);
  });
  if (key == "location") location = value;
  return ok;
}

// Gathers everything in a single pass without judging it, because fields may come in any order and
// the type may follow the data. A known field with the wrong wire type stops the walk as damage;
// unknown fields are stepped over.
bool read_stored(Reader tensor, Stored &s) {
  return pb::each_field(tensor, [&](uint32_t f, uint32_t w, Reader &in) {
    uint64_t v = 0;
    Reader inner;
    switch (f) {
      case kDims: return read_dims(w, in, s.dims);
      case kDataType:
        if (w != kVarint || !in.varint(v)) return false;
        s.data_type = int32_t(v);
        return true;
      case kName: return w == kBytes && in.text(s.name);
      case kRawData:
        if (w != kBytes || !in.bytes(inner)) return false;
        // Set even when the field is empty, so that an empty raw_data is still measured as raw
        // bytes.
        s.has_raw = true;
        s.raw_bytes += inner.size();
        return true;
      case kFloatData: return count_entries(w, in, 4, s.typed[int(Typed::kFloat)]);
      case kInt32Data: return count_entries(w, in, 0, s.typed[int(Typed::kInt32)]);
      case kInt64Data: return count_entries(w, in, 0, s.typed[int(Typed::kInt64)]);
      case kUint64Data: return count_entries(w, in, 0, s.typed[int(Typed::kUint64)]);
      case kDoubleData: return count_entries(w, in, 8, s.typed[int(Typed::kDouble)]);
      case kStringData:
        // Strings are never packed: each entry is a field of its own, and its length does not
        // matter here.
        ++s.typed[int(Typed::kString)];
        return w == kBytes && in.skip(w);
      case kExternalData:
        s.external = true;
        return w == kBytes && in.bytes(inner) && read_location(inner, s.location);
      case kDataLocation:
        if (w != kVarint || !in.varint(v)) return false;
        // Keeps an earlier true: external_data entries seen before this field still count when it
        // holds another value.
        s.external = s.external || v == kLocationExternal;
        return true;
      default: return in.skip(w);
    }
  });
}

// "[4, -1]": dims as stored (shape_text would show -1 as an open dimension).
std::string dims_text(const std::vector<int64_t> &dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i > 0 ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// a * b, false when it does not fit in 64 bits.
bool multiply(uint64_t a, uint64_t b, uint64_t &product) { return !__builtin_mul_overflow(a, b, &product); }

}  // namespace

bool check_tensor_data(Reader tensor, const std::string &what, std::string &error) {
  Stored s;
  if (!read_stored(tensor, s)) {
    error = "the " + what + " could not be read (damaged tensor)";
    return false;
  }
  const std::string label = "the " + what + (s.name.empty() ? "" : " \"" + s.name + "\"");
  // Tested ahead of the type and the sizes, since such a tensor stores no values here and would
  // otherwise be reported as too short.
  if (s.external) {
    error = label + " keeps its values in another file" + (s.location.empty() ? "" : " (" + s.location + ")") +
            "; only models that hold their data are read (save it without external data)";
    return false;
  }
  const ElementType *type = element_type(s.data_type);
  if (type == nullptr) {
    error = label + " has element type " + std::to_string(s.data_type) + ", which this host does not read";
    return false;
  }
  // Starting from 1 gives a tensor without dims, a scalar, its one value. A dimension of 0 makes
  // the product 0, and such a tensor passes with nothing stored.
  uint64_t values = 1;
  for (int64_t d : s.dims) {
    // Must come before the cast below, which would turn -1 into the largest 64-bit number.
    if (d < 0) {
      error = label + " has a negative dimension: " + dims_text(s.dims);
      return false;
    }
    // A wrapped product could match a small buffer: [4294967296, 4294967296] is 2^64, which would
    // wrap to 0 and pass with no data at all.
    if (!multiply(values, uint64_t(d), values)) {
      error = label + " declares " + dims_text(s.dims) + " " + type->name + " values, more than can exist";
      return false;
    }
  }
  const std::string declared = label + " declares " + dims_text(s.dims) + " " + type->name + " values";
  // When raw_data is present it alone is measured. A float tensor of [2, 3] needs exactly 6 * 4 =
  // 24 bytes; more is refused just as less is.
  if (s.has_raw) {
    uint64_t bytes = 0;
    if (type->bytes == 0 || !multiply(values, type->bytes, bytes)) {
      error = declared + ", which raw data cannot hold";
      return false;
    }
    if (bytes != s.raw_bytes) {
      error = declared + " (" + std::to_string(bytes) + " bytes) but holds " + std::to_string(s.raw_bytes) +
              " bytes";
      return false;
    }
    return true;
  }
  uint64_t entries = 0;
  if (!multiply(values, type->per_value, entries)) {
    error = declared + ", more than can exist";
    return false;
  }
  const uint64_t held = s.typed[int(type->field)];
  if (held != entries) {
    // Reported in values, not entries: a complex64 tensor of [3] with 4 floats stored is said to
    // hold 2.
    error = declared + " but holds " + std::to_string(held / type->per_value);
    return false;
  }
  return true;
}

}  // namespace nnhost
