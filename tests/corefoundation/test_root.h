// A fresh device root per test, and a capture of the system log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/system.h"
#include "tests/support/temp_dir.h"

class DeviceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = rootDir_.emplace("kelvane-cf").path();
    sys::setDeviceRoot(root_);
    sys::setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back(line);
    });
  }
  void TearDown() override {
    sys::setLogSink(nullptr);
    rootDir_.reset();
  }

  std::vector<std::string> takeLog() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return std::exchange(log_, {});
  }

  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  static unsigned mode(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  static std::vector<uint8_t> readBytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static void writeBytes(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  // Every file and folder below the root, relative to it, sorted.
  std::vector<std::string> listTree() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      out.push_back(std::filesystem::relative(e.path(), root_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<support::TempDir> rootDir_;  // a fresh one from each SetUp to TearDown
  std::string root_;

 private:
  std::mutex logMutex_;
  std::vector<std::string> log_;
};
