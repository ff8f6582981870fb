// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Follows one saved mission on the game's HUD tracker and lets the game's
// own quest auto-progress do the work. The port sends only the HUD
// selection (a click on the first tracker row, then Ctrl+Page Down per row),
// SPACE for the compass start, SPACE for the next dialogue line and SPACE
// for the reward confirmation; each consuming press is preceded by the
// durable receipt `quest_pending`, so no press is ever sent twice. It reads
// the tool's ordinary answers (`get_quests`, `get_activity`) and OCR of the
// prepared bundle `quest`; it never reads game memory, accepts a quest,
// buys anything, or chooses a dialogue answer or a reward.
//
// Every press goes through the service's input in its non-waiting form: a
// user who touched the game recently, a game that cannot come to the front
// without waiting, or a failed guard skips the press (nothing is sent).
//
// Threads: the job's worker only; the service serialises the input.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace mini_torvek {

class AutomationService;
class Connector;

inline constexpr std::string_view QUEST_OBSERVED_REWARD = "observed_reward";
inline constexpr std::string_view QUEST_USER_CONFIRMED = "user_confirmed";

inline constexpr std::string_view MSG_QUEST_OTHER_CHARACTER =
    "등록한 캐릭터 ID 재확인 대기 · 다른 캐릭터에는 입력하지 않습니다.";
inline constexpr std::string_view MSG_QUEST_ROW_MISSING =
    "현재 퀘스트/HUD 목록 또는 완료 보상창 확인 대기 · 목록에서 사라진 것만으로 완료하지 않습니다.";
inline constexpr std::string_view MSG_QUEST_REWARD_RETURN = "퀘스트 보상 확인 후 기본 화면 복귀 대기 · 확인 재전송 없음";
inline constexpr std::string_view MSG_QUEST_MANUAL_STEP = " · 직접 수행 필요 · ";
inline constexpr std::string_view MSG_QUEST_SELECTION = "NPC 대화 선택 · 게임에서 직접 선택하면 같은 퀘스트를 이어갑니다.";
inline constexpr std::string_view MSG_QUEST_DIALOGUE = " · 대화 진행/다음 문장 확인";
inline constexpr std::string_view MSG_QUEST_NATIVE_RUNNING = " · 게임 자체 자동 수행 중";
inline constexpr std::string_view MSG_QUEST_RECEIPT_WAIT = " · 이미 보낸 진행 입력의 상태 확인 · 중복 실행하지 않습니다.";
inline constexpr std::string_view MSG_QUEST_STARTED = " · 퀘스트 자동 진행 시작";
inline constexpr std::string_view MSG_QUEST_NEXT_STEP = " · 다음 단계/전체 완료 보상 확인";
inline constexpr std::string_view MSG_QUEST_RECHECK = "퀘스트 현재 단계 재확인 · 이미 보낸 입력 유지 · ";
inline constexpr std::string_view MSG_QUEST_SPECIAL_ROWS =
    "추천·가이드·별도 임무가 섞인 HUD 목록 · 게임 퀘스트 탭에서 일반 퀘스트만 표시해 주세요.";
inline constexpr std::string_view MSG_QUEST_BINDINGS =
    "게임의 저장된 기본 퀘스트 단축키 확인 필요 · 변경된 키를 추측 입력하지 않습니다.";
inline constexpr std::string_view MSG_QUEST_ACTIVITY_BUSY = "현재 게임 활동이 끝나면 선택한 퀘스트로 연결합니다.";
inline constexpr std::string_view MSG_QUEST_BASE_HUD = "게임 기본 HUD 확인 대기 · 알려지지 않은 창에는 입력하지 않습니다.";
inline constexpr std::string_view MSG_QUEST_FIRST_ROW =
    "HUD 첫 퀘스트/목록 위치 확인 대기 · 퀘스트 목록을 맨 위로 표시해 주세요.";
inline constexpr std::string_view MSG_QUEST_CLICK_UNSENT = "사용자 입력 대기 · 미전송 선택부터 다시 관찰합니다.";
inline constexpr std::string_view MSG_QUEST_SELECT_UNSENT = "선택 중 사용자 입력 변경 · 현재 선택을 다시 관찰합니다.";
inline constexpr std::string_view MSG_QUEST_LIST_CHANGED = "선택 중 퀘스트 목록 변경 · 진행 키 없이 새 목록을 관찰합니다.";
inline constexpr std::string_view MSG_QUEST_COMPASS = "선택한 퀘스트의 나침반 시작 상태 확인 대기";
inline constexpr std::string_view MSG_QUEST_START_UNSENT = "사용자 입력 대기 · 나침반 진행 키 미전송";
inline constexpr std::string_view MSG_QUEST_REWARD_CHOICE = "퀘스트 선택 보상 · 게임에서 원하는 보상을 직접 선택해 주세요.";
inline constexpr std::string_view MSG_QUEST_REWARD_KEY =
    "게임 확인 키 설정 확인 필요 · 보상 확인을 직접 누른 뒤 직접 완료 확인을 사용해 주세요.";

class QuestMissionPort {
public:
    // The identity status as the controller answers it.
    using IdentitySource = std::function<nlohmann::json()>;
    // True once when the user confirmed this item's completion by hand.
    using ManualConfirmation = std::function<bool(const std::string& item_id)>;
    // Every tool list read, for the current quests, with the character key.
    using Publish = std::function<void(const nlohmann::json& rows, const std::string& character)>;
    // Whether the game's saved key bindings are the defaults (empty: the
    // bindings of the game's preference folder).
    using BindingsCheck = std::function<bool()>;
    // (status, text) of the item.
    using Progress = std::function<void(std::string_view status, const std::string& text)>;

    // The game tool is the service's connector.
    QuestMissionPort(AutomationService& service, IdentitySource identity, ManualConfirmation manual_confirmation,
                     Publish publish, BindingsCheck bindings = {});

    // Observes about once a second until the mission is proven complete:
    // QUEST_OBSERVED_REWARD or QUEST_USER_CONFIRMED. A stop or a failure
    // that is not an observation's ends it.
    std::string run(const nlohmann::json& item, const Progress& progress);
    // One observation pass (no sleep); the answer once the mission is done.
    std::optional<std::string> pass(const nlohmann::json& item, const Progress& progress);

private:
    struct Pass;

    std::optional<std::string> observe(Pass& p);
    void report(Pass& p, std::string_view status, const std::string& text);
    std::optional<std::string> character_key();
    bool character_current(const nlohmann::json& mission);
    nlohmann::json read_quests(const nlohmann::json& mission);
    nlohmann::json read_activity();
    bool bindings_default();

    // The receipt of this item (null: none).
    nlohmann::json receipt(const std::string& item_id);
    void write_receipt(const nlohmann::json& receipt);
    void remove_receipt();

    bool send(const nlohmann::json& mission, std::string_view kind, const std::string& value,
              std::optional<std::int64_t> generation, std::function<void()> before_send);
    bool send_click(const nlohmann::json& mission, std::int64_t generation);

    std::optional<std::string> start_step(Pass& p);
    bool reward_check(Pass& p);
    void acknowledge_partial(Pass& p);

    AutomationService& service_;
    Connector* connector_;
    IdentitySource identity_;
    ManualConfirmation manual_confirmation_;
    Publish publish_;
    BindingsCheck bindings_;

    std::optional<std::string> item_;
    std::optional<std::int64_t> owned_generation_;
    std::optional<std::pair<std::string, std::string>> last_report_;
    std::optional<nlohmann::json> last_proof_;
};

}  // namespace mini_torvek
