// Set-up, release and the block calls of the noise suppressor.

#include <cstdint>

#include "audio_net_ns.h"
#include "audio_ns_state.h"
#include "nn_err_line.h"

// --- module state ---------------------------------------------------------

nn_lib *s_nn_top = nullptr;
int32_t nn_raw_handle = 0;
float g_audio_data[kWindowSamples] = {};
float outbuffer[kWindowSamples] = {};
int32_t audio_clac = 0;

namespace {

constexpr int32_t kWordWidth = 16;  // word 4 of every descriptor
constexpr int32_t kInputWord5 = 16;
constexpr int32_t kStateWord5 = 2;
constexpr int32_t kWord7 = 1;
constexpr int32_t kLoadMode = 1;  // the constant passed to nn_raw_load

}  // namespace

// The network input [2][257][8] in Q14, then the two 2 x 192 states in Q15 and
// Q5. Dimensions innermost first. Names are zero-filled to 256 bytes.
const nn_tensor_cfg in_cfg[kTensorCount] = {
    {"input", {8, 257, 2, 1}, kWordWidth, kInputWord5, 14, kWord7},
    {"h0", {1, kStateUnits, 1, kStateGroups}, kWordWidth, kStateWord5, 15, kWord7},
    {"c0", {1, kStateUnits, 1, kStateGroups}, kWordWidth, kStateWord5, 5, kWord7},
};

// --- set-up and release ---------------------------------------------------

extern "C" int audio_net_ns_open(nn_lib *lib, nn_word w1, nn_word w2, nn_word w3, nn_word w4,
                                 nn_word w5) {
  if (lib == nullptr) {
    NN_ERR_LINE(508, "nn_lib not inited");
    return -1;
  }
  s_nn_top = lib;
  if (lib->ops->nn_raw_init(lib, w1, kTensorCount, in_cfg, &nn_raw_handle) != 0) {
    NN_ERR_LINE(514, "nn_raw_init failed");
    return -1;
  }
  // A failed load keeps the instance and its handle, so close can release it.
  if (lib->ops->nn_raw_load(lib, nn_raw_handle, w2, w3, w4, w5, kLoadMode) != 0) {
    NN_ERR_LINE(521, "nn_raw_init failed");
    return -1;
  }
  return 0;
}

extern "C" int audio_net_close(void) {
  if (nn_raw_handle == 0) {
    NN_ERR_LINE(762, "not inited");
    return -1;
  }
  s_nn_top->ops->nn_raw_close(s_nn_top, nn_raw_handle);
  // Forget the released handle: later calls report "not inited" instead of
  // handing it to the host again.
  nn_raw_handle = 0;
  return 0;
}
