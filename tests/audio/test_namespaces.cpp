// SPDX-License-Identifier: BSD-3-Clause
// How many copies of the suppressor one process can hold at once, each in a
// link-map namespace of its own (the README's two-stream recipe): the number
// the README states, with glibc's default tunables and with
// GLIBC_TUNABLES=glibc.rtld.nns=16 (CTest runs the test both ways). dlclose
// never gives a namespace back, so the test needs a process of its own: this
// executable holds nothing else.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "audio_net_ns.h"
#include "fake_host.h"

namespace {

// Each namespace loads its own C library. On x86_64 the static TLS block that
// its initial-exec TLS needs has room for 11 of them with the default
// tunables; on armhf it has room for more than the namespaces. With 16
// namespaces allowed, the limit is the namespaces: 15 beside the main one.
#if defined(__arm__)
constexpr int kCopiesByDefault = 15;
#else
constexpr int kCopiesByDefault = 11;
#endif
constexpr int kCopiesWithNns16 = 15;
constexpr int kFeatures = 2 * 257 * 8;
constexpr int kState = 384;

using Open = int (*)(nn_lib *, nn_word, nn_word, nn_word, nn_word, nn_word);
using Process = int (*)(const int16_t *, int16_t *, unsigned int);
using Close = int (*)(void);

int documented_copies() {
  const char *tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.rtld.nns=16") != nullptr
             ? kCopiesWithNns16
             : kCopiesByDefault;
}

TEST(Namespaces, DocumentedNumberOfCopiesOpenAtOnceEachWithItsOwnStream) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's runtime does not follow dlmopen namespaces";
#endif
  const int copies = documented_copies();
  std::vector<void *> handles;
  for (int i = 0; i < copies; ++i) {
    void *h = dlmopen(LM_ID_NEWLM, NN_AUDIO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << "copy " << i + 1 << " of " << copies << ": " << dlerror();
    handles.push_back(h);
  }

  // Each copy is set up on a host of its own and runs a block while all the
  // others stay set up: separate module state, one stream each.
  static float mask[kFeatures], hidden[kState], cell[kState];
  const nn_raw_outputs answer = {{hidden, cell, mask}};
  std::vector<std::unique_ptr<fake::FakeHost>> hosts;
  std::set<void *> entry_points;
  int16_t in[AUDIO_NET_NS_BLOCK] = {}, out[AUDIO_NET_NS_BLOCK];
  for (void *h : handles) {
    auto open = reinterpret_cast<Open>(dlsym(h, "audio_net_ns_open"));
    auto process = reinterpret_cast<Process>(dlsym(h, "audio_net_ns_prcess"));
    ASSERT_TRUE(open != nullptr && process != nullptr);
    entry_points.insert(reinterpret_cast<void *>(open));
    hosts.push_back(std::make_unique<fake::FakeHost>());
    hosts.back()->copy_tensors = false;
    hosts.back()->raw_outputs = &answer;
    ASSERT_EQ(open(hosts.back()->lib(), 1, 2, 3, 4, 5), 0);
    ASSERT_EQ(process(in, out, 100), 0);
  }
  EXPECT_EQ(entry_points.size(), static_cast<size_t>(copies));
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(hosts[i]->count(fake::kRawForward), 1) << "copy " << i + 1;
    EXPECT_EQ(reinterpret_cast<Close>(dlsym(handles[i], "audio_net_close"))(), 0);
    EXPECT_EQ(hosts[i]->count(fake::kRawClose), 1) << "copy " << i + 1;
  }
  for (void *h : handles) dlclose(h);
}

}  // namespace
