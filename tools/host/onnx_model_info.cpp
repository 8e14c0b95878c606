// SPDX-License-Identifier: BSD-3-Clause
// A reader of the few ModelProto fields the host checks, straight from the
// protobuf wire format: no protobuf library or generated code needed, so it
// builds wherever the host does.

#include "onnx_model_info.h"

#include <fstream>
#include <set>
#include <sstream>

#include "onnx_tensor_check.h"
#include "protobuf_reader.h"

namespace nnhost {
namespace {

// Field numbers of onnx.proto (ModelProto and what it holds).
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kModelMetadata = 14;
// Field numbers count within their own message, which is why 5 stands for an initializer in a
// graph, an attribute in a node and a tensor in an attribute.
constexpr uint32_t kGraphNode = 1;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphInput = 11;
constexpr uint32_t kGraphOutput = 12;
constexpr uint32_t kTensorName = 8;       // TensorProto.name
constexpr uint32_t kNodeName = 3;         // NodeProto.name
constexpr uint32_t kNodeAttribute = 5;    // NodeProto.attribute
constexpr uint32_t kAttributeTensor = 5;  // AttributeProto.t
constexpr uint32_t kAttributeTensors = 10;  // AttributeProto.tensors
constexpr uint32_t kValueName = 1;        // ValueInfoProto.name
constexpr uint32_t kValueType = 2;        // ValueInfoProto.type
constexpr uint32_t kTypeTensor = 1;       // TypeProto.tensor_type
constexpr uint32_t kTensorTypeShape = 2;  // TypeProto.Tensor.shape
constexpr uint32_t kShapeDim = 1;         // TensorShapeProto.dim
constexpr uint32_t kDimValue = 1;         // Dimension.dim_value
constexpr uint32_t kEntryKey = 1;         // StringStringEntryProto.key
constexpr uint32_t kEntryValue = 2;

using pb::each_field;
using pb::kBytes;
using pb::kVarint;
using pb::Reader;

// Starts from kOpenDim, so a dimension with a name instead of a number, or with neither, stays
// open.
bool read_dim(Reader r, int64_t &dim) {
  dim = kOpenDim;
  return each_field(r, [&](uint32_t f, uint32_t w, Reader &in) {
    uint64_t v = 0;
    if (f == kDimValue && w == kVarint) {
      if (!in.varint(v)) return false;
      // Protobuf sends a negative int64 as its 64-bit two's complement; the cast brings it back,
      // so a stored -1 reads as kOpenDim.
      dim = int64_t(v);
      return true;
    }
    return in.skip(w);
  });
}

// Descends one message per nested lambda: value info, type, tensor type, shape, dimension. Each
// level gets a Reader of its own over the inner bytes and skips the fields it does not need, since
// the next field starts right after the current one. A false from any depth ends the whole walk.
// Without a shape, t.shape stays empty, just as for a scalar.
bool read_value_info(Reader r, OnnxTensorInfo &t) {
  return each_field(r, [&](uint32_t f, uint32_t w, Reader &in) {
    Reader type;
    if (f == kValueName && w == kBytes) return in.text(t.name);
    if (f != kValueType || w != kBytes) return in.skip(w);
    if (!in.bytes(type)) return false;
    return each_field(type, [&](uint32_t tf, uint32_t tw, Reader &tin) {
      Reader tensor;
      if (tf != kTypeTensor || tw != kBytes) return tin.skip(tw);
      if (!tin.bytes(tensor)) return false;
      return each_field(tensor, [&](uint32_t sf, uint32_t sw, Reader &sin) {
        Reader shape;
        if (sf != kTensorTypeShape || sw != kBytes) return sin.skip(sw);
        if (!sin.bytes(shape)) return false;
        return each_field(shape, [&](uint32_t df, uint32_t dw, Reader &din) {
          Reader dim;
          if (df != kShapeDim || dw != kBytes) return din.skip(dw);
          int64_t size = kOpenDim;
          if (!din.bytes(dim) || !read_dim(dim, size)) return false;
          // Appended in file order, which is outermost first.
          t.shape.push_back(size);
          return true;
        });
      });
    });
  });
}

// Takes the Reader by value, so the caller's copy still stands at the start of the message and can
// be read again. An initializer without a name leaves name as it was.
bool read_initializer_name(Reader r, std::string &name) {
  return each_field(r, [&](uint32_t f, uint32_t w, Reader &in) {
    return f == kTensorName && w == kBytes ? in.text(name) : in.skip(w);
  });
}

// The tensors a node carries in its attributes (a Constant node's value):
// OpenCV's importer copies them as it copies initializers.
bool check_node_tensors(Reader node, std::string &data_error) {
  std::string name;
  // The tensors are collected first and checked after the walk: protobuf fields may come in any
  // order, and the node's name, needed for the message, may follow its attributes.
  std::vector<Reader> tensors;
  const bool ok = each_field(node, [&](uint32_t f, uint32_t w, Reader &in) {
    Reader attribute;
    if (f == kNodeName && w == kBytes) return in.text(name);
    if (f != kNodeAttribute || w != kBytes) return in.skip(w);
    if (!in.bytes(attribute)) return false;
    return each_field(attribute, [&](uint32_t af, uint32_t aw, Reader &ain) {
      Reader tensor;
      // Accepts both the single tensor and the repeated list; each element of the list arrives as
      // a field of its own.
      if (aw != kBytes || (af != kAttributeTensor && af != kAttributeTensors)) return ain.skip(aw);
      if (!ain.bytes(tensor)) return false;
      tensors.push_back(tensor);
      return true;
    });
  });
  // A malformed node returns false with data_error untouched, which lets read_onnx_model_info tell
  // it from a tensor with bad data.
  if (!ok) return false;
  for (const Reader &t : tensors)
    if (!check_tensor_data(t, "tensor of node \"" + name + "\"", data_error)) return false;
  return true;
}

// data_error is set when a stored tensor does not hold what it declares.
bool read_graph(Reader r, OnnxModelInfo &info, std::string &data_error) {
  // Inputs wait here until the whole graph is read, because an initializer that rules one out may
  // come later in the file.
  std::vector<OnnxTensorInfo> declared;
  // With inputs "input" and "w" declared and an initializer "w", only "input" reaches info.inputs.
  std::set<std::string> initializers;
  const bool ok = each_field(r, [&](uint32_t f, uint32_t w, Reader &in) {
    Reader msg;
    if (w != kBytes || (f != kGraphInput && f != kGraphOutput && f != kGraphInitializer && f != kGraphNode))
      return in.skip(w);
    if (!in.bytes(msg)) return false;
    if (f == kGraphNode) return check_node_tensors(msg, data_error);
    if (f == kGraphInitializer) {
      std::string name;
      // Both calls start from the beginning of the same message: the first finds the name, the
      // second checks the data.
      if (!read_initializer_name(msg, name) || !check_tensor_data(msg, "initializer", data_error)) return false;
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
  // On failure info may be partly filled; the caller reports the error.
  return ok;
}

// Key and value may come in either order, so the entry is stored after the walk. A missing value
// is stored as empty text, and a repeated key keeps its last value.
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

// Reads the whole file into memory and walks its top level, handing the graph to read_graph and
// each metadata entry to read_metadata_entry. On false, error starts with the path, and info
// should not be used, as it may hold part of the model.
bool read_onnx_model_info(const std::string &path, OnnxModelInfo &info, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open the model";
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  // The Readers work on pointers into this string, so it has to outlive the walk.
  const std::string bytes = content.str();
  // read_graph appends to the lists, so leftovers from an earlier model in the same object would
  // mix with this one.
  info = OnnxModelInfo();
  // Needed since a file can be well-formed protobuf and yet hold no graph; an empty file is one
  // such case.
  bool graph_seen = false;
  std::string data_error;
  const bool ok = each_field(Reader(bytes.data(), bytes.data() + bytes.size()),
                             [&](uint32_t f, uint32_t w, Reader &r) {
                               Reader msg;
                               if (w != kBytes || (f != kModelGraph && f != kModelMetadata)) return r.skip(w);
                               if (!r.bytes(msg)) return false;
                               if (f == kModelMetadata) return read_metadata_entry(msg, info);
                               graph_seen = true;
                               return read_graph(msg, info, data_error);
                             });
  // Tested before ok, because bad tensor data also makes the walk return false and the general
  // message below would hide which tensor it was.
  if (!data_error.empty()) {
    error = path + ": " + data_error;
    return false;
  }
  // Bytes of another format may happen to parse as protobuf fields, so a graph with at least one
  // output is required as well.
  if (!ok || !graph_seen || info.outputs.empty()) {
    error = path + ": not an ONNX model (no graph with outputs could be read)";
    return false;
  }
  return true;
}

// Returns the first match or null. The pointer refers into list and is valid only while that
// vector lives and is not changed.
const OnnxTensorInfo *find_tensor(const std::vector<OnnxTensorInfo> &list, const std::string &name) {
  for (const OnnxTensorInfo &t : list)
    if (t.name == name) return &t;
  return nullptr;
}

// {-1, 257} gives "[?, 257]", and an empty shape gives "[]".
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
  // An empty list reads as "none", so a message built from it does not end in a blank.
  return s.empty() ? "none" : s;
}

// Lets shapes be compared when they differ only in dimensions of size 1: {2, 1, 192, 1} and {2,
// 192} both give {2, 192}. Open dimensions are kept, as their size is not known to be 1, and a
// shape of ones alone becomes empty.
std::vector<int64_t> without_unit_dims(const std::vector<int64_t> &shape) {
  std::vector<int64_t> kept;
  for (int64_t d : shape)
    if (d != 1) kept.push_back(d);
  return kept;
}

}  // namespace nnhost
