// SPDX-License-Identifier: BSD-3-Clause
// A reader of the few ModelProto fields the host checks, straight from the
// protobuf wire format: no protobuf library or generated code needed, so it
// builds wherever the host does.

#include "onnx_model_info.h"

#include <fstream>
#include <set>
#include <sstream>

namespace nnhost {
namespace {

// Field numbers of onnx.proto (ModelProto and what it holds).
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kModelMetadata = 14;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphInput = 11;
constexpr uint32_t kGraphOutput = 12;
constexpr uint32_t kTensorName = 8;       // TensorProto.name
constexpr uint32_t kValueName = 1;        // ValueInfoProto.name
constexpr uint32_t kValueType = 2;        // ValueInfoProto.type
constexpr uint32_t kTypeTensor = 1;       // TypeProto.tensor_type
constexpr uint32_t kTensorTypeShape = 2;  // TypeProto.Tensor.shape
constexpr uint32_t kShapeDim = 1;         // TensorShapeProto.dim
constexpr uint32_t kDimValue = 1;         // Dimension.dim_value
constexpr uint32_t kEntryKey = 1;         // StringStringEntryProto.key
constexpr uint32_t kEntryValue = 2;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// One message's bytes; fields are read in order, unknown ones skipped.
class Reader {
 public:
  Reader(const char *begin, const char *end) : p_(begin), end_(end) {}

  bool done() const { return p_ == end_; }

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
    Reader inner(nullptr, nullptr);
    if (!bytes(inner)) return false;
    s.assign(inner.p_, inner.end_);
    return true;
  }

  bool skip(uint32_t wire) {
    uint64_t v = 0;
    Reader inner(nullptr, nullptr);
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

  const char *p_, *end_;
  bool damaged_ = false;
};

// Calls on_field(field, wire, reader) for every field; on_field reads or
// skips the value and returns false on damage.
template <typename OnField>
bool each_field(Reader r, OnField on_field) {
  uint32_t field = 0, wire = 0;
  while (r.next(field, wire))
    if (!on_field(field, wire, r)) return false;
  return !r.damaged();
}

bool read_dim(Reader r, int64_t &dim) {
  dim = kOpenDim;
  return each_field(r, [&](uint32_t f, uint32_t w, Reader &in) {
    uint64_t v = 0;
    if (f == kDimValue && w == kVarint) {
      if (!in.varint(v)) return false;
      dim = int64_t(v);
      return true;
    }
    return in.skip(w);
  });
}

bool read_value_info(Reader r, OnnxTensorInfo &t) {
  return each_field(r, [&](uint32_t f, uint32_t w, Reader &in) {
    Reader type(nullptr, nullptr);
    if (f == kValueName && w == kBytes) return in.text(t.name);
    if (f != kValueType || w != kBytes) return in.skip(w);
    if (!in.bytes(type)) return false;
    return each_field(type, [&](uint32_t tf, uint32_t tw, Reader &tin) {
      Reader tensor(nullptr, nullptr);
      if (tf != kTypeTensor || tw != kBytes) return tin.skip(tw);
      if (!tin.bytes(tensor)) return false;
      return each_field(tensor, [&](uint32_t sf, uint32_t sw, Reader &sin) {
        Reader shape(nullptr, nullptr);
        if (sf != kTensorTypeShape || sw != kBytes) return sin.skip(sw);
        if (!sin.bytes(shape)) return false;
        return each_field(shape, [&](uint32_t df, uint32_t dw, Reader &din) {
          Reader dim(nullptr, nullptr);
          if (df != kShapeDim || dw != kBytes) return din.skip(dw);
          int64_t size = kOpenDim;
          if (!din.bytes(dim) || !read_dim(dim, size)) return false;
          t.shape.push_back(size);
          return true;
        });
      });
    });
  });
}

bool read_initializer_name(Reader r, std::string &name) {
  return each_field(r, [&](uint32_t f, uint32_t w, Reader &in) {
    return f == kTensorName && w == kBytes ? in.text(name) : in.skip(w);
  });
}

bool read_graph(Reader r, OnnxModelInfo &info) {
  std::vector<OnnxTensorInfo> declared;
  std::set<std::string> initializers;
  const bool ok = each_field(r, [&](uint32_t f, uint32_t w, Reader &in) {
    Reader msg(nullptr, nullptr);
    if (w != kBytes || (f != kGraphInput && f != kGraphOutput && f != kGraphInitializer)) return in.skip(w);
    if (!in.bytes(msg)) return false;
    if (f == kGraphInitializer) {
      std::string name;
      if (!read_initializer_name(msg, name)) return false;
      initializers.insert(name);
      return true;
    }
    OnnxTensorInfo t;
    if (!read_value_info(msg, t)) return false;
    (f == kGraphInput ? declared : info.outputs).push_back(t);
    return true;
  });
  // Older models also list their initializers among the inputs.
  for (OnnxTensorInfo &t : declared)
    if (initializers.count(t.name) == 0) info.inputs.push_back(std::move(t));
  return ok;
}

bool read_metadata_entry(Reader r, OnnxModelInfo &info) {
  std::string key, value;
  const bool ok = each_field(r, [&](uint32_t f, uint32_t w, Reader &in) {
    if (w == kBytes && f == kEntryKey) return in.text(key);
    if (w == kBytes && f == kEntryValue) return in.text(value);
    return in.skip(w);
  });
  info.metadata[key] = value;
  return ok;
}

}  // namespace

bool read_onnx_model_info(const std::string &path, OnnxModelInfo &info, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open the model";
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string bytes = content.str();
  info = OnnxModelInfo();
  bool graph_seen = false;
  const bool ok = each_field(Reader(bytes.data(), bytes.data() + bytes.size()),
                             [&](uint32_t f, uint32_t w, Reader &r) {
                               Reader msg(nullptr, nullptr);
                               if (w != kBytes || (f != kModelGraph && f != kModelMetadata)) return r.skip(w);
                               if (!r.bytes(msg)) return false;
                               if (f == kModelMetadata) return read_metadata_entry(msg, info);
                               graph_seen = true;
                               return read_graph(msg, info);
                             });
  if (!ok || !graph_seen || info.outputs.empty()) {
    error = path + ": not an ONNX model (no graph with outputs could be read)";
    return false;
  }
  return true;
}

const OnnxTensorInfo *find_tensor(const std::vector<OnnxTensorInfo> &list, const std::string &name) {
  for (const OnnxTensorInfo &t : list)
    if (t.name == name) return &t;
  return nullptr;
}

std::string shape_text(const std::vector<int64_t> &shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += shape[i] == kOpenDim ? "?" : std::to_string(shape[i]);
  }
  return s + "]";
}

std::string tensors_text(const std::vector<OnnxTensorInfo> &list) {
  std::string s;
  for (const OnnxTensorInfo &t : list) {
    if (!s.empty()) s += ", ";
    s += "\"" + t.name + "\" " + shape_text(t.shape);
  }
  return s.empty() ? "none" : s;
}

std::vector<int64_t> without_unit_dims(const std::vector<int64_t> &shape) {
  std::vector<int64_t> kept;
  for (int64_t d : shape)
    if (d != 1) kept.push_back(d);
  return kept;
}

}  // namespace nnhost
