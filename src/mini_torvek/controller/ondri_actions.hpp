// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The assistant's part of the engine controller: the assistant queue, the
// proposal inbox of the data root, the detail editor's open item and the
// local proposal model's run. A proposal never runs by itself: the user moves
// one feature into the queue, opens and saves its settings, then runs the
// queue, each an explicit request.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "mini_torvek/assistant/ondri_ai.hpp"
#include "mini_torvek/assistant/ondri_proposals.hpp"
#include "mini_torvek/controller/action_rows.hpp"
#include "mini_torvek/controller/map_integration.hpp"
#include "mini_torvek/controller/ondri_queue.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_ONDRI_EDIT_ONLY =
    "Ondri씨 큐 설정 중에는 입력하지 않습니다. 설정 저장 후 큐 실행을 선택해 주세요.";
inline constexpr std::string_view MSG_ONDRI_OTHER_QUEUE = "다른 큐가 실행 중입니다. 두 큐는 동시에 입력하지 않습니다.";
inline constexpr std::string_view MSG_ONDRI_CLOSE_EDITOR = "Ondri씨 큐 상세 설정을 저장하거나 닫아 주세요.";
inline constexpr std::string_view MSG_ONDRI_PICK_FEATURE = "검토함의 기능 하나를 선택해 주세요.";
inline constexpr std::string_view MSG_ONDRI_NO_ITEM = "Ondri씨 큐 항목이 없습니다.";
inline constexpr std::string_view MSG_ONDRI_STARTED_ITEM =
    "시작한 항목은 기존 입력 기록으로 재개합니다. 설정을 바꿀 수 없습니다.";
inline constexpr std::string_view MSG_ONDRI_NOT_EDITED = "현재 상세 설정 항목이 아닙니다.";
inline constexpr std::string_view MSG_ONDRI_REGISTRATION_ONLY = "미구현 기능은 등록만 가능합니다.";
inline constexpr std::string_view MSG_ONDRI_SAVE_ACTION = "지원하는 상세 실행 설정이 아닙니다.";
inline constexpr std::string_view MSG_ONDRI_MISSION = "기존 실제 캐릭터 퀘스트 목록에서 대상 하나를 선택해 주세요.";
inline constexpr std::string_view MSG_ONDRI_ARBEIT_RANGE = "현재 아르바이트 엔진 범위 밖입니다.";
inline constexpr std::string_view MSG_ONDRI_FEATURE_FORM = "선택한 기능의 상세 설정을 사용해 주세요.";
inline constexpr std::string_view MSG_ONDRI_FEATURE_ACTION = "선택한 기능의 명령 종류와 다릅니다.";
inline constexpr std::string_view MSG_ONDRI_DUNGEON_MODULE = "선택한 던전 종류와 다릅니다.";
inline constexpr std::string_view MSG_ONDRI_NO_MAP = map_integration::MSG_NO_MAP_DATA;
inline constexpr std::string_view MSG_ONDRI_SOURCE_LIST = "기존 상세 화면에서 작업 목록을 먼저 구성해 주세요.";
inline constexpr std::string_view MSG_ONDRI_LIFE_INFINITE =
    "생활 목록 안의 무한 항목은 시간·사용자 종료 조건이 필요합니다.";
inline constexpr std::string_view MSG_ONDRI_UI_SETTINGS = "상세 UI 설정 형식 오류";
inline constexpr std::string_view MSG_ONDRI_SAVED = "Ondri씨 큐 설정만 저장했습니다. 실행하지 않았습니다.";
inline constexpr std::string_view MSG_ONDRI_RUNS_IN_ORDER = "Ondri씨 큐는 저장된 순서로 실행합니다.";
inline constexpr std::string_view MSG_ONDRI_UNCONFIGURED = "실행할 Ondri씨 큐 항목의 상세 설정을 먼저 저장해 주세요.";
inline constexpr std::string_view MSG_ONDRI_NOT_DISPATCHABLE =
    "미구현 또는 상세 설정 미확인 항목입니다. 실행하지 않습니다.";
inline constexpr std::string_view MSG_ONDRI_NOT_RUNNING = "Ondri씨 큐가 실행 중이 아닙니다.";
inline constexpr std::string_view MSG_ONDRI_REQUEST_LENGTH = "요청을 1~4000자로 입력해 주세요.";
inline constexpr std::string_view MSG_ONDRI_AI_BUSY = "내장 AI가 제안을 생성 중입니다.";

inline constexpr std::string_view DETAIL_ONDRI_CONFIGURE = "상세 설정 확인 필요";
inline constexpr std::string_view DETAIL_ONDRI_REGISTRATION = "미구현 · 등록만 가능 · 실행하지 않습니다.";
inline constexpr std::string_view DETAIL_ONDRI_SAVED = "설정 저장됨 · 큐 실행 버튼 대기";

