#pragma once
// The game client build the program supports, by the SHA-256 digests of its
// two pinned files (the synthetic build's digests). Memory readers and the
// server-message reader both check a running client against these.

namespace mini_torvek {

inline constexpr const char* PINNED_GAME_ASSEMBLY_SHA256 = "e43222373b438915fb214241fe446e14bceb1739b5396c29a983a9e893925662";
inline constexpr const char* PINNED_METADATA_SHA256 = "4591e607a81dd1aa5eee8a8154cc96ff3303a93e107246de9a7ac8fadedfbcc8";

}  // namespace mini_torvek
