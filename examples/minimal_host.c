/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * minimal_host.c - the smallest complete host of both tavimor_nn libraries,
 * in C99. Copy it as the starting point of a real integration: replace the
 * two "network" functions below with calls into your inference runtime and
 * keep the rest.
 *
 * What it shows (docs/host-contract.md explains every rule):
 *   1. an nn_lib object: a struct whose first member is the nn_lib header, so
 *      the nn_lib pointer every operation receives leads back to the host;
 *   2. the suppressor: audio_net_ns_open -> block calls -> audio_net_close,
 *      with a stand-in network that keeps its recurrent state and answers
 *      fixed mask logits, on the 16-bit and on the float path;
 *   3. the detector: DB_PPVPD_init -> DB_PPVPD_process per frame ->
 *      DB_PPVPD_uninit, with a stand-in network whose output tensors hold
 *      one known box.
 * It checks what comes back and exits with status 1 on any mismatch, so it
 * doubles as a test of the installed libraries.
 *
 * Build:  cc -std=c99 minimal_host.c $(pkg-config --cflags --libs audio_net_ns ppvpd) -lm
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "DB_PPVPD.h"
#include "audio_net_ns.h"
#include "nn_lib.h"
#include "tavimor_nn_version.h"

/* ------------------------------------------------------------------------ */
/* The host object                                                           */
/* ------------------------------------------------------------------------ */

/* Sizes the suppressor's descriptor table announces (read at nn_raw_init). */
enum {
  kFeatureValues = 2 * 257 * 8, /* "input": [2][257][8], frame index fastest */
  kStateValues = 2 * 192        /* "h0", "c0": 2 groups x 192 units */
};

/* The three output tensors of the detector levels, planar: [48][N] boxes and
 * [4][N] class logits per level, N = cells of the level's grid at 416 x 544. */
enum { kLevels = 3, kNetWidth = 416, kNetHeight = 544 };
static const int kStrides[kLevels] = {8, 16, 32};
#define CELLS(s) ((kNetWidth / (s)) * (kNetHeight / (s)))

typedef struct my_host {
  nn_lib base; /* first member: (nn_lib *) and (my_host *) are the same address */

  /* suppressor instance */
  int32_t raw_handle_count;
  float frac_scale[3];          /* 2^-frac_bits of "input", "h0", "c0" */
  float mask_logits[kFeatureValues];
  float hidden[kStateValues];   /* host-owned answers, valid until the next call */
  float cell[kStateValues];
  nn_raw_outputs raw_out;
  int forwards;

  /* detector instance */
  int32_t det_handle;
  int resizes;
  float boxes[kLevels][48 * CELLS(8)]; /* level l uses 48 * CELLS(stride l) */
  float scores[kLevels][4 * CELLS(8)];
  float *tensors[2 * kLevels]; /* boxes0, scores0, boxes1, scores1, boxes2, scores2 */
} my_host;

static my_host *host_of(nn_lib *lib) { return (my_host *)lib; }

/* The caller's frame: whatever the host wants; the libraries pass it through
 * as one word (here a pointer to this record). */
typedef struct my_frame {
  int32_t width, height;
} my_frame;

/* ------------------------------------------------------------------------ */
/* Suppressor operations: slots 9 to 12                                      */
/* ------------------------------------------------------------------------ */

/* Slot 9. cfg holds count (3) descriptors: "input", "h0", "c0", dimensions
 * innermost first. A real host matches them with its model here. */
static int my_raw_init(nn_lib *lib, nn_word model, int32_t count, const nn_tensor_cfg *cfg,
                       int32_t *handle) {
  my_host *h = host_of(lib);
  (void)model; /* w1 of audio_net_ns_open: which model to create, the host's choice */
  if (count != 3) return -1;
  for (int t = 0; t < count; ++t) {
    const int32_t *d = cfg[t].dims;
    printf("  tensor %-5s dims %d x %d x %d x %d, Q%d\n", cfg[t].name, d[0], d[1], d[2], d[3],
           cfg[t].frac_bits);
    h->frac_scale[t] = ldexpf(1.0f, -cfg[t].frac_bits);
  }
  *handle = ++h->raw_handle_count; /* any nonzero word; 0 means "not set up" */
  return 0;                         /* nonzero = failure */
}

/* Slot 10: load the weights (w2..w5 of audio_net_ns_open, the host's words). */
static int my_raw_load(nn_lib *lib, int32_t handle, nn_word w2, nn_word w3, nn_word w4,
                       nn_word w5, int32_t mode) {
  (void)lib; (void)handle; (void)w2; (void)w3; (void)w4; (void)w5; (void)mode;
  return 0; /* nonzero = failure */
}

/* Slot 11: one network run per block. bufs[0..2] are "input", "h0", "c0"; the
 * buffer size tells the path: 8224 bytes of int16 (Q14 / Q15 / Q5) on the
 * 16-bit path, 16448 bytes of float on the float path. The stand-in network
 * keeps its state unchanged and answers mask logits of 0 (both masks 0.5). */
