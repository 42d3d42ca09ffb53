/*
 * Compile-time text constants that name the application, its version, its maker and its
 * executable; the version is taken from the build configuration and the executable name depends on
 * whether the target is Windows, so neither is decided at run time.
 */
#pragma once
#include <string_view>

#include "base/build_config.hpp"

namespace tovra::identity {
inline constexpr std::string_view kProductName = "TOVRA";
inline constexpr std::string_view kVersion = build::kVersion;
inline constexpr std::string_view kIdentifier = "com.molvek.tovra";
inline constexpr std::string_view kDescription = "TOVRA — 岚桥内网穿透客户端";
inline constexpr std::string_view kAuthor = "MOLVEK";
inline constexpr std::string_view kCompany = "molvek";
// The label sent to the operator's server with port operations.
inline constexpr std::string_view kDeviceLabel = "TOVRA";
#ifdef _WIN32
inline constexpr std::string_view kExecutableName = "tovra.exe";
#else
inline constexpr std::string_view kExecutableName = "tovra";
#endif
}  // namespace tovra::identity
