/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * Host inference interface.
 *
 * The host application owns the inference runtime and hands each library an
 * nn_lib object. Its first word points to a table of operations; every
 * operation takes the nn_lib pointer as its first argument. Buffers an
 * operation returns stay the host's (the libraries read them before their next
 * host call and never free them); buffers the libraries pass in stay theirs and
 * are used by the host during the call only.
 *
 * Slots count from 0 in table order. Slots 0, 1, 3 and 4 exist but are never
 * called. A model handle is a 32-bit word the host writes through a pointer at
 * set-up; 0 means "not set up".
 */
#ifndef NN_LIB_H
#define NN_LIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One machine word: 32 bits on the target, 64 on a development PC. */
typedef uintptr_t nn_word;

typedef struct nn_lib nn_lib;

/* Frame descriptor: word[2] = width, word[3] = height, words 0 and 1 are the
 * host's. The resize target rectangle uses the same layout (0, 0, 416, 544). */
typedef struct nn_image_desc {
  int32_t word[4];
} nn_image_desc;

/* One tensor descriptor of a raw-tensor model, 288 bytes. */
typedef struct nn_tensor_cfg {
  char name[256];    /* NUL-terminated, rest zero-filled */
  int32_t dims[4];   /* innermost first */
  int32_t word4, word5;
  int32_t frac_bits; /* fractional bits of the 16-bit fixed-point values */
  int32_t word7;
} nn_tensor_cfg;

/* One entry of the buffer list of a raw forward call, 20 bytes on the target. */
typedef struct nn_tensor_buf {
  uint32_t reserved0;
  void *data;
  uint32_t size; /* bytes */
  uint32_t reserved3, reserved4;
} nn_tensor_buf;

/* What a raw forward call returns: three host-owned float arrays. */
typedef struct nn_raw_outputs {
  float *out[3];
} nn_raw_outputs;

typedef struct nn_lib_ops {
  void (*slot0)(void);
  void (*slot1)(void);
  /* negative = failure, else *handle is written */
  int (*nn_open)(nn_lib *, nn_word w1, nn_word w2, nn_word w3, nn_word w4, nn_word w5,
                 int32_t mode, int32_t *handle);
  void (*slot3)(void);
  void (*slot4)(void);
  /* fills desc (word 2 width, word 3 height); result ignored */
  int (*nn_get_image)(nn_lib *, nn_word image, nn_image_desc *desc);
  /* prepares the frame as network input of size dst; result ignored */
  int (*nn_resize_image)(nn_lib *, int32_t handle, int32_t mode, nn_image_desc src,
                         nn_image_desc dst);
  /* table of pointers to the float output tensors */
  float **(*nn_forward)(nn_lib *, int32_t handle, nn_word image);
  /* result ignored */
  int (*nn_close)(nn_lib *, int32_t handle);
  /* nonzero = failure, else *handle is written */
  int (*nn_raw_init)(nn_lib *, nn_word w1, int32_t count, const nn_tensor_cfg *cfg,
                     int32_t *handle);
  /* nonzero = failure */
  int (*nn_raw_load)(nn_lib *, int32_t handle, nn_word w2, nn_word w3, nn_word w4,
                     nn_word w5, int32_t mode);
  /* null = failure */
  const nn_raw_outputs *(*nn_raw_forward)(nn_lib *, int32_t handle, const nn_tensor_buf *bufs);
  /* result ignored */
  int (*nn_raw_close)(nn_lib *, int32_t handle);
} nn_lib_ops;

/* The host may put more after the first word. */
struct nn_lib {
  const nn_lib_ops *ops;
};

#ifdef __cplusplus
} /* extern "C" */
#define NN_LIB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define NN_LIB_ALIGNOF(type) alignof(type)
#else
#define NN_LIB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define NN_LIB_ALIGNOF(type) _Alignof(type)
#endif

/* Layouts that hold on every build: field order and the 32-bit integer records. */
NN_LIB_STATIC_ASSERT(sizeof(nn_image_desc) == 16, "nn_image_desc is four 32-bit words");
NN_LIB_STATIC_ASSERT(sizeof(nn_tensor_cfg) == 288, "nn_tensor_cfg is 288 bytes");
NN_LIB_STATIC_ASSERT(offsetof(nn_tensor_cfg, dims) == 256, "dims at byte 256");
NN_LIB_STATIC_ASSERT(offsetof(nn_tensor_cfg, word4) == 272, "word 4 at byte 272");
NN_LIB_STATIC_ASSERT(offsetof(nn_tensor_cfg, word5) == 276, "word 5 at byte 276");
NN_LIB_STATIC_ASSERT(offsetof(nn_tensor_cfg, frac_bits) == 280, "frac_bits at byte 280");
NN_LIB_STATIC_ASSERT(offsetof(nn_tensor_cfg, word7) == 284, "word 7 at byte 284");

/* The byte layouts exchanged with the host on the 32-bit target. */
#if UINTPTR_MAX == 0xFFFFFFFFu
NN_LIB_STATIC_ASSERT(sizeof(nn_tensor_buf) == 20, "nn_tensor_buf is 20 bytes");
NN_LIB_STATIC_ASSERT(offsetof(nn_tensor_buf, data) == 4, "data at byte 4");
NN_LIB_STATIC_ASSERT(offsetof(nn_tensor_buf, size) == 8, "size at byte 8");
NN_LIB_STATIC_ASSERT(sizeof(nn_raw_outputs) == 12, "three pointers");
NN_LIB_STATIC_ASSERT(sizeof(nn_lib_ops) == 13 * 4, "13 slots of one word");
NN_LIB_STATIC_ASSERT(offsetof(nn_lib_ops, nn_open) == 2 * 4, "slot 2");
NN_LIB_STATIC_ASSERT(offsetof(nn_lib_ops, nn_get_image) == 5 * 4, "slot 5");
NN_LIB_STATIC_ASSERT(offsetof(nn_lib_ops, nn_resize_image) == 6 * 4, "slot 6");
NN_LIB_STATIC_ASSERT(offsetof(nn_lib_ops, nn_forward) == 7 * 4, "slot 7");
NN_LIB_STATIC_ASSERT(offsetof(nn_lib_ops, nn_close) == 8 * 4, "slot 8");
NN_LIB_STATIC_ASSERT(offsetof(nn_lib_ops, nn_raw_init) == 9 * 4, "slot 9");
NN_LIB_STATIC_ASSERT(offsetof(nn_lib_ops, nn_raw_load) == 10 * 4, "slot 10");
NN_LIB_STATIC_ASSERT(offsetof(nn_lib_ops, nn_raw_forward) == 11 * 4, "slot 11");
NN_LIB_STATIC_ASSERT(offsetof(nn_lib_ops, nn_raw_close) == 12 * 4, "slot 12");
/* A 16-byte record of 4-byte words: under the ARM procedure call standard the
 * two descriptors of nn_resize_image travel exactly like eight separate words. */
NN_LIB_STATIC_ASSERT(NN_LIB_ALIGNOF(nn_image_desc) == 4, "nn_image_desc is word aligned");
#endif

#undef NN_LIB_STATIC_ASSERT
#undef NN_LIB_ALIGNOF

#endif /* NN_LIB_H */
