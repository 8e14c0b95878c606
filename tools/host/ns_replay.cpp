// SPDX-License-Identifier: BSD-3-Clause
// Replay suppressor host: answers every block from a recording and, where the
// recording also holds what the library handed over, compares the library's
// network input and state with it bit for bit.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "model_path.h"
#include "npy.h"
#include "ns_exchange.h"
#include "recorder.h"
#ifdef NN_HOST_ONNX
#include "onnx_host.h"
#endif

namespace nnhost {
namespace {

// A tensor's name, as it appears in the recording's file names, and the number of values one block
// of it must hold. Both the copy in answer and the comparison in compare_handed take their sizes
// from here.
struct Tensor {
  const char *what;
  size_t values;
};
// The order matches the handed array in compare_handed (raw_input, raw_h, raw_c); the two are
// paired by position alone, so they must be changed together.
constexpr Tensor kHanded[3] = {{"input", kFeatureValues}, {"h0", kStateValues}, {"c0", kStateValues}};
// Paired by position with the into array in answer. The names differ from those in kHanded, so the
// state before a block (h0) and after it (h) are separate tensors of equal size.
constexpr Tensor kAnswers[3] = {{"mask_logits", kFeatureValues}, {"h", kStateValues}, {"c", kStateValues}};

// Where the recorded tensors of a block come from.
class Recording {
 public:
  // ReplayBackend deletes the recording through a pointer to this base, so the destructor has to
  // be virtual.
  virtual ~Recording() = default;
  // Tells whether the recording holds this tensor at all. compare_handed asks before reading, so a
  // tensor that was not recorded is left out of the comparison instead of failing the run.
  virtual bool has(const char *what) const = 0;
  virtual size_t blocks() const = 0;
  // Fails, naming the block, when the recording ends before it.
  virtual bool read(unsigned block, const char *what, NpyArray &out, std::string &error) = 0;
};

// The streams: one file per tensor, block after block.
class StreamRecording final : public Recording {
 public:
  // Fills slots 0..2 from kHanded and 3..5 from kAnswers, so t = 4 opens the stream of
  // kAnswers[1], "h". A missing answer stream is not skipped: it goes to the reader's open, whose
  // failure ends the loading.
  bool open(const std::string &dir, std::string &error) {
    dir_ = dir;
    for (int t = 0; t < 6; ++t) {
      const Tensor &tensor = t < 3 ? kHanded[t] : kAnswers[t - 3];
      const std::string path = ns_stream_file(dir, tensor.what);
      if (t < 3 && !std::filesystem::exists(path)) continue;  // answers alone replay too
      if (!streams_[t].open(path, error)) return false;
      open_[t] = true;
    }
    return true;
  }
  bool has(const char *what) const override { return open_[index(what)]; }
  // The mask stream sets the length of the recording; read still checks the block against the
  // count of the stream it reads.
  size_t blocks() const override { return streams_[index("mask_logits")].count(); }
  bool read(unsigned block, const char *what, NpyArray &out, std::string &error) override {
    const NpyStreamReader &s = streams_[index(what)];
    // Block numbers start at 0, so a stream of 10 blocks answers 0..9 and block 10 ends here with
    // an error.
    if (block >= s.count()) {
      error = "replay: " + dir_ + " holds no answer for block " + std::to_string(block) + " (" + s.path() +
              " holds " + std::to_string(s.count()) + " blocks)";
      return false;
    }
    return s.read(block, out, error);
  }

