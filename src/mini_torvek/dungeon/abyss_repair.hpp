// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The decisions of the Abyss repair trip that need no screen: which warning
// a caption shows, whether a stored trip is left unfinished, and how the
// trip's record moves at the shop, at the confirmation and while a payment
// that may have been sent settles. The record is the one kept in the state
// document (`abyss_repair_checkpoint`, mirrored in the run record); every
// answer here is the set of fields to merge into it and save before the
// input that goes with it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_REPAIR_ZERO_AFTER_PAYMENT =
    "전체 수리 후 남은 장비 수리 비용 0 확인 · 수리 요청 재전송 없음";
inline constexpr std::string_view MSG_REPAIR_NOT_NEEDED = "수리할 장비가 남아 있지 않음 확인 · 비용 소비 없이 어비스 복귀";
inline constexpr std::string_view MSG_REPAIR_CONFIRM_SENT = "전체 장비 수리하기 1회 전송 · 실제 수리 결과 확인 중";
inline constexpr std::string_view MSG_REPAIR_REFUSED_BY_GAME = "게임의 수리 골드 부족 응답 확인";
inline constexpr std::string_view MSG_REPAIR_STOP_SUFFIX = " · 대장간 현재 위치에서 중단 · 어비스 완료 횟수 유지";
inline constexpr std::string_view MSG_REPAIR_WARNING_REMAINS =
    "수리 후에도 전투력 경고가 남아 있습니다 · 현재 경고에서 대기 · 수리/입장 승인 반복 없음";
inline constexpr std::string_view MSG_REPAIR_ABYSS_JOB_ONLY = "수리 경로는 선택한 어비스 작업에만 적용합니다.";
inline constexpr std::string_view MSG_REPAIR_NOTHING_PENDING = "확인된 전투력 경고 또는 이어갈 수리 기록이 없습니다.";
inline constexpr std::string_view MSG_REPAIR_NOT_SENT = "수리 경로 입력 전 사용자 입력/화면 변경";
inline constexpr std::string_view MSG_REPAIR_OWNER_LOST = "수리 경로 입력 중 소유권 변경";
inline constexpr std::string_view MSG_REPAIR_OBSERVE_CHANGED = "수리 관측 중 사용자 입력/화면 변경";
inline constexpr std::string_view MSG_REPAIR_READ_CHANGED = "수리 모델 준비 중 사용자 입력/화면 변경";
inline constexpr std::string_view MSG_REPAIR_READ_PENDING = "수리 화면 데이터 확인 대기: ";
inline constexpr std::string_view MSG_REPAIR_LEFT_ABYSS = "어비스 퇴장 확인 · 완료 횟수 유지 · 대장간 수리 경로 시작";
inline constexpr std::string_view MSG_REPAIR_WINGS = "대장간 이동 날개 T 1회 · NPC 대화 도착 대기";
inline constexpr std::string_view MSG_REPAIR_FORGE_CHOSEN = "대장간 이동 선택 · 이동 날개 1회 및 NPC 도착 확인";
inline constexpr std::string_view MSG_REPAIR_COMPLETE =
    "장비 수리 경로 완료 · 같은 어비스/난이도/파티 설정과 완료 횟수로 복귀";

// Gold ran short at the forge: the job pauses and the queue stops here.
class RepairGoldShortage : public Cancelled {
public:
    using Cancelled::Cancelled;
};

// The warning dialogs a worn-out party meets at the Abyss entry: the
// combat-power warning and the party's equipment warning, each with its
// own Cancel.
enum class RepairWarning { combat, party };
// The warning an OCR caption of the dialog shows, or nothing; nothing
// unless the caption also shows the dialog's Cancel. `labels` is the repair
// rules' label table (the shipped one when null).
std::optional<RepairWarning> warning_kind(std::string_view text, const nlohmann::json* labels = nullptr);

// A fresh trip record: phase "exit", nothing paid, the wing key unclaimed.
nlohmann::json new_repair_trip();
// The stored trip of a state document: the top-level checkpoint, else the
// run's copy; a record of another schema is no trip.
std::optional<nlohmann::json> stored_repair_trip(const nlohmann::json& state);
// A stored trip whose phase is not "complete".
bool repair_trip_unfinished(const nlohmann::json& state);

// What one pass of the trip does with the repair state it read.
struct RepairDecision {
    enum class Kind { None, Save, Press, Shortage };
    Kind kind = Kind::None;
    // Fields to merge into the record and save (before the press for Press).
    nlohmann::json changes = nlohmann::json::object();
    // The line to show after the save or press, when there is one; it is
    // shown as it is.
    std::string status;
    // For Shortage: the message the job stops with.
    std::string message;
};

// Settling a payment that may have been sent: only a notice that differs
// from the one accounted for, or a shop whose total cost is 0, moves it.
// No input is ever part of this answer.
RepairDecision settle_payment(const nlohmann::json& trip, const nlohmann::json& state);
// The repair list's confirmation: the one payment press, or the shortage.
RepairDecision at_confirmation(const nlohmann::json& trip, const nlohmann::json& state);
// The repair shop: the repair-all press, nothing to repair, or the shortage.
RepairDecision at_shop(const nlohmann::json& trip, const nlohmann::json& state);

// The shortage stop's fields and message: the game's own refusal, or gold
// below the cost (numbers with thousands separators).
RepairDecision gold_shortage(const nlohmann::json& trip, const nlohmann::json& state, bool refusal_message);

// `trip` with `changes` merged in.
nlohmann::json merged_trip(nlohmann::json trip, const nlohmann::json& changes);

}  // namespace mini_torvek
