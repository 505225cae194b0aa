// SPDX-License-Identifier: MIT
// Replacing the text file on Windows: the cases that only Windows' own calls
// can lay out, run under Wine by the Windows suite.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "run_fixture.h"

namespace qordext {
namespace {

namespace fs = std::filesystem;
using namespace testing::run;

const std::string Old = "the text file of an earlier run";

}  // namespace
}  // namespace qordext
