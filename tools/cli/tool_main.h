/* SPDX-License-Identifier: BSD-3-Clause */
// What every tool shares: exit statuses and the argument parsing wrapper.
#ifndef NN_TOOLS_TOOL_MAIN_H
#define NN_TOOLS_TOOL_MAIN_H

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "tavimor_nn_version.h"

namespace nntool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitMismatch = 3;  // a replay found other tensors (or resize requests) than recorded

// The release the tools belong to, the same as the libraries'.
inline const char *version() { return TAVIMOR_NN_VERSION_STRING; }

// What --version prints: "<tool> (tavimor_nn) 1.0.0".
inline std::string version_line(const std::string &tool) {
  return tool + " (tavimor_nn) " + version();
}

// Parses the command line. Returns -1 to go on, else the status to exit
// with: 0 after --help or --version, kExitUsage after a usage error (reported
// on stderr). Every tool gets --version here unless it defines its own.
inline int parse_arguments(CLI::App &app, int argc, char **argv) {
  if (app.get_option_no_throw("--version") == nullptr)
    app.set_version_flag("--version", version_line(app.get_name()));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::fputs(app.help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForVersion &e) {
    std::printf("%s\n", e.what());
    return kExitOk;
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "%s: %s\nRun with --help for usage.\n", app.get_name().c_str(), e.what());
    return kExitUsage;
  }
  return -1;
}

inline int fail(const std::string &tool, const std::string &message) {
  std::fprintf(stderr, "%s: error: %s\n", tool.c_str(), message.c_str());
  return kExitFailure;
}

}  // namespace nntool

#endif  // NN_TOOLS_TOOL_MAIN_H
