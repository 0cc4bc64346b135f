// What the phone's supervision tests read of a phone's extension processes
// from outside (/proc), and the pushes they send: waits are bounded and
// never asserted on. For test programs only; any thread.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/Foundation/JSONSerialization.h"
#include "tests/support/ProcessStatus.h"

inline constexpr char kChanged[] = "changed by the extension";

inline std::string push(const std::string& misbehave = "") {
  JSONValue payload = {{"aps", {{"alert", {{"body", "Original"}}}, {"mutable-content", 1}}}};
  if (!misbehave.empty()) payload["misbehave"] = misbehave;
  return payload.dump();
}

inline JSONValue parse(const std::string& line) {
  std::optional<JSONValue> parsed = JSONSerialization::JSONObjectWithData(line);
  return parsed ? *parsed : JSONValue();
}

inline std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline std::string readAll(const std::string& path) { return ProcessStatus::readFileText(path); }

// True once `pid` no longer runs (gone, or a zombie).
inline bool endsWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string status = ProcessStatus::readEntry(pid, "status");
    if (status.empty() || status.find("State:\tZ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The process's open descriptors, by number.
inline std::set<int> descriptors(pid_t pid) {
  std::set<int> open;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  return open;
}

// The descriptors `pid` holds once they are `expected`, or what it holds
// after 5 s. A process that is still starting may hold one for a moment (a
// certificate file being read); what it keeps is what counts.
inline std::set<int> settledDescriptors(pid_t pid, const std::set<int>& expected) {
  std::set<int> open = descriptors(pid);
  for (int attempt = 0; attempt < 500 && open != expected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open = descriptors(pid);
  }
  return open;
}