static const nn_raw_outputs *my_raw_forward(nn_lib *lib, int32_t handle,
                                            const nn_tensor_buf *bufs) {
  my_host *h = host_of(lib);
  const int fixed_path = bufs[0].size == kFeatureValues * sizeof(int16_t);
  (void)handle;
  for (int i = 0; i < kStateValues; ++i) {
    if (fixed_path) { /* dequantise by the descriptor's fractional bits */
      h->hidden[i] = ((const int16_t *)bufs[1].data)[i] * h->frac_scale[1];
      h->cell[i] = ((const int16_t *)bufs[2].data)[i] * h->frac_scale[2];
    } else {
      h->hidden[i] = ((const float *)bufs[1].data)[i];
      h->cell[i] = ((const float *)bufs[2].data)[i];
    }
  }
  memset(h->mask_logits, 0, sizeof h->mask_logits);
  ++h->forwards;

  /* The order of the answers differs per path. */
  if (fixed_path) {
    h->raw_out.out[0] = h->hidden;
    h->raw_out.out[1] = h->cell;
    h->raw_out.out[2] = h->mask_logits;
  } else {
    h->raw_out.out[0] = h->mask_logits;
    h->raw_out.out[1] = h->hidden;
    h->raw_out.out[2] = h->cell;
  }
  return &h->raw_out; /* null = failure: the block is dropped */
}

