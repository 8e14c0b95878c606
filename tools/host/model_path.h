/* SPDX-License-Identifier: BSD-3-Clause */
// Where the ONNX host finds a model named in "onnx:MODEL".
//
// A path (anything with a '/' or ending in ".onnx") is used as given. A bare
// name such as "ns_example" is one of the shipped example networks:
// NAME.onnx in the checkout's models/ when the program runs from this build
// tree, else in the installed models folder beside the program
// (BIN/../share/tavimor-nn/models, /usr/share/tavimor-nn/models for the
// Debian packages), else in the configured install prefix's folder.
#ifndef NN_HOST_MODEL_PATH_H
#define NN_HOST_MODEL_PATH_H

#include <string>
#include <vector>

namespace nnhost {

// The folders searched for a bare name by this program, in order.
std::vector<std::string> model_search_dirs();

// The model file for what follows "onnx:"; empty with error set when a bare
// name is in none of dirs (the error names every place looked at).
std::string find_model(const std::string &model, const std::vector<std::string> &dirs, std::string &error);

// find_model() over model_search_dirs().
std::string find_model(const std::string &model, std::string &error);

}  // namespace nnhost

#endif  // NN_HOST_MODEL_PATH_H