 private:
  // Maps a name to the slot that open gave it: "c0" is 2, "h" is 4. The numbering must stay the
  // same as in open, as streams_ and open_ share it.
  static int index(const char *what) {
    for (int t = 0; t < 3; ++t) {
      if (std::strcmp(what, kHanded[t].what) == 0) return t;
      if (std::strcmp(what, kAnswers[t].what) == 0) return 3 + t;
    }
    return 0;
  }
  std::string dir_;
  NpyStreamReader streams_[6];
  bool open_[6] = {};
};

// The older layout: one file per block and tensor.
class BlockFileRecording final : public Recording {
 public:
  // Counts the mask files from block 0 up to the first gap: with blocks 0, 1 and 3 present,
  // blocks_ becomes 2. read looks for its own file and does not consult this count.
  explicit BlockFileRecording(std::string dir) : dir_(std::move(dir)) {
    while (std::filesystem::exists(ns_file(dir_, unsigned(blocks_), "mask_logits"))) ++blocks_;
  }
  // Block 0 speaks for the whole run: a tensor present there is expected in each later block too,
  // and read fails where its file is missing.
  bool has(const char *what) const override { return std::filesystem::exists(ns_file(dir_, 0, what)); }
  size_t blocks() const override { return blocks_; }
  bool read(unsigned block, const char *what, NpyArray &out, std::string &error) override {
    const std::string path = ns_file(dir_, block, what);
    if (!std::filesystem::exists(path)) {
      error = "replay: " + dir_ + " holds no answer for block " + std::to_string(block) + " (" + path +
              " is missing)";
      return false;
    }
    return read_npy(path, out, error);
  }

 private:
  std::string dir_;
  // The zero is set before the constructor's body runs, which the counting loop there depends on.
  size_t blocks_ = 0;
};

// "input[1][12][7]" for flat index i of a tensor of the recorded shape.
std::string element_name(const char *what, size_t i, size_t values) {
  // The number of values alone picks the shape, which works as long as the feature and state
  // tensors differ in size.
  const std::vector<size_t> shape = values == size_t(kFeatureValues)
                                        ? std::vector<size_t>(kFeatureShape, kFeatureShape + 3)
                                        : std::vector<size_t>(kStateShape, kStateShape + 2);
  std::string index;
  // Peels off the innermost index first and puts each new one in front. With a shape of {2, 192},
  // i = 200 gives 200 % 192 = 8, then 200 / 192 = 1, so the text ends in [1][8].
  for (size_t d = shape.size(); d-- > 0;) {
    index = "[" + std::to_string(i % shape[d]) + "]" + index;
    i /= shape[d];
  }
  return what + index;
}

// Nine significant digits tell any two different floats apart; the 16-bit values are whole numbers
// and need no decimals.
std::string number_text(double v, bool is_float) {
  char buf[32];
  std::snprintf(buf, sizeof buf, is_float ? "%.9g" : "%.0f", v);
  return buf;
}

// Serves one run: answer copies a block's recorded outputs to the library, then compares what the
// library handed over. Differences are counted, not treated as errors, so the run goes on and the
// totals are read at its end through report, mismatched and first_difference. It owns the
// recording.
class ReplayBackend final : public NsBackend {
 public:
  explicit ReplayBackend(std::unique_ptr<Recording> recording) : recording_(std::move(recording)) {}

  bool answer(const NsRequest &rq, NsAnswer &an, std::string &error) override {
    float *const into[3] = {an.mask_logits, an.h, an.c};
    for (int t = 0; t < 3; ++t) {
      NpyArray a;
      if (!recording_->read(rq.block, kAnswers[t].what, a, error)) return false;
      // Type and size are checked before the copy below, which takes kAnswers[t].values floats
      // from the array whatever its real length.
      if (a.type != NpyType::kFloat32 || a.elements() != kAnswers[t].values) {
        error = std::string("replay: ") + kAnswers[t].what + " of block " + std::to_string(rq.block) +
                ": wrong shape: expected " + shape_text(expected_shape(kAnswers[t].values)) + " (" +
                std::to_string(kAnswers[t].values) + " values), found " + shape_text(a.shape) + " (" +
                std::to_string(a.elements()) + " values" + (a.type == NpyType::kFloat32 ? ")" : ", not float32)");
        return false;
      }
      std::memcpy(into[t], a.f32.data(), kAnswers[t].values * sizeof(float));
    }
    // Counted once all three outputs are copied and before the comparison, so a block whose
    // comparison fails with an error still counts as answered.
    ++answered_;
    return compare_handed(rq, error);
  }

