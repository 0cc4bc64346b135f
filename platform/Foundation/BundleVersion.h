// The app's name and version as its bundle states them, fixed when the
// program is built: the version is the build's project version, its one
// source. Constants, safe anywhere.
#pragma once

#ifndef RAVELWICK_VERSION
#error "RAVELWICK_VERSION is set by the build (the project's VERSION)"
#endif

inline constexpr char kBundleName[] = "RavelwickWake";
inline constexpr char kBundleVersion[] = RAVELWICK_VERSION;
