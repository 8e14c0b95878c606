// SPDX-License-Identifier: BSD-3-Clause
// ppvpd_encode: turns a JSON list of boxes into the six output tensors a
// detector network would produce for them, as .npy streams (one per tensor,
// a leading frame axis), frame_size.npy and meta.json, which ppvpd_detect
// reads. The box file's form is in box_file.h.

#include <cstdio>
#include <string>

#include "box_file.h"
#include "tool_main.h"

namespace {

// Builds a help text that states the disk cost per frame, parses the command line, then reads the
// box file and writes the tensor folder from it. Both steps share one BoxFile and one error
// string, and the result of encode becomes the exit status.
constexpr const char *kTool = "ppvpd_encode";

int encode(const std::string &in, const std::string &dir, bool force) {
  std::string error;
  nntool::BoxFile boxes;
  // The || stops at the first failure, so a box file that cannot be read never gets as far as the
  // output folder. Whichever step failed, its message is in error.
  if (!nntool::read_box_file(in, kTool, boxes, error) ||
      !nntool::write_tensor_folder(dir, force, kTool, boxes, error))
    return nntool::fail(kTool, error);
  const size_t n = boxes.box_count(), frames = boxes.frames.size();
  // The size printed is the file-level one, even when frames give their own. One box in two frames
  // reads "1 box in 2 frames".
  std::printf("%s: %zu box%s in %zu frame%s of %s written to %s\n", kTool, n, n == 1 ? "" : "es", frames,
              frames == 1 ? "" : "s", nntool::size_text(boxes.size).c_str(), dir.c_str());
  return nntool::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  std::string in, dir;
  bool force = false;
  // Filled before app is built, because the description embeds it. Even a 20-digit count needs
  // only 50 bytes with the terminator. MB is decimal: 2500000 gives "2500000 bytes (2.50 MB)".
  char per_frame[64];
  std::snprintf(per_frame, sizeof per_frame, "%llu bytes (%.2f MB)",
                static_cast<unsigned long long>(nntool::folder_bytes_per_frame()),
                double(nntool::folder_bytes_per_frame()) / 1e6);
  CLI::App app{"Encodes boxes from JSON into the six detector output tensors that ppvpd_detect reads:\n"
               "frame_{boxes,scores}<l>.npy with a leading frame axis, frame_size.npy with each frame's size\n"
               "and meta.json. The frames are written one at a time (memory holds one frame's tensors); the\n"
               "folder grows by " + std::string(per_frame) + " per frame, whether it has boxes or not.\n"
               "Sizes are whole numbers from 1 to 2147483647; a frame may give its own \"width\" and \"height\".\n\n"
               "Exit status: 0 done; 1 failed (bad JSON, a box that cannot be encoded; nothing written);\n"
               "2 usage error.",
               kTool};
  app.add_option("BOXES", in,
                 "JSON: {\"width\", \"height\", \"boxes\": [{\"class_id\", \"left\", \"top\", \"right\", \"bottom\", "
                 "\"confidence\"}]}\nor {... \"frames\": [{\"boxes\": [...]}]}; edges in pixels (fractions "
                 "allowed), confidence in percent (0 to 100, default 90)")
      ->required();
  app.add_option("--out", dir, "folder to write the tensors into (created; must be empty)")->required();
  app.add_flag("--force", force, "write into a folder that is not empty, replacing the tensor files and meta.json");
  // A negative rc means carry on; zero or more is the exit status to end with. The options are
  // bound by reference, so in, dir and force hold the user's values only after this call.
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;
  return encode(in, dir, force);
}
