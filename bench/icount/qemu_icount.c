/* SPDX-License-Identifier: BSD-3-Clause */
/* qemu-user plugin that counts the guest instructions executed between calls
 * of two marker functions of the guest program (by symbol name, so the guest
 * must keep its symbol table): each call of the begin marker opens a region,
 * each call of the end marker closes it, and the instructions of all regions
 * are summed. Counting is by translation block: every block adds its length
 * when it starts, so the figure is exact unless a block is left midway (only
 * faults do that). The guest is expected to run its measured code on one
 * thread (one counter, no atomics).
 *
 *   qemu-arm -plugin libqemu_icount.so,out=FILE[,begin=SYM][,end=SYM] PROGRAM
 *
 * FILE receives "regions <n>", "region_insns <sum>", "total_insns <all>" and
 * "region_main_insns <sum>": the part of the regions' instructions that ran in
 * the program's own code, not in a shared library (the C library picks its
 * string and maths variants from the CPU features the emulator reports, so
 * only this part is comparable between emulators). */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "qemu_plugin_api.h"

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

static const char kDefaultBegin[] = "nn_icount_begin";
static const char kDefaultEnd[] = "nn_icount_end";

static char begin_symbol[128] = "";
static char end_symbol[128] = "";
static char out_path[1024] = "";

static uint64_t executed;      /* every instruction since start (inline add) */
static uint64_t executed_main; /* those of them in the program's own code */
static uint64_t region_start;  /* executed at the last begin marker */
static uint64_t region_start_main;
static uint64_t region_insns;  /* sum over the closed regions */
static uint64_t region_main_insns;
static uint64_t main_start, main_end; /* the program's code, found at the first block */
static int main_known;
static uint64_t regions;
static int inside;

enum marker { MARKER_BEGIN, MARKER_END };
static enum marker begin_tag = MARKER_BEGIN, end_tag = MARKER_END;

static void on_marker(unsigned int vcpu_index, void *userdata) {
  (void)vcpu_index;
  if (*(const enum marker *)userdata == MARKER_BEGIN) {
    region_start = executed;
    region_start_main = executed_main;
    inside = 1;
  } else if (inside) {
    region_insns += executed - region_start;
    region_main_insns += executed_main - region_start_main;
    ++regions;
    inside = 0;
  }
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, n);
  if (n == 0) return;
  /* Known only once the guest runs (not yet when the plugin is installed). */
  if (!main_known) {
    main_start = qemu_plugin_start_code();
    main_end = qemu_plugin_end_code();
    main_known = 1;
  }
  /* A block never spans two objects: its first instruction places it. */
  const uint64_t at = qemu_plugin_tb_vaddr(tb);
  if (at >= main_start && at < main_end)
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed_main, n);
  /* A marker is an entry: the block must start where the function starts. */
  const struct qemu_plugin_insn *first = qemu_plugin_tb_get_insn(tb, 0);
  const char *symbol = qemu_plugin_insn_symbol(first);
  if (symbol == NULL) return;
  if (strcmp(symbol, begin_symbol) == 0)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_marker, QEMU_PLUGIN_CB_NO_REGS, &begin_tag);
  else if (strcmp(symbol, end_symbol) == 0)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_marker, QEMU_PLUGIN_CB_NO_REGS, &end_tag);
}

static void write_counts(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  FILE *out = out_path[0] != '\0' ? fopen(out_path, "w") : stderr;
  if (out == NULL) return;
  fprintf(out,
          "regions %" PRIu64 "\nregion_insns %" PRIu64 "\ntotal_insns %" PRIu64 "\nregion_main_insns %" PRIu64
          "\n",
          regions, region_insns, executed, region_main_insns);
  if (out != stderr) fclose(out);
}

static int copy_option(const char *arg, const char *key, char *into, size_t size) {
  const size_t k = strlen(key);
  if (strncmp(arg, key, k) != 0 || arg[k] != '=') return 0;
  snprintf(into, size, "%s", arg + k + 1);
  return 1;
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv) {
  (void)info;
  snprintf(begin_symbol, sizeof begin_symbol, "%s", kDefaultBegin);
  snprintf(end_symbol, sizeof end_symbol, "%s", kDefaultEnd);
  for (int i = 0; i < argc; ++i) {
    if (!copy_option(argv[i], "begin", begin_symbol, sizeof begin_symbol) &&
        !copy_option(argv[i], "end", end_symbol, sizeof end_symbol) &&
        !copy_option(argv[i], "out", out_path, sizeof out_path)) {
      fprintf(stderr, "qemu_icount: unknown option %s (begin=, end=, out=)\n", argv[i]);
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, write_counts, NULL);
  return 0;
}
