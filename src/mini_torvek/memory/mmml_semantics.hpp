#pragma once
// The compiled MMML container ("MLB1") read without running any of its
// layout programs, and its semantic signature: a digest of everything the
// UI readers rely on (declarations, template requirements, schemes, prefabs
// and the instruction stream of every layout function) that does not move
// when the serialized name ids are renumbered or operands are re-encoded
// with other byte widths. The asset verification compares it with the
// signature its compatibility contract stores, so it is reproduced bit for
// bit. Only the given bytes are read.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr std::string_view MSG_MMML_STRUCTURE = "MMML 원본 구조를 해석할 수 없습니다: ";

struct SemanticProjection {
    std::string tables_sha256;
    std::map<std::string, std::string> functions;  // function name to its digest
    std::string signature;
    std::size_t function_count = 0;
};

// `opcodes` maps decimal opcode text to the instruction's name. Throws
// MemoryValueError (MSG_MMML_STRUCTURE + a short label for structural
// failures, else the failure's own text).
SemanticProjection semantic_projection(std::string_view container, const nlohmann::json& opcodes);

// The SHA-256 (lower-case hex) of `value` written as ASCII-only JSON with
// sorted keys and no whitespace.
std::string canonical_digest(const nlohmann::json& value);

}  // namespace mini_torvek
