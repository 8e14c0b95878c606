/* SPDX-License-Identifier: BSD-3-Clause */
// The protobuf wire format, read in place: enough to walk an ONNX file's
// messages field by field without a protobuf library or generated code.
#ifndef NN_TOOLS_PROTOBUF_READER_H
#define NN_TOOLS_PROTOBUF_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace nnhost::pb {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// One message's bytes; fields are read in order, unknown ones skipped.
class Reader {
 public:
  Reader() = default;
  Reader(const char *begin, const char *end) : p_(begin), end_(end) {}

  bool done() const { return p_ == end_; }
  size_t size() const { return size_t(end_ - p_); }

  // Reads the next field's number and wire type; false at the end or on damage.
  bool next(uint32_t &field, uint32_t &wire) {
    if (done()) return false;
    uint64_t key = 0;
    if (!varint(key)) return false;
    field = uint32_t(key >> 3);
    wire = uint32_t(key & 7);
    return true;
  }

  bool varint(uint64_t &v) {
    v = 0;
    for (int shift = 0; shift < 64 && p_ != end_; shift += 7) {
      const auto byte = static_cast<unsigned char>(*p_++);
      v |= uint64_t(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return bad();
  }

  bool bytes(Reader &inner) {
    uint64_t n = 0;
    if (!varint(n) || n > uint64_t(end_ - p_)) return bad();
    inner = Reader(p_, p_ + n);
    p_ += n;
    return true;
  }

  bool text(std::string &s) {
    Reader inner;
    if (!bytes(inner)) return false;
    s.assign(inner.p_, inner.end_);
    return true;
  }

  bool skip(uint32_t wire) {
    uint64_t v = 0;
    Reader inner;
    switch (wire) {
      case kVarint: return varint(v);
      case kBytes: return bytes(inner);
      case kFixed64: return advance(8);
      case kFixed32: return advance(4);
      default: return bad();  // groups are not used by onnx.proto
    }
  }

  bool damaged() const { return damaged_; }

 private:
  bool advance(size_t n) {
    if (n > size_t(end_ - p_)) return bad();
    p_ += n;
    return true;
  }
  bool bad() {
    damaged_ = true;
    p_ = end_;
    return false;
  }

  const char *p_ = nullptr, *end_ = nullptr;
  bool damaged_ = false;
};

// Calls on_field(field, wire, reader) for every field; on_field reads or
// skips the value and returns false on damage (or to stop).
template <typename OnField>
bool each_field(Reader r, OnField on_field) {
  uint32_t field = 0, wire = 0;
  while (r.next(field, wire))
    if (!on_field(field, wire, r)) return false;
  return !r.damaged();
}

}  // namespace nnhost::pb

#endif  // NN_TOOLS_PROTOBUF_READER_H
