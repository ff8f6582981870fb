#pragma once
// The direct commands of the game's tool that run as operating-queue items
// (chat lines, an instrument change, a score, a quick collect, the whole
// music queue), each with durable receipts: a command is written into its
// item as "intent" before it is sent, is never sent twice under one key, and
// the item completes only on the effect observed in the game's own state.
//
// Threads: a CommandRun lives on the job's worker thread; receipts are saved
// through the running queue under the Store's lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class AutomationService;
class CliArgument;
class Connector;
class MusicQueue;
class OperationQueue;

inline constexpr std::string_view UNPROVEN_SUFFIX =
    " · 입력 기록 보존, 재개는 관측만 하며 같은 명령을 재전송하지 않습니다.";
inline constexpr std::string_view MSG_OWNER_UNKNOWN =
    "현재 캐릭터/게임 프로세스 확인이 필요합니다. 아이디 확인 후 같은 항목을 재개해 주세요.";
inline constexpr std::string_view MSG_OWNER_CHANGED =
    "큐 명령의 캐릭터/게임 프로세스가 변경되었습니다. 이전 입력을 재전송하거나 완료 처리하지 않습니다.";
inline constexpr std::string_view MSG_UNSUPPORTED_COMMAND = "지원하지 않는 큐 명령";
inline constexpr std::string_view REASON_EFFECT_SEEN = "현재 효과 확인";
inline constexpr std::string_view REASON_MUSIC_QUEUE = "각 곡 시작·종료 확인";
inline constexpr std::string_view MSG_INSTRUMENT_NOT_UNIQUE = "악기 이름이 현재 목록에서 유일하지 않습니다: ";
inline constexpr std::string_view MSG_INSTRUMENT_FIELDS =
    "지원 부족: 장착 악기의 현재 IsEquipped/InstrumentName 관측 필드가 없습니다.";
inline constexpr std::string_view MSG_INSTRUMENT_WHILE_PLAYING = "기존 연주가 진행 중이므로 악기를 교체하지 않습니다.";
inline constexpr std::string_view UNPROVEN_INSTRUMENT = "악기 교체 효과 미확인: ";
inline constexpr std::string_view MSG_SCORE_WHILE_PLAYING = "기존 연주가 끝나지 않아 새 악보 요청을 보내지 않습니다.";
inline constexpr std::string_view MSG_SCORE_OTHER_TITLE = "현재 연주 제목이 큐 악보와 다릅니다. 입력 없이 중단합니다.";
inline constexpr std::string_view UNPROVEN_SCORE_LOOP =
    "반복 악보의 종료 조건 필요: 운용 큐에서 시간 또는 사용자 종료를 선택해 주세요";
inline constexpr std::string_view UNPROVEN_SCORE_START = "연주 시작 효과 미확인: ";
inline constexpr std::string_view MSG_PERFORMANCE_UNREADABLE = "현재 연주 상태를 읽지 못했습니다.";
inline constexpr std::string_view UNPROVEN_PROBE_IDENTITY =
    "확인 문구 전송은 확인했지만 현재 캐릭터 ID는 미확정입니다. 아이디 확인 결과가 필요합니다";
inline constexpr std::string_view UNPROVEN_CHAT = "멘트 전송 미완료: ";
inline constexpr std::string_view CHAT_REASON_UNKNOWN = "응답 불명";
inline constexpr std::string_view CHAT_MEANING = "각 메시지 전송 응답 확인; 활동 완료로 해석하지 않음";
inline constexpr std::string_view MSG_FACILITY_NOT_UNIQUE = "현재 시설을 유일하게 확인하지 못했습니다.";
inline constexpr std::string_view MSG_NOTHING_TO_COLLECT = "현재 받을 완료품이 없습니다.";
inline constexpr std::string_view UNPROVEN_COLLECT = "가공 수령 효과 미확인: 기존 완료 작업이 남아 있습니다";
inline constexpr std::string_view MSG_QUICK_NOT_IDLE = "퀵 채집 전 현재 대기 상태를 확인하지 못했습니다.";
inline constexpr std::string_view UNPROVEN_QUICK = "퀵 채집의 시작/종료 효과를 현재 활동에서 확인하지 못했습니다";
inline constexpr std::string_view MSG_QUICK_NOT_SENT = "퀵 사용 요청이 전송되지 않았습니다. 입력 없이 중단합니다.";

// What a queued command needs of the controller that runs it.
class CommandHost {
public:
    virtual ~CommandHost() = default;
    // The queue that owns execution now (its snapshot and receipts).
    virtual OperationQueue& execution_queue() = 0;
    // The character identity status ({identity: {character_id, ...}?, ...}).
    virtual nlohmann::json identity_status() = 0;
    // The controller's game tool.
    virtual Connector& command_tool() = 0;
    virtual MusicQueue& command_music_queue() = 0;
    // Records one chat result of a queued chat line.
    virtual void chat_event(const nlohmann::json& result) = 0;
    // Runs a quick gathering of `name` (node_id empty) or a quick fishing at
    // the spot, through the quick-action service; its launch goes through
    // `dispatch`, the durable dispatcher.
    using QuickDispatch = std::function<nlohmann::json(const std::string& command, const CliArgument& argument)>;
    virtual void quick(AutomationService& service, const nlohmann::json& payload, const QuickDispatch& dispatch) = 0;
};

// The character id an identity status names; empty when none is known.
std::string status_character_id(const nlohmann::json& status);

// The idle-activity test on a `get_activity` record.
bool idle_activity(const nlohmann::json& activity);

class CommandRun {
public:
    // Loads the item's receipts from the running queue and checks its owner.
    CommandRun(CommandHost& host, AutomationService& service, const nlohmann::json& row);
    ~CommandRun();
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;

    // Raises unless the current character and game process own the item;
    // stores them when nothing does yet.
    void owner();
    void save();
    // The receipt under `key`, sending `send` first only when none exists.
    nlohmann::json once(const std::string& key, const std::function<nlohmann::json()>& send,
                        const nlohmann::json& before);
    // Settles `key` with the evidence; the command's result.
    nlohmann::json done(const std::string& key, const nlohmann::json& evidence);
    [[noreturn]] void pending(std::string_view reason);
    void pause();

    nlohmann::json instrument(const std::string& name, const std::string& key);
    nlohmann::json score(const std::string& title, const std::string& key);
    nlohmann::json chat(const nlohmann::json& payload, const std::string& key);
    nlohmann::json quick(const nlohmann::json& payload, const std::string& key);

    const nlohmann::json& receipts() const { return receipts_; }

private:
    nlohmann::json collect(const nlohmann::json& payload, const std::string& key);
    bool receipt_complete(const std::string& key) const;
    nlohmann::json performance();
    bool equipped(const std::string& name);

    CommandHost& host_;
    AutomationService& service_;
    // The item and its receipts, held apart so that this header needs no
    // whole JSON type; the references name them.
    std::unique_ptr<nlohmann::json> own_row_, own_receipts_;
    nlohmann::json& row_;
    std::string id_;
    nlohmann::json& receipts_;
};

// Runs one queued command item; the result record, or a MiniError.
nlohmann::json run_command(CommandHost& host, AutomationService& service, const nlohmann::json& row);

}  // namespace mini_torvek
