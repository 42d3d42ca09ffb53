/*
 * Loads a captured file whole for the reader tests.
 */
#pragma once
// Captured console output under tests/probes/fixtures, as raw bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/build_config.hpp"

namespace tovra::testing {

inline std::string fixture_bytes(const std::string& name) {
    const auto path = std::filesystem::path(build::kSourceDir) / "tests/probes/fixtures" / name;
    // Binary mode keeps carriage returns and multi-byte text exactly as captured.
    std::ifstream in(path, std::ios::binary);
    // This check does not stop the test, which goes on with an empty string.
    EXPECT_TRUE(in) << "missing fixture " << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tovra::testing