  std::string report() const override {
    std::string line = "replay: " + std::to_string(answered_) + " blocks answered";
    // differing_ rises only for blocks that also raise compared_, so the subtraction cannot wrap.
    // With 10 blocks compared and 2 differing the text says 8 of 10.
    if (compared_ > 0)
      line += "; what the library handed over matched the recording in " + std::to_string(compared_ - differing_) +
              " of " + std::to_string(compared_);
    if (differing_ > 0) line += "; first difference: " + first_ + "; largest difference " + largest_text();
    if (left_over()) line += "; " + left_over_text();
    return line;
  }
  // Meaningful after the last block: until then fewer blocks are answered than recorded, and
  // left_over is true.
  bool mismatched() const override { return differing_ > 0 || left_over(); }
  // Meant to be read when mismatched is true. A differing value takes precedence over a run that
  // was too short.
  std::string first_difference() const override { return differing_ > 0 ? first_ : left_over_text(); }

 private:
  static std::vector<size_t> expected_shape(size_t values) {
    return values == size_t(kFeatureValues) ? std::vector<size_t>(kFeatureShape, kFeatureShape + 3)
                                            : std::vector<size_t>(kStateShape, kStateShape + 2);
  }

  // A shorter run than the recorded one is a difference too.
  bool left_over() const { return answered_ < recording_->blocks(); }
  std::string left_over_text() const {
    return "the recording holds " + std::to_string(recording_->blocks()) + " blocks, the library handed over " +
           std::to_string(answered_);
  }

  std::string largest_text() const {
    return number_text(largest_, largest_float_) + " (" + largest_where_ + ")";
  }

  // Compares input, h0 and c0 with the recording where it holds them.
  bool compare_handed(const NsRequest &rq, std::string &error) {
    const void *handed[3] = {rq.raw_input, rq.raw_h, rq.raw_c};
    bool compared = false, differs = false;
    for (int t = 0; t < 3; ++t) {
      const Tensor &tensor = kHanded[t];
      if (!recording_->has(tensor.what)) continue;
      NpyArray rec;
      if (!recording_->read(rq.block, tensor.what, rec, error)) return false;
      const bool rec_float = rec.type == NpyType::kFloat32;
      // Float and 16-bit values have no common bit pattern to compare, so the recording must come
      // from the same path as this run. An int32 array fits neither path and is refused first.
      if (rec.type == NpyType::kInt32 || rec_float != rq.float_path) {
        error = std::string("replay: ") + tensor.what + " of block " + std::to_string(rq.block) + " was recorded " +
                (rec_float ? "on the float path" : rec.type == NpyType::kInt16 ? "on the 16-bit path" : "as int32") +
                ", replayed on the " + (rq.float_path ? "float" : "16-bit") + " path";
        return false;
      }
      if (rec.elements() != tensor.values) {
        error = std::string("replay: ") + tensor.what + " of block " + std::to_string(rq.block) + ": wrong shape " +
                shape_text(rec.shape) + " (" + std::to_string(rec.elements()) + " values, expected " +
                std::to_string(tensor.values) + ")";
        return false;
      }
      compared = true;
      // The call stands left of the || so that it runs even when an earlier tensor differed;
      // swapped, the later tensors would be missing from the largest difference.
      differs = compare_values(rq.block, tensor, rec, handed[t]) || differs;
    }
    // Both counters count blocks, not tensors: a block where h0 and c0 both differ adds one to
    // each.
    if (compared) ++compared_;
    if (differs) ++differing_;
    return true;
  }

