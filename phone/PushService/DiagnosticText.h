// How the endpoint names, in a line a developer reads, what a provider sent
// and when: a value from the request quoted, with every byte that is not
// printable ASCII escaped and at most kQuotedBytes of it kept, so that no
// request can write control sequences or unbounded text to a terminal; and
// a time of issue in UTC. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace DiagnosticText {

// The most bytes of a provider's value that a diagnostic line repeats.
inline constexpr std::size_t kQuotedBytes = 80;

// `text` in double quotes, JSON-escaped (non-ASCII as \u escapes, bytes
// that are not UTF-8 as U+FFFD); longer than kQuotedBytes, its first
// kQuotedBytes bytes followed by "… (N bytes)".
std::string quoted(std::string_view text);

// Seconds since the epoch as "2026-12-19T07:45:12Z"; "<N> s since the
// epoch" for a time gmtime cannot render.
std::string utcTime(std::int64_t secondsSinceEpoch);

// A span of seconds as a person reads it: "45 s", "12 min 5 s", "3 h 2 min";
// below zero, "0 s".
std::string span(std::int64_t seconds);

}  // namespace DiagnosticText
