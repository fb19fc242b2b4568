// Test helpers for the registry suites: a private database path per test, and byte helpers.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com/Types.h"

// Points TESSALY_REGISTRY at a database inside a fresh temporary directory, removed afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessaly-registry-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    database_ = directory_ / "state" / "tessaly" / "registry.db";
    setenv("TESSALY_REGISTRY", database_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TESSALY_REGISTRY");
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  static std::vector<BYTE> Bytes(std::string_view text) { return {text.begin(), text.end()}; }
  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  }
  static void WriteFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << content;
  }

  std::filesystem::path directory_;
  std::filesystem::path database_;
};