  // Bit for bit; notes the first difference of the run and the largest.
  bool compare_values(unsigned block, const Tensor &tensor, const NpyArray &rec, const void *handed) {
    const bool is_float = rec.type == NpyType::kFloat32;
    const size_t bytes = tensor.values * (is_float ? 4 : 2);
    const void *want = is_float ? static_cast<const void *>(rec.f32.data()) : rec.i16.data();
    // The common case of equal blocks ends here without a look at single values. Comparing bytes
    // also means that identical NaNs match, while 0.0 and -0.0 do not.
    if (std::memcmp(want, handed, bytes) == 0) return false;
    for (size_t i = 0; i < tensor.values; ++i) {
      double r = 0, h = 0;
      if (is_float) {
        float hv;
        std::memcpy(&hv, static_cast<const float *>(handed) + i, sizeof hv);
        // The same bitwise test as for the whole tensor; with == a NaN would differ from itself
        // and -0.0 would pass as 0.0.
        if (std::memcmp(&rec.f32[i], &hv, sizeof hv) == 0) continue;
        r = rec.f32[i];
        h = hv;
      } else {
        const int16_t hv = static_cast<const int16_t *>(handed)[i];
        if (rec.i16[i] == hv) continue;
        r = rec.i16[i];
        h = hv;
      }
      const std::string where =
          element_name(tensor.what, i, tensor.values) + " of block " + std::to_string(block);
      // first_ is empty until the first difference of the run and is not touched afterwards, so it
      // keeps the earliest block, tensor and element.
      if (first_.empty())
        first_ = where + ": recorded " + number_text(r, is_float) + ", handed over " + number_text(h, is_float);
      // Taken in double, where 16-bit extremes do not overflow: 32767 against -32768 gives 65535.
      const double d = std::fabs(r - h);
      // The empty test records a first difference of size 0, as between 0.0 and -0.0. A NaN is
      // taken over explicitly because d > largest_ is false for it; once stored, no ordinary
      // number replaces it.
      if (largest_where_.empty() || d > largest_ || std::isnan(d)) {
        largest_ = d;
        largest_float_ = is_float;
        largest_where_ = where;
      }
    }
    return true;
  }

  std::unique_ptr<Recording> recording_;
  unsigned answered_ = 0, compared_ = 0, differing_ = 0;
  std::string first_, largest_where_;
  double largest_ = 0.0;
  bool largest_float_ = false;
};

}  // namespace

// Block 12 of "h0" becomes dir/ns_000012_h0.npy. The padding keeps the files in block order when
// sorted by name.
std::string ns_file(const std::string &dir, unsigned block, const char *what) {
  char name[64];
  std::snprintf(name, sizeof name, "ns_%06u_%s.npy", block, what);
  return dir + "/" + name;
}

// The presence of the mask stream decides the layout, so a folder holding both layouts is replayed
// from the streams.
std::unique_ptr<NsBackend> make_ns_replay(const std::string &dir, std::string &error) {
  if (std::filesystem::exists(ns_stream_file(dir, "mask_logits"))) {
    auto streams = std::make_unique<StreamRecording>();
    if (!streams->open(dir, error)) return nullptr;
    return std::make_unique<ReplayBackend>(std::move(streams));
  }
  return std::make_unique<ReplayBackend>(std::make_unique<BlockFileRecording>(dir));
}

// Returns null with error set for an unknown spec. A prefix needs something after it: "replay:"
// alone matches no branch and ends as an unknown host.
std::unique_ptr<NsBackend> make_ns_backend(const std::string &spec, std::string &error) {
  const std::string kReplay = "replay:", kOnnx = "onnx:";
  if (spec == "transparent") return make_transparent_backend();
  if (spec == "spectral") return make_spectral_backend();
  if (spec.compare(0, kReplay.size(), kReplay) == 0 && spec.size() > kReplay.size()) {
    const std::string dir = spec.substr(kReplay.size());
    // Checked here because the block file layout would take a missing folder for a recording of 0
    // blocks and complain only at the first answer.
    if (!std::filesystem::is_directory(dir)) {
      error = "replay: " + dir + " is not a folder";
      return nullptr;
    }
    return make_ns_replay(dir, error);
  }
  if (spec.compare(0, kOnnx.size(), kOnnx) == 0 && spec.size() > kOnnx.size()) {
#ifdef NN_HOST_ONNX
    const std::string model = find_model(spec.substr(kOnnx.size()), error);
    if (model.empty()) return nullptr;
    return make_ns_onnx(model, error);
#else
    // The prefix is recognised in this build too, so the user learns that the back end is absent
    // rather than that the spec is unknown.
    error = "this build of the host has no ONNX back end (OpenCV's dnn module was not found)";
    return nullptr;
#endif
  }
  error = "unknown host \"" + spec + "\" (accepted: transparent, spectral, replay:DIR); a model: onnx:MODEL.onnx "
          "or onnx:NAME of an installed one";
  return nullptr;
}

}  // namespace nnhost