inline constexpr std::string_view AI_STATE_IDLE = "내장 Qwen 로컬 추론 · 제안 전용";
// The idle line while no local model is installed: only outside proposals come.
inline constexpr std::string_view AI_STATE_NOT_INSTALLED = "로컬 AI 모델 미설치 · 외부 AI 도구의 MCP 제안만 받습니다";
inline constexpr std::string_view AI_STATE_RUNNING = "기존 Qwen 모델로 기능 제안 생성 중 · 게임 입력 없음";
inline constexpr std::string_view AI_STATE_NO_FEATURE = "내장 AI가 일치하는 기능을 찾지 못했습니다.";
inline constexpr std::string_view AI_STATE_FILED = "제안 생성 완료 · 큐로 이동할 기능을 확인해 주세요.";
inline constexpr std::string_view AI_PROPOSAL_REASON = "내장 Qwen 모델의 기능 선택. 세부 설정은 사용자가 확인합니다.";

inline constexpr std::string_view OWNER_ONDRI = "Ondri씨 큐";
inline constexpr std::string_view OWNER_MAP = "지도 이동";
inline constexpr std::string_view OWNER_OTHER = "기존 자동화 큐";
inline constexpr std::string_view MCP_STATUS = "서버 제공 · Codex 등록 상태는 외부 설정에서 확인";

// The actions the detail editor holds back while an item's settings are open.
bool ondri_edit_gated(std::string_view action);

class ControllerGate;
class MapModule;
class MusicQueue;
class OperationActions;
class OperationQueue;
class Store;

// The assistant's page actions on the engine controller it belongs to: the
// review list, the assistant queue, the detail editor's open item and the
// local model's run.
//
// Threads: request threads call every handler; the `ondri-local-ai` thread
// only stores its outcome (and drops the model) at its end. The open item and
// the model's run are under this object's own lock, taken after the
// controller's and never held while calling out, so the model's end and the
// editor gate never wait for a handler that holds the controller.
class OndriActions {
public:
    // What the assistant reads of the engine controller it belongs to.
    struct Links {
        ControllerGate& gate;
        Store& store;
        std::filesystem::path data_root;
        // The operating queue's actions, which start and finish this queue
        // too, and its chat settings and frozen saved queues.
        OperationActions& operations;
        MusicQueue& music_queue;
        // The queue that owns execution, or null.
        std::function<const OperationQueue*()> execution_owner;
        // Whether the quest engine supports a quest id.
        std::function<bool(const nlohmann::json& quest_id)> supported_quest;
        // The map module (null without a bundle), and the map requests'
        // start once this queue's settings close.
        std::function<MapModule*()> map_module;
        std::function<void()> try_start_map_requests;
    };

    explicit OndriActions(Links links);
    ~OndriActions();
    OndriActions(const OndriActions&) = delete;
    OndriActions& operator=(const OndriActions&) = delete;

    // The rows of the assistant's actions.
    static const ActionTableOf<OndriActions>& table();

    OndriQueue& queue() { return queue_; }
    // Whether an item's settings are open in the detail editor.
    bool editing() const;
    // The detail editor's hold on a page action while an item's settings
    // are open (ondri_edit_gated): the page's refusal envelope, else null.
    nlohmann::json editor_refusal(std::string_view action) const;
    // Cancels the local model's run and waits for its end; call it without
    // the controller's lock held.
    void close();
    // The action "ondri_status", which the page state carries too.
    nlohmann::json status(const nlohmann::json& payload);

private:
    nlohmann::json propose(const nlohmann::json& payload);
    nlohmann::json cancel_ai(const nlohmann::json& payload);
    nlohmann::json move(const nlohmann::json& payload);
    nlohmann::json edit(const nlohmann::json& payload);
    nlohmann::json begin_edit(const nlohmann::json& payload);
    nlohmann::json end_edit(const nlohmann::json& payload);
    nlohmann::json save(const nlohmann::json& payload);
    nlohmann::json run(const nlohmann::json& payload);
    nlohmann::json finish(const nlohmann::json& payload);
    // The payload an assistant item runs, as its feature's own screen sends it.
    nlohmann::json configured_payload(const nlohmann::json& item, const nlohmann::json& feature,
                                      const nlohmann::json& request);

    Links links_;
    OndriQueue queue_;
    ProposalInbox inbox_;
    ProposalWatch watch_;
    std::filesystem::path data_root_;
    // Guards the four below.
    mutable std::mutex lock_;
    std::optional<std::string> editing_;
    std::shared_ptr<LocalProposalModel> model_;
    nlohmann::json ai_ = {{"state", "idle"}, {"message", std::string(AI_STATE_IDLE)}};
    // The local model's run; joined before the next run and at close.
    std::jthread ai_thread_;
};

}  // namespace mini_torvek