/* Slot 12 */
static int my_raw_close(nn_lib *lib, int32_t handle) {
  (void)lib; (void)handle;
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Detector operations: slots 2 and 5 to 8                                   */
/* ------------------------------------------------------------------------ */

/* The stand-in detector network: every cell below the score threshold except
 * one cell of level 1 (stride 16), row 12, column 10, class plane 2 (id 3)
 * with logit 3, whose four side distributions peak at 3, 4, 3 and 4 strides.
 * That box spans x 120..216, y 136..264 in network-input pixels. */
enum { kBoxLevel = 1, kBoxRow = 12, kBoxColumn = 10, kBoxPlane = 2 };
static const int kBoxBins[4] = {3, 4, 3, 4}; /* left, top, right, bottom */

static void fill_detector_outputs(my_host *h) {
  for (int l = 0; l < kLevels; ++l) {
    const int n = CELLS(kStrides[l]);
    for (int i = 0; i < 48 * n; ++i) h->boxes[l][i] = 0.0f;
    for (int i = 0; i < 4 * n; ++i) h->scores[l][i] = -10.0f;
    h->tensors[2 * l] = h->boxes[l];
    h->tensors[2 * l + 1] = h->scores[l];
  }
  const int n = CELLS(kStrides[kBoxLevel]);
  const int k = kBoxRow * (kNetWidth / kStrides[kBoxLevel]) + kBoxColumn; /* cell index */
  h->scores[kBoxLevel][kBoxPlane * n + k] = 3.0f;
  for (int side = 0; side < 4; ++side) /* plane = side * 12 + bin */
    h->boxes[kBoxLevel][(side * 12 + kBoxBins[side]) * n + k] = 20.0f;
}

/* Slot 2: w1..w5 of DB_PPVPD_init, the host's words (e.g. a model path). */
static int my_open(nn_lib *lib, nn_word w1, nn_word w2, nn_word w3, nn_word w4, nn_word w5,
                   int32_t mode, int32_t *handle) {
  (void)w1; (void)w2; (void)w3; (void)w4; (void)w5; (void)mode;
  fill_detector_outputs(host_of(lib));
  *handle = host_of(lib)->det_handle = 42;
  return 0; /* negative = failure */
}

/* Slot 5: describe the caller's frame: word 2 = width, word 3 = height. */
static int my_get_image(nn_lib *lib, nn_word image, nn_image_desc *desc) {
  const my_frame *f = (const my_frame *)image;
  (void)lib;
  desc->word[2] = f->width;
  desc->word[3] = f->height;
  return 0;
}

/* Slot 6: called only for frames that are not 416 x 544; prepare the network
 * input at dst (0, 0, 416, 544). A real host resizes the image here. */
static int my_resize_image(nn_lib *lib, int32_t handle, int32_t mode, nn_image_desc src,
                           nn_image_desc dst) {
  (void)handle; (void)mode; (void)src;
  if (dst.word[2] == kNetWidth && dst.word[3] == kNetHeight) ++host_of(lib)->resizes;
  return 0;
}

/* Slot 7: run the network; return the six output tensors. They stay the
 * host's and must stay valid until the next host call. */
static float **my_forward(nn_lib *lib, int32_t handle, nn_word image) {
  (void)handle; (void)image;
  return host_of(lib)->tensors; /* null = failure */
}

/* Slot 8 */
static int my_close(nn_lib *lib, int32_t handle) {
  (void)lib; (void)handle;
  return 0;
}

/* The operation table. Slots 0, 1, 3 and 4 are never called. */
static const nn_lib_ops kMyOps = {
    .nn_open = my_open,
    .nn_get_image = my_get_image,
    .nn_resize_image = my_resize_image,
    .nn_forward = my_forward,
    .nn_close = my_close,
    .nn_raw_init = my_raw_init,
    .nn_raw_load = my_raw_load,
    .nn_raw_forward = my_raw_forward,
    .nn_raw_close = my_raw_close,
};

/* ------------------------------------------------------------------------ */
/* The application                                                           */
/* ------------------------------------------------------------------------ */

static int failures = 0;

static void expect(int ok, const char *what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

enum { kBlocks = 6 };

/* Runs a 440 Hz tone through kBlocks blocks. With strength 0 the output is
 * the input 384 samples late plus one LSB of dither. */
static void run_suppressor(my_host *h, int float_path) {
  static int16_t in[kBlocks * AUDIO_NET_NS_BLOCK], out[kBlocks * AUDIO_NET_NS_BLOCK];
  for (int n = 0; n < kBlocks * AUDIO_NET_NS_BLOCK; ++n)
    in[n] = (int16_t)lrintf(8000.0f * sinf(2.0f * 3.14159265f * 440.0f * (float)n / 16000.0f));

  const int forwards = h->forwards;
  for (int b = 0; b < kBlocks; ++b) {
    const int16_t *x = in + b * AUDIO_NET_NS_BLOCK;
    int16_t *y = out + b * AUDIO_NET_NS_BLOCK;
    const int rc = float_path ? audio_net_ns_prcess_float32(x, y, 0) : audio_net_ns_prcess(x, y, 0);
    expect(rc == 0, "block call returns 0");
  }
  expect(h->forwards == forwards + kBlocks, "one forward per block");

  int worst = 0;
  for (int n = AUDIO_NET_NS_LATENCY; n < kBlocks * AUDIO_NET_NS_BLOCK; ++n) {
    const int d = abs(out[n] - in[n - AUDIO_NET_NS_LATENCY]);
    if (d > worst) worst = d;
  }
  printf("  %s path: %d blocks, output = input 384 samples late within %d LSB\n",
         float_path ? "float " : "16-bit", kBlocks, worst);
  expect(worst <= 8, "strength 0 gives the delayed input plus dither");
}

static int near(uint32_t got, uint32_t want) { return got + 1 >= want && got <= want + 1; }

static void run_detector(my_host *h) {
  /* A frame already at the network size, and one that needs resizing. */
  my_frame frames[2] = {{kNetWidth, kNetHeight}, {1280, 720}};
  /* Boxes are reported in the caller's image, here twice the network size. */
  const int32_t frame_info[4] = {0, 0, 2 * kNetWidth, 2 * kNetHeight};
  _PPVD_RESULT boxes[8];

  for (int f = 0; f < 2; ++f) {
    const int found = DB_PPVPD_process((nn_word)&frames[f], frame_info, 8, boxes);
    printf("  frame %d (%d x %d): %d box(es)", f, frames[f].width, frames[f].height, found);
    if (found > 0)
      printf(": class %d, %u%%, left %u right %u top %u bottom %u", boxes[0].class_id,
             boxes[0].confidence, boxes[0].left, boxes[0].right, boxes[0].top, boxes[0].bottom);
    printf("\n");
    expect(found == 1, "one box per frame");
    expect(boxes[0].class_id == 3 && boxes[0].confidence == 95, "class 3 at 95 %");
    expect(near(boxes[0].left, 240) && near(boxes[0].right, 432) && near(boxes[0].top, 272) &&
               near(boxes[0].bottom, 528),
           "box edges scaled to the caller's image");
  }
  expect(h->resizes == 1, "only the 1280 x 720 frame is resized");
}

int main(void) {
  static my_host host; /* static: the detector tensors are about 1 MB */
  host.base.ops = &kMyOps;
  printf("tavimor_nn %s minimal host\n", TAVIMOR_NN_VERSION_STRING);

  /* Suppressor: open once, run blocks, close. One stream per loaded library. */
  printf("suppressor:\n");
  expect(audio_net_ns_open(&host.base, 1, 0, 0, 0, 0) == 0, "audio_net_ns_open");
  run_suppressor(&host, 0);
  run_suppressor(&host, 1);
  expect(audio_net_close() == 0, "audio_net_close");

  /* Detector: init for a 416 x 544 network, run frames, uninit. */
  printf("detector:\n");
  expect(DB_PPVPD_init(&host.base, 0, 0, 0, 0, 0, kNetWidth, kNetHeight) == 0, "DB_PPVPD_init");
  run_detector(&host);
  expect(DB_PPVPD_uninit() == 0, "DB_PPVPD_uninit");

  if (failures != 0) {
    printf("%d check(s) failed\n", failures);
    return 1;
  }
  printf("ok\n");
  return 0;
}
