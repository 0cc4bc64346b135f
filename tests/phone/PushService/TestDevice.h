// The device the endpoint's tests push to, and the provider that pushes:
// the values every endpoint test passes in its options and its requests.
#pragma once

inline constexpr char kDeviceToken[] =
    "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";
inline constexpr char kTopic[] = "com.example.ravelwick";
inline constexpr char kKeyId[] = "ABC123DEFG";
inline constexpr char kTeamId[] = "DEF123GHIJ";
