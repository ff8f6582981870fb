#pragma once
// The assistant's fixed inventory of features and the one validation of a
// task proposal. An AI may only name features of this catalog; whether a
// feature runs, and with which job kind, comes from the catalog alone.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr std::string_view MSG_UNKNOWN_FEATURE = "현재 기능 목록에 없는 기능입니다: ";
inline constexpr std::string_view MSG_PROPOSAL_MEMBERS =
    "제안은 request, features, reason만 허용합니다. 실행 설정은 앱에서 확인합니다.";
inline constexpr std::string_view MSG_REQUEST_LENGTH = "요청은 1~4000자여야 합니다.";
inline constexpr std::string_view MSG_REASON_LENGTH = "제안 이유는 2000자 이하여야 합니다.";
inline constexpr std::string_view MSG_FEATURE_COUNT = "기능 ID 1~12개를 선택해 주세요.";

inline constexpr std::string_view FEATURE_STATUS_EXECUTABLE = "설정 후 실행 연결";
inline constexpr std::string_view FEATURE_STATUS_REGISTRATION = "등록만 · 실행 미지원";

inline constexpr std::size_t MAX_REQUEST_CHARS = 4000;
inline constexpr std::size_t MAX_REASON_CHARS = 2000;
inline constexpr std::size_t MAX_PROPOSAL_FEATURES = 12;

// The product version of the running program (product-info.json), read once.
const std::string& catalog_version();

// Every row, in catalog order; a fresh copy the caller may change.
nlohmann::json feature_catalog();
// A copy of one row; std::invalid_argument(MSG_UNKNOWN_FEATURE + id) when absent.
nlohmann::json feature(std::string_view id);
// Every catalog id, in catalog order.
std::vector<std::string> feature_ids();

struct ValidatedProposal {
    std::string request;  // trimmed
    std::string reason;   // as given
    std::vector<std::string> features;  // duplicates removed, first kept
};

// Refusals are std::invalid_argument with the messages above.
ValidatedProposal validate_proposal(const nlohmann::json& value);

}  // namespace mini_torvek
