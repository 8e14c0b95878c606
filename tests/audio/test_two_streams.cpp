// SPDX-License-Identifier: BSD-3-Clause
// Two suppressor streams in one process: each stream gets its own copy of the
// library, loaded with dlmopen into a new link-map namespace, so each copy has
// its own module state and its own C library (and with it its own rand()
// sequence for the dither). Run side by side, block for block, each stream
// gives exactly what it gives when it runs alone.
#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_net_ns.h"
#include "fake_host.h"

namespace {

constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr int kBlocks = 6;
constexpr int kFeatures = 2 * 257 * 8;
constexpr int kState = 384;

using Open = int (*)(nn_lib *, nn_word, nn_word, nn_word, nn_word, nn_word);
using Process = int (*)(const int16_t *, int16_t *, unsigned int);
using Close = int (*)(void);

// One copy of the library in a namespace of its own.
class Copy {
 public:
  Copy() {
    handle_ = dlmopen(LM_ID_NEWLM, NN_AUDIO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    open = reinterpret_cast<Open>(dlsym(handle_, "audio_net_ns_open"));
    process = reinterpret_cast<Process>(dlsym(handle_, "audio_net_ns_prcess"));
    close = reinterpret_cast<Close>(dlsym(handle_, "audio_net_close"));
  }
  ~Copy() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Copy(const Copy &) = delete;
  Copy &operator=(const Copy &) = delete;

  bool loaded() const { return handle_ && open && process && close; }
  Open open = nullptr;
  Process process = nullptr;
  Close close = nullptr;

 private:
  void *handle_ = nullptr;
};

// A host whose answer depends on what it is handed, so that each stream's
// output depends on its own history and recurrent state.
struct Network {
  fake::FakeHost host;
  std::vector<float> mask = std::vector<float>(kFeatures);
  std::vector<float> hidden = std::vector<float>(kState), cell = std::vector<float>(kState);
  nn_raw_outputs answer{};

  Network() {
    host.copy_tensors = false;
    host.raw_forward = [this](int32_t, const nn_tensor_buf *bufs) -> const nn_raw_outputs * {
      const int16_t *features = static_cast<const int16_t *>(bufs[0].data);
      const int16_t *h = static_cast<const int16_t *>(bufs[1].data);
      for (int x = 0; x < kFeatures; ++x) mask[x] = 2.0f + features[x] / 16384.0f;
      for (int i = 0; i < kState; ++i) {
        hidden[i] = 0.5f * h[i] / 32768.0f + features[i] / 65536.0f;
        cell[i] = hidden[i] * 7.0f;
      }
      answer = {{hidden.data(), cell.data(), mask.data()}};
      return &answer;
    };
  }
};

std::array<int16_t, kBlock> signal(int stream, int block) {
  std::array<int16_t, kBlock> b;
  for (int i = 0; i < kBlock; ++i) {
    const double t = block * kBlock + i;
    b[i] = static_cast<int16_t>(std::lround(6000.0 * std::sin((0.031 + 0.017 * stream) * t) +
                                            (stream ? 2500.0 * std::sin(0.29 * t) : 0.0)));
  }
  return b;
}

using Output = std::vector<std::array<int16_t, kBlock>>;

TEST(TwoStreams, EachCopyGivesWhatItGivesAlone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's runtime does not follow dlmopen namespaces";
#endif
  Output alone[2], together[2];
  for (int s = 0; s < 2; ++s) {
    Copy copy;
    ASSERT_TRUE(copy.loaded()) << dlerror();
    Network net;
    ASSERT_EQ(copy.open(net.host.lib(), 1, 2, 3, 4, 5), 0);
    for (int b = 0; b < kBlocks; ++b) {
      const auto in = signal(s, b);
      alone[s].emplace_back();
      ASSERT_EQ(copy.process(in.data(), alone[s].back().data(), 80), 0);
    }
    EXPECT_EQ(copy.close(), 0);
  }
  ASSERT_NE(alone[0], alone[1]);

  Copy copies[2];
  Network nets[2];
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(copies[s].loaded()) << dlerror();
    ASSERT_EQ(copies[s].open(nets[s].host.lib(), 1, 2, 3, 4, 5), 0);
  }
  for (int b = 0; b < kBlocks; ++b)
    for (int s = 0; s < 2; ++s) {
      const auto in = signal(s, b);
      together[s].emplace_back();
      ASSERT_EQ(copies[s].process(in.data(), together[s].back().data(), 80), 0);
    }
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(copies[s].close(), 0);
    EXPECT_EQ(together[s], alone[s]) << "stream " << s;
  }
}

}  // namespace
