// SPDX-License-Identifier: MIT
// A fresh, empty folder under the system's temporary folder, removed with
// everything in it when the test is done.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace qordext::testing {

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<unsigned> serial{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "qordext-";
    if (test != nullptr) name += std::string(test->name()) + "-";
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() /
            (name + std::to_string(stamp) + "-" + std::to_string(serial++));
    // create_directory is false when the folder exists: never reuse one.
    created_ = std::filesystem::create_directory(path_);
    EXPECT_TRUE(created_) << path_;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (created_) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool created_ = false;
};

}  // namespace qordext::testing
