#pragma once
// The engine's page controller. One object per engine child answers every
// page action: `request` checks the action name and the payload, calls the
// handler registered under the name and answers the page's result envelope
// ({ok, data} or {ok: false, error: {code, message}}). It builds, in a fixed
// order, everything its handlers share: the Store with the saved queues, the
// execution rules, the game tool's connector, the acquisition history and
// the engine's single prepared coordinate pool, and it keeps the status line
// with its ring of recent lines and the four health lights. The quest
// screens, the movement screen, the queue editors, the record screens, the
// stock with the quick and music lists, chat with the identity probe, the
// character identification, and the preferences with the execution rules
// and the settings import are objects of their own that register their rows
// (quest_actions.hpp, map_actions.hpp, queue_editor_actions.hpp,
// records_actions.hpp, stock_actions.hpp, chat_actions.hpp,
// identity_actions.hpp, settings_actions.hpp, settings_import_actions.hpp);
// each sees of this controller only its lock and gates (controller_gate.hpp)
// and the links it is built with. The health lights (health_actions.hpp)
// and the page's start and poll (page_state.hpp) are ones too, and the one
// job (its launch on the worker, its record and outcome, the stop and the
// resets) is an object of its own too (job_slot.hpp), its fields under this
// controller's lock.
//
// Threads: requests arrive on the engine child's request threads, up to 32
// at a time, so handlers run concurrently. `lock_` guards every field marked
// so; it is re-entrant because the gates and the launch take it and are
// called with it held. The status line and its ring keep a lock of their own
// (StatusBoard), which takes no other, so `set_status` and `record` are called
// from anywhere (handlers, job workers, readers) whatever the caller holds.
// Lock order: the controller's lock, then an action object's own, then the
// Store's, then the status line's; nothing takes the controller's lock while
// holding the Store's or an action object's.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/controller/action_rows.hpp"
#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/controller/map_actions.hpp"
#include "mini_torvek/controller/quest_actions.hpp"
#include "mini_torvek/controller/queue_editor_actions.hpp"
#include "mini_torvek/controller/status_board.hpp"
#include "mini_torvek/core/engine_api.hpp"
#include "mini_torvek/core/shared_texts.hpp"

namespace mini_torvek {

class AcquisitionCollector;
class AcquisitionTracker;
struct AcquisitionPage;
class AutomationService;
class CaptureSource;
class RouteWindow;
class BagCleanupLists;
class ChatMessages;
class BagCleanupQueue;
class ClientSourceReader;
class CurrentQuests;
class QuestJournal;
class QuestQueue;
class RecordActions;
class QuestMemoryReader;
class Connector;
class ControllerGate;
struct ElevationSources;
class ExecutionRules;
class FocusedOCR;
class RuleSnapshot;
class GameUiSettingsReader;
class LifeQueue;
class LifeQueueLists;
class MapReaderBroker;
class MapSnapshotSession;
class MapWorkspace;
class MovementCatalog;
class MusicQueue;
class ServiceFactory;
class SettingsActions;
class SettingsImportActions;
class ChatActions;
class JobRows;
class HealthActions;
class JobSlot;
class PageState;
class IdentityActions;
class StockActions;
class Store;
class UiRouteRuntime;
namespace chat_confirmation {
class ChatConfirmation;
}

// ---- request refusals ----
inline constexpr std::string_view MSG_UNSUPPORTED_REQUEST = texts::MSG_UNSUPPORTED_UI_REQUEST;
inline constexpr std::string_view MSG_PAYLOAD_NOT_OBJECT = "요청은 객체여야 합니다.";
inline constexpr std::string_view MSG_PAYLOAD_TOO_DEEP = "요청 구조가 너무 깊습니다.";
inline constexpr std::string_view MSG_PAYLOAD_KEY = "요청 키 형식 오류";
inline constexpr std::string_view MSG_PAYLOAD_LIST = "요청 목록이 너무 큽니다.";
inline constexpr std::string_view MSG_PAYLOAD_VALUE = "JSON 값만 전달할 수 있습니다.";
inline constexpr std::string_view MSG_PAYLOAD_NUMBER = "요청에 JSON으로 쓸 수 없는 숫자가 있습니다.";
inline constexpr std::string_view MSG_PAYLOAD_TOO_LARGE = "요청이 너무 큽니다.";
inline constexpr std::string_view MSG_RESULT_NOT_JSON = "응답을 JSON으로 쓸 수 없습니다.";
inline constexpr std::string_view MSG_CLOSING = texts::MSG_PROGRAM_CLOSING;
inline constexpr std::string_view MSG_TRACKING_NEEDS_COLLECTOR =
    "주입한 커넥터로 상시 추적하려면 collector_factory를 명시해 주세요.";

// ---- engine hooks and preferences ----
inline constexpr std::string_view MSG_RESET_FIRST = "업데이트 초기화를 먼저 요청해 주세요.";
inline constexpr std::string_view MSG_RESET_PENDING = "작업 취소·초기화가 아직 끝나지 않았습니다.";
inline constexpr std::string_view MSG_RESET_FAILED = "작업 초기화 실패";
inline constexpr std::string_view MSG_RULES_NEED_RESET = "작업 초기화 후 규칙을 적용해야 합니다.";
inline constexpr std::string_view MSG_RULES_NOT_APPLIED = texts::MSG_RULES_NOT_APPLIED;
inline constexpr std::string_view MSG_RULES_BACKUP_FAILED = "기존 실행 규칙을 보관하지 못해 규칙 패키지를 적용하지 않습니다: ";
inline constexpr std::string_view LOG_RULES_BACKUP = "업데이트 전 실행 규칙을 보관했습니다: ";
inline constexpr std::string_view MSG_SETTINGS_NOT_OBJECT = "설정은 객체여야 합니다.";
// Followed by the section's key.
inline constexpr std::string_view MSG_SETTINGS_SECTION = "저장된 설정 형식 오류: ";
inline constexpr std::string_view MSG_SETTINGS_TOO_LARGE =
    "설정이 1,000,000자를 넘게 되어 저장하지 않았습니다. 저장된 설정은 그대로입니다.";
inline constexpr std::string_view MSG_REPEAT_FORMAT = "재실행 간격 형식 오류";
inline constexpr std::string_view MSG_REPEAT_SETTING = "재실행 간격 설정 오류";
inline constexpr std::string_view MSG_PREF_INPUT = "입력 대기 설정 형식 오류";
inline constexpr std::string_view MSG_PREF_COORDINATE_INTERVAL = "좌표 클릭 간격은 0.1~60초 숫자로 지정해 주세요.";
inline constexpr std::string_view MSG_PREF_RANDOMIZED = "입력 간격 무작위 사용은 체크 여부로 지정해 주세요.";
inline constexpr std::string_view MSG_PREF_RESUME_DELAY = "사용자 입력 후 재개 대기는 0~3,600초 숫자로 지정해 주세요.";
inline constexpr std::string_view MSG_PREF_TRAVEL = "이동 설정 형식 오류";
inline constexpr std::string_view MSG_PREF_WINGS = "현장 이동 시 날개 사용은 체크 여부로 지정해 주세요.";
inline constexpr std::string_view MSG_PREF_AUTOMATION = "자동화 공통 설정 형식 오류";
inline constexpr std::string_view MSG_PREF_EXPANDED = "자동화 설정 펼침 상태는 체크 값이어야 합니다.";
inline constexpr std::string_view MSG_PREF_POPUP = "팝업 설정 형식 오류";
inline constexpr std::string_view MSG_PREF_STELLA = "스텔라그램 선택은 닫기(0) 또는 1~3번째여야 합니다.";
inline constexpr std::string_view MSG_PREF_HISTORY = "로그 설정 형식 오류";
inline constexpr std::string_view MSG_PREF_INVENTORY = "재고 설정 형식 오류";
inline constexpr std::string_view MSG_PREF_PINS = "상시 재고 키워드는 각 200자, 최대 1,000칸입니다.";
inline constexpr std::string_view MSG_RULES_DOCUMENT = "규칙 JSON 객체를 선택해 주세요.";
inline constexpr std::string_view MSG_RULES_WINDOW_GONE = "준비된 게임 창 정보가 없습니다. 화면비 확인을 다시 눌러 주세요.";
inline constexpr std::string_view MSG_REPEAT_NOT_NUMBER = "재실행 간격은 초 단위 숫자로 입력해 주세요.";
inline constexpr std::string_view MSG_REPEAT_RANGE = "재실행 간격은 0 이상이며 최소 ≤ 최대여야 합니다.";
inline constexpr std::string_view STATUS_RECHECK_ASPECT = "업데이트 후 화면비 확인을 다시 눌러 주세요.";
inline constexpr std::string_view STATUS_UPDATE_FINISHED =
    "업데이트 처리 종료 · 기존 작업 초기화 · 화면비 확인 후 새로 시작해 주세요.";

// ---- status line and health lights ----
inline constexpr std::string_view STATUS_IDLE = "대기 중 · 자동화와 독립적으로 습득 아이템을 추적합니다.";
inline constexpr std::string_view MSG_RECORD_FAILED = "수행 로그 저장 실패: ";
inline constexpr std::string_view COORDINATE_PREPARATION_NOTE = texts::MSG_PREPARE_ROUTE_COORDINATES;
inline constexpr std::string_view HEALTH_UNCHECKED = texts::UNCONFIRMED;
inline constexpr std::string_view STATUS_INVENTORY_FIRST = "실시간 재고 첫 조회 대기";

// ---- jobs ----
inline constexpr std::string_view MSG_UPDATING = "업데이트 중입니다. 작업 초기화 후 새 시작을 기다려 주세요.";
inline constexpr std::string_view MSG_BUSY = "이미 실행 중인 작업이 있습니다. 종료 후 다시 시도해 주세요.";
inline constexpr std::string_view STATUS_JOB_PREPARING = "실행 준비";
inline constexpr std::string_view LOG_JOB_START = "작업 시작";
inline constexpr std::string_view LOG_JOB_STOPPED = "중단: ";
inline constexpr std::string_view LOG_JOB_INCOMPLETE = "미완료 · ";
inline constexpr std::string_view REASON_GOAL_UNCHECKED = "작업 목표 확인 필요";
inline constexpr std::string_view REASON_GOAL_UNMET = "목표 미완료";
inline constexpr std::string_view LOG_QUICK_RETURNED = "CLI 호출 · 결과 미확인";
inline constexpr std::string_view LOG_JOB_RETURNED = "작업 처리 종료";
inline constexpr std::string_view STATUS_STOP_REQUESTED =
    "작업 취소 요청 · 이미 전송된 게임 행동은 되돌리거나 재전송하지 않습니다.";
inline constexpr std::string_view STATUS_UPDATE_STOPPING = "업데이트 · 작업 취소 중 · 종료 후 실행 상태 초기화";
inline constexpr std::string_view MSG_WAITING_FOR_JOB_END = "미니 작업 취소 처리 완료 대기";
inline constexpr std::string_view LOG_TASK_RESET_DONE = "작업 완전 초기화 완료 · 설정과 과거 로그 보존 · 다음 실행은 새 작업";
inline constexpr std::string_view STATUS_TASK_RESET_DONE = "작업 완전 초기화 완료 · 게임 화면을 준비한 뒤 새로 시작해 주세요.";
inline constexpr std::string_view MSG_PROGRESS_RESET_CONFIRM = "수행 횟수 초기화 확인이 필요합니다.";
inline constexpr std::string_view LOG_PROGRESS_RESET = "수행 횟수 리셋 완료";
inline constexpr std::string_view MSG_TASK_RESET_CONFIRM = "작업 완전 초기화 확인이 필요합니다.";
inline constexpr std::string_view LOG_TASK_RESET_REQUESTED = "작업 완전 초기화 요청 · 현재 작업 종료 후 기록 정리";
inline constexpr std::string_view STATUS_TASK_RESET_WAITING = "작업 초기화 정리 중 · 현재 입력 종료를 기다립니다.";
inline constexpr std::string_view STATUS_TASK_RESET_FAILED = "작업 초기화 실패 · 기존 기록 보존: ";
// ---- stock, quick and music lists ----
inline constexpr std::string_view LABEL_PAGE_OFFSET = "페이지 위치";
inline constexpr std::string_view LABEL_PAGE_LIMIT = "페이지 크기";
inline constexpr std::string_view MSG_INVENTORY_LOCATION = "재고 위치 오류";
inline constexpr std::string_view MSG_INVENTORY_SORT = "재고 정렬 오류";
inline constexpr std::string_view STATUS_INVENTORY_WAITING = "실시간 재고 조회 대기";
inline constexpr std::string_view STATUS_INVENTORY_LATE = "재고 갱신 지연 · 마지막 조회 자료이며 현재 수량은 미확인";
inline constexpr std::string_view STATUS_INVENTORY_REFRESHED = "재고 조회 완료 · 정상 연결 시 실시간 자동 갱신";
inline constexpr std::string_view MSG_MUSIC_CLEAR_CONFIRM = "연주 큐 전체 삭제를 확인해 주세요.";

// ---- record screens and exports ----
inline constexpr std::string_view MSG_ACQUISITION_RESET_CONFIRM = "초기화 범위를 확인해 주세요.";
inline constexpr std::string_view MSG_ACQUISITION_RESET_SCOPE = "초기화 종류를 선택해 주세요.";
inline constexpr std::string_view MSG_ACQUISITION_DELETE_CONFIRM = "캐릭터 항목과 수집 기록 삭제를 확인해 주세요.";
inline constexpr std::string_view MSG_ACQUISITION_DELETE_UNCONFIRMED_CONFIRM =
    "모든 미확인 가방과 해당 수집 기록 삭제를 확인해 주세요.";
inline constexpr std::string_view MSG_HISTORY_TASK = "작업 로그 항목을 확인해 주세요.";
inline constexpr std::string_view MSG_HISTORY_RESET_CONFIRM = "로그 초기화 범위를 확인해 주세요.";
inline constexpr std::string_view MSG_ENCYCLOPEDIA_PICK = "도감 품목을 선택해 주세요.";
inline constexpr std::string_view EXPORT_TITLE_PERIOD = "기간 수집";
inline constexpr std::string_view EXPORT_TITLE_TOTAL = "수집 목록";
inline constexpr std::string_view EXPORT_TITLE_LOSSES = "판매/사용 목록";
inline constexpr std::string_view EXPORT_TITLE_LOG = "수집 로그";
inline constexpr std::string_view EXPORT_TITLE_TRACKING = "수집 추적";
inline constexpr std::string_view EXPORT_SERVER_PREFIX = "서버 ";
inline constexpr std::string_view EXPORT_QUANTITY_NOTE =
    "수량은 관측 재고 증감입니다. 감소 원인(판매/사용/제작 등)은 미확인입니다.";
inline constexpr std::string_view EXPORT_PERIOD_START = "시작 ";
inline constexpr std::string_view EXPORT_PERIOD_ELAPSED = "경과 ";
inline constexpr std::string_view EXPORT_SECONDS = "초";
inline constexpr std::string_view EXPORT_LOG_HEADER = "관측시간\t이름\t증감 수량";
inline constexpr std::string_view EXPORT_ROWS_HEADER = "이름\t수량\t마지막 관측시간";
inline constexpr std::string_view EXPORT_ACQUISITION_PREFIX = "아이템-";
inline constexpr std::string_view EXPORT_HISTORY_PREFIX = "수행-로그-";

// ---- chat and character identity ----
inline constexpr std::string_view STATUS_CHAT_SETTINGS_REFUSED =
    "저장된 멘트 설정 확인 필요 · 자동 전송을 켜지 않았습니다.";
inline constexpr std::string_view MSG_CHAT_SKIP_ONLY = "확인창 설정은 사용 여부 하나만 전달해야 합니다.";
inline constexpr std::string_view MSG_CHAT_DUNGEON_CONFIRM = "자동 전송 조건과 대사를 확인해 주세요.";
inline constexpr std::string_view MSG_IDENTITY_FIELDS = "자동 확인 여부와 확인 문구를 함께 저장해 주세요.";
inline constexpr std::string_view LOG_CHAT_SENT = "멘트 전송 완료";
inline constexpr std::string_view LOG_CHAT_UNCONFIRMED = "멘트 전송 확인 필요";
inline constexpr std::string_view LOG_AUTO_CHAT_FAILED = "자동 멘트 전송 확인 필요: ";
inline constexpr std::string_view MSG_IDENTITY_SEND_CANCELLED = "캐릭터 확인 전송 취소";
inline constexpr std::string_view MSG_APPROVAL_OWNER_CHANGED = "채팅 승인 중 퀘스트 입력 소유권 변경";
inline constexpr std::string_view MSG_APPROVAL_TARGET = "채팅 승인 대상과 퀘스트 입력 대상이 다릅니다.";
inline constexpr std::string_view MSG_APPROVAL_UNCONFIRMED = "채팅 승인 입력 결과 미확정 · 자동 재전송하지 않습니다.";
inline constexpr std::string_view IDENTITY_COLLECTOR_WAITING = "수집기 준비 대기";
inline constexpr std::string_view DEFAULT_IDENTITY_MESSAGE = texts::PROBE_CHAT;
// The target and the evidence prefix of an approval key sent through a
// quest item's input adapter, and the prefix of its operation id.
inline constexpr std::string_view APPROVAL_TARGET = "chat.confirm.send";
inline constexpr std::string_view APPROVAL_EVIDENCE = "owned-chat-confirmation:";
inline constexpr std::string_view APPROVAL_OPERATION = "chat-confirm:";

// ---- quest screens ----
inline constexpr std::string_view MSG_QUEST_REFRESH_EMPTY = "현재 퀘스트 조회에는 추가 값이 필요하지 않습니다.";
inline constexpr std::string_view MSG_QUEST_TOKENS = "현재 목록의 선택 항목을 전달해 주세요.";
inline constexpr std::string_view MSG_QUEST_CLEAR_CONFIRM = "퀘스트 큐 전체삭제를 확인해 주세요.";
inline constexpr std::string_view MSG_QUEST_CONFIRM_PAYLOAD = "게임에서 직접 완료한 퀘스트임을 확인해 주세요.";
inline constexpr std::string_view MSG_QUEST_CONFIRM_NOT_RUNNING = "현재 퀘스트 큐 실행 중에만 직접 완료를 확인할 수 있습니다.";
inline constexpr std::string_view MSG_QUEST_CATALOG_ARGUMENTS = "퀘스트 도감 조회 값 오류";
inline constexpr std::string_view MSG_QUEST_DETAIL_ID = "퀘스트 상세 ID가 필요합니다.";

// ---- the quest journal's read and the combined check list ----
inline constexpr std::string_view MSG_JOURNAL_ELEVATED_FORM = "관리자 읽기 선택 형식 오류";
inline constexpr std::string_view MSG_JOURNAL_QUERY = "퀘스트 목록 조회 값 오류";
inline constexpr std::string_view MSG_READ_CANCEL_EMPTY = "읽기 취소에는 추가 값이 필요하지 않습니다.";
inline constexpr std::string_view MSG_INSPECTION_QUERY = "퀘스트 확인 조회 값 오류";
inline constexpr std::string_view MSG_JOURNAL_READ_BLOCKED = "갱신/종료 중입니다.";
inline constexpr std::string_view MSG_JOURNAL_READ_RUNNING = "퀘스트 읽기가 진행 중입니다.";
inline constexpr std::string_view MSG_JOURNAL_READ_NOT_STARTED = "퀘스트 읽기를 시작하지 못했습니다.";
inline constexpr std::string_view MSG_JOURNAL_ONE_CLIENT = "게임 클라이언트 하나에 캐릭터로 접속한 뒤 불러와 주세요.";
inline constexpr std::string_view MSG_JOURNAL_READ_CANCELLED = texts::MSG_QUEST_READ_CANCELLED;
inline constexpr std::string_view STATUS_JOURNAL_READING = "현재 게임의 퀘스트 목록을 읽는 중입니다.";
inline constexpr std::string_view STATUS_JOURNAL_READ_SAVED = "현재 캐릭터의 네 가지 퀘스트 목록을 저장했습니다.";
inline constexpr std::string_view STATUS_JOURNAL_READ_FAILED = "퀘스트 읽기 종료 · 마지막 저장 목록 유지";
inline constexpr std::string_view MSG_HUD_RANGE = "HUD 검색/페이지 범위 오류";
inline constexpr std::string_view MSG_INSPECTION_ADD_FIELDS = "목록의 캐릭터/선택/저장 시각이 필요합니다.";
inline constexpr std::string_view MSG_INSPECTION_PICK = texts::MSG_QUEST_LIST_PICK;
inline constexpr std::string_view MSG_HUD_STALE = "HUD 목록이 갱신되었습니다. 다시 선택해 주세요.";
inline constexpr std::string_view MSG_HUD_MIXED = "HUD와 저장 목록의 선택을 구분해 주세요.";
inline constexpr std::string_view ROUTE_JOURNAL_LABEL = "실제 HUD 표시 후 기존 게임 자동 진행 연결";
// The quest journal's background read.
inline constexpr std::string_view QUEST_READ_THREAD_NAME = "mini-quest-readonly";

// ---- the current map's background read ----
inline constexpr std::string_view MSG_MAP_REFRESH_FORM = "지도 읽기 요청 오류";
inline constexpr std::string_view MSG_MAP_QUERY_FORM = "현재 지도 조회 요청 오류";
inline constexpr std::string_view MSG_MAP_CATALOG_FORM = "지도 도감 조회 요청 오류";
inline constexpr std::string_view MSG_MAP_CLOSE_FORM = "지도 읽기 종료 요청 오류";
inline constexpr std::string_view MSG_MAP_READ_NOT_STARTED = "지도 읽기 시작 실패";
inline constexpr std::string_view MSG_MAP_ONE_CLIENT = "실행 중인 단일 게임 클라이언트가 필요합니다.";
inline constexpr std::string_view MSG_MAP_READ_CANCELLED = "지도 읽기가 취소되었습니다.";
inline constexpr std::string_view STATUS_MAP_READING = "현재 지도 읽기 중 · 게임 입력 없음";
inline constexpr std::string_view STATUS_MAP_READ_FAILED = "지도 읽기 종료 · 이전 표시 보존";
// Followed by the failure's text.
inline constexpr std::string_view LOG_MAP_READ_FAILED = "지도 읽기 실패: ";
inline constexpr std::string_view MAP_READ_THREAD_NAME = "mini-map-readonly";

// ---- life queue and bag-cleanup editors ----
inline constexpr std::string_view MSG_LIST_UPDATING = "업데이트 완료 후 작업목록을 변경해 주세요.";
inline constexpr std::string_view MSG_MOVE_BOTH = "큐 이동 위치와 방향을 동시에 지정할 수 없습니다.";
inline constexpr std::string_view MSG_MOVE_WHOLE_NUMBER = "큐 이동 위치는 정수여야 합니다.";
inline constexpr std::string_view MSG_LIFE_CLEAR_CONFIRM =
    "큐 전체 삭제를 확인해 주세요. 저장한 작업목록은 삭제되지 않습니다.";
inline constexpr std::string_view MSG_RESET_COMPLETED_EMPTY = "완료 목록 리셋에는 추가 설정이 필요하지 않습니다.";
inline constexpr std::string_view MSG_LIFE_LIST_REMOVE_CONFIRM =
    "저장 작업목록 삭제를 확인해 주세요. 현재 실행 큐는 삭제되지 않습니다.";
inline constexpr std::string_view MSG_REMOVE_OPEN_PROCESSING =
    "미확정 가공 기록이 있는 항목은 재확인하거나 작업 완전 초기화 후 삭제해 주세요.";
inline constexpr std::string_view MSG_REMOVE_OPEN_RESULT_WINDOW =
    "가공 완료창 정리가 남은 항목은 재개하거나 작업 완전 초기화 후 삭제해 주세요.";
inline constexpr std::string_view MSG_REMOVE_OPEN_SALE =
    "미확정 판매 기록이 있는 항목은 재확인하거나 작업 완전 초기화 후 삭제해 주세요.";
inline constexpr std::string_view MSG_LIFE_LOAD_MODE = "큐에 교체 또는 추가할지 선택해 주세요.";
inline constexpr std::string_view MSG_LIFE_LOAD_REPLACE_CONFIRM = "현재 큐를 저장목록으로 교체할지 확인해 주세요.";
inline constexpr std::string_view MSG_LIFE_LIST_CHANGED =
    "저장 작업목록이 변경되었습니다. 최신 목록을 확인한 뒤 다시 불러와 주세요.";
inline constexpr std::string_view MSG_CLEANUP_CLEAR_CONFIRM = "가방정리 조건 목록 전체 삭제를 확인해 주세요.";
inline constexpr std::string_view MSG_CLEANUP_LIST_REMOVE_CONFIRM = "가방정리 저장목록 삭제를 확인해 주세요.";
inline constexpr std::string_view MSG_CLEANUP_LOAD_MODE = "조건 목록에 교체 또는 추가할지 선택해 주세요.";
inline constexpr std::string_view MSG_CLEANUP_LOAD_REPLACE_CONFIRM = "현재 가방정리 조건을 교체할지 확인해 주세요.";
inline constexpr std::string_view MSG_CLEANUP_LIST_CHANGED = "저장 작업목록이 변경되었습니다. 최신 목록을 확인해 주세요.";

// ---- settings import ----
inline constexpr std::string_view MSG_IMPORT_AFTER_RESET = "작업 초기화가 끝난 뒤 설정을 가져와 주세요.";
inline constexpr std::string_view MSG_IMPORT_AFTER_JOB = "실행 중인 작업이 끝난 뒤 설정을 가져와 주세요.";
inline constexpr std::string_view MSG_IMPORT_AFTER_CHAT = "멘트 전송이 끝난 뒤 설정을 가져와 주세요.";
inline constexpr std::string_view MSG_IMPORT_CANCEL_FORM = "설정 파일 전송 취소 형식 오류";
inline constexpr std::string_view MSG_IMPORT_REQUEST = "설정 가져오기 요청 형식 오류";
inline constexpr std::string_view MSG_IMPORT_CHUNK_FORM = "설정 파일 분할 형식을 확인해 주세요.";
inline constexpr std::string_view MSG_IMPORT_FIRST_CHUNK = "설정 파일의 처음 부분부터 선택해 주세요.";
inline constexpr std::string_view MSG_IMPORT_ORDER = "설정 파일 전송 순서가 바뀌었습니다. 파일을 다시 선택해 주세요.";
inline constexpr std::string_view MSG_IMPORT_PREVIEW_FORM = "설정 파일 텍스트와 이름만 전달해 주세요.";
inline constexpr std::string_view MSG_IMPORT_CONFIRM = "가져올 설정과 제외 항목을 미리 본 뒤 적용을 확인해 주세요.";
inline constexpr std::string_view MSG_IMPORT_PREVIEW_AGAIN = "설정 파일을 다시 미리 보기 해 주세요.";
inline constexpr std::string_view MSG_IMPORT_CHANGED =
    "미리 보기 이후 현재 설정이 바뀌었습니다. 파일을 다시 미리 보기 해 주세요.";

// ---- start validation ----
inline constexpr std::string_view MSG_START_KIND = "지원하는 실행 종류를 선택해 주세요.";
inline constexpr std::string_view MSG_INT_RANGE = " 정수 범위를 확인해 주세요.";
inline constexpr std::string_view MSG_GATHER_NODE_PICK = "지원하는 채집 품목을 선택해 주세요.";
inline constexpr std::string_view MSG_RECIPE_PICK = "지원하는 가공 품목을 선택해 주세요.";
inline constexpr std::string_view MSG_MAP_READ_RUNNING = "지도 읽기가 진행 중입니다.";
inline constexpr std::string_view MSG_MAP_MOVE_FIELDS = "지도 이동 요청 오류";
inline constexpr std::string_view MSG_MAP_STATIC_FIELDS = "정적 지도 목적지 요청 오류";
inline constexpr std::string_view MSG_MAP_MOVE_METHOD = "지도 이동 방식을 선택해 주세요.";
inline constexpr std::string_view MSG_MAP_CURRENT_FIELDS = "현재 지도 이동 요청 오류";
inline constexpr std::string_view MSG_QUEST_QUEUE_ORDER = "퀘스트 큐는 등록된 목록의 순서로 시작합니다.";
inline constexpr std::string_view MSG_QUEST_QUEUE_EMPTY = "실행할 퀘스트를 큐에 등록해 주세요.";
inline constexpr std::string_view MSG_DUNGEON_KIND = "던전 종류 오류";
inline constexpr std::string_view MSG_DUNGEON_DESTINATION = "던전 선택 오류";
inline constexpr std::string_view MSG_DUNGEON_PICK = "던전을 목록에서 선택해 주세요.";
inline constexpr std::string_view MSG_DUNGEON_DIFFICULTY_PARTY = "던전 난이도/파티 선택 오류";
inline constexpr std::string_view MSG_DUNGEON_SECTION = "던전 구역 선택 오류";
inline constexpr std::string_view MSG_FOOD_LOOT = "음식/루팅 설정 오류";
inline constexpr std::string_view MSG_DOUBLE_LOOT = "이 조건에서는 더블 루팅을 사용하지 않습니다.";
inline constexpr std::string_view MSG_TRAVEL_SNACK = "여행자 간식 자동 제작은 음식 사용 가능한 어비스·뱅가드 전용입니다.";
inline constexpr std::string_view MSG_SNACK_BATCH = "간식 제작 수량은 양의 정수로 입력해 주세요.";
inline constexpr std::string_view MSG_SNACK_EMPTY_STOP = "간식 소진 시 던전 반복 중단 설정 오류";
inline constexpr std::string_view MSG_ABYSS_REENTRY = "어비스 재진입 방식을 선택해 주세요.";
inline constexpr std::string_view MSG_ABYSS_REPAIR_FLAG = "어비스 수리 설정은 체크 값이어야 합니다.";
inline constexpr std::string_view MSG_ABYSS_REPAIR_ONLY = "수리 경로는 어비스 전용입니다.";
inline constexpr std::string_view MSG_NIGHTMARE_EXTRA =
    "나이트메어 드릴은 추가 반복·재화 설정 없이 다음 층으로 진행합니다.";
inline constexpr std::string_view MSG_FISHING_EXTRA = "현장 수동낚시 설정 오류";
inline constexpr std::string_view MSG_LIFE_REPEAT = "목록 반복 여부는 참/거짓이어야 합니다.";
inline constexpr std::string_view MSG_JOB_BODY_MISSING = "이 작업 종류는 아직 이 엔진에서 실행할 수 없습니다.";
// The game's batch field is 32-bit and the settings import caps it here.
inline constexpr std::int64_t MAX_SNACK_BATCH = 999'999;

// ---- health lights ----
inline constexpr std::string_view MSG_DIAGNOSE_KIND = "조회 종류 오류";
inline constexpr std::string_view MSG_CONNECTOR_DOWN = "게임 커넥터가 연결되지 않았습니다.";
inline constexpr std::string_view MSG_CONNECTOR_OK = "커넥터 연결 정상";
inline constexpr std::string_view MSG_CLIENT_FIRST = "게임 클라이언트를 먼저 확인해 주세요.";
inline constexpr std::string_view MSG_NPCAP_OK = "Npcap 수신 준비 정상";
inline constexpr std::string_view MSG_PROCESS_LIST_DENIED = "클라이언트 프로세스 조회 권한을 확인해 주세요.";
inline constexpr std::string_view MSG_PROCESS_LIST_UNREADABLE = "클라이언트 프로세스 목록을 읽지 못했습니다.";
inline constexpr std::string_view MSG_CLIENT_ABSENT = "클라이언트 없음";
inline constexpr std::string_view MSG_CLIENT_SEVERAL = "클라이언트가 여러 개입니다. 하나만 실행해 주세요.";
inline constexpr std::string_view MSG_CLIENT_CHANGED = "조회 중 게임 클라이언트가 바뀌었습니다.";
inline constexpr std::string_view MSG_CLIENT_MINIMIZED = "클라이언트·게임 창 인식 정상 · 최소화됨 (자동화 판독은 보류)";
inline constexpr std::string_view MSG_CLIENT_FOUND = "클라이언트·게임 창 인식 정상";
inline constexpr std::string_view MSG_CLIENT_WINDOW_CHECK = "클라이언트 실행 중 · 게임 창 확인 필요: ";
inline constexpr std::string_view REASON_CLIENT_TOO_SMALL = "client_below_720x480";
inline constexpr std::int64_t MIN_CLIENT_WIDTH = 720;
inline constexpr std::int64_t MIN_CLIENT_HEIGHT = 480;
inline constexpr std::string_view ASPECT_SIZE_UNMEASURED = "창 크기 미확인";
inline constexpr std::string_view ASPECT_UI_UNKNOWN = "게임 UI 설정 미확인";
inline constexpr std::string_view ASPECT_CALCULATION_READY = "원본 UI 규칙 계산 준비됨 · 실게임 동작 미검증";
inline constexpr std::string_view ASPECT_CALCULATION_HELD = "좌표 계산 준비 보류: ";
inline constexpr std::string_view ASPECT_READS_GO_ON = ". 재고·습득 조회는 계속됩니다.";
inline constexpr std::string_view ASPECT_RESTORE_WINDOW = "최소화된 게임 창을 복원해 주세요";
inline constexpr std::string_view ASPECT_CHECK_WINDOW = "게임 창 확인 필요";
inline constexpr std::string_view ASPECT_CONTEXT_UNKNOWN = "계산 문맥 미확인";
inline constexpr std::string_view ASPECT_POOL_HELD = "전체 경로 좌표 준비 보류: ";
inline constexpr std::string_view ASPECT_NOT_PREPARED = "아직 준비하지 않았습니다";
inline constexpr std::string_view ASPECT_PROFILE = "원본 UI 규칙 좌표";

// The worker thread of the one job.
inline constexpr std::string_view WORKER_THREAD_NAME = "mini-web-worker";

// ---- payload limits ----
// A value this many levels below the payload object is refused.
inline constexpr int MAX_PAYLOAD_LEVEL = 15;
inline constexpr std::size_t MAX_PAYLOAD_KEY_CHARACTERS = 160;
inline constexpr std::size_t MAX_PAYLOAD_LIST_ITEMS = 10'000;
// The largest payload text, in characters (", " and ": " separators,
// non-ASCII kept); the saved preferences are held to the same size.
inline constexpr std::size_t MAX_PAYLOAD_CHARACTERS = 1'000'000;
// Recent status lines kept for the page, oldest first.
inline constexpr std::size_t STATUS_RING_SIZE = 250;

// The envelope code of a request that failed with `error`: "invalid_request"
// for the refusals a handler means (MiniError, std::invalid_argument,
// std::domain_error) and for a payload value of the wrong JSON type or a
// missing member; "operation_failed" for everything else.
std::string_view request_error_code(const std::exception& error);
// The envelope message: the failure's own text; for a missing member, its
// name in quotes.
std::string request_error_message(const std::exception& error);

// The input adapter of a running quest item, as the chat approval reaches
// it while the quest item owns the game input.
class QuestInputAdapter {
public:
    virtual ~QuestInputAdapter() = default;
    // Armed by the user's start and not stopped since.
    virtual bool armed() const = 0;
    // The window the adapter is bound to: its handle, process and client
    // rectangle on the desktop {left, top, right, bottom}.
    virtual std::uintptr_t window_handle() const = 0;
    virtual std::uint32_t window_pid() const = 0;
    virtual nlohmann::json client_rect() const = 0;
    // The adapter's window guard; raises its failure reason.
    virtual void guard() = 0;
    // One input command {kind, key, target, evidence, expected_rect} under
    // `operation_id`: the input receipt. A second call under the same id
    // sends nothing and answers the stored receipt.
    virtual nlohmann::json send(const nlohmann::json& command, const std::string& operation_id) = 0;
};

// The running quest item and its adapter (both null: no quest item runs).
struct QuestInputOwner {
    std::shared_ptr<const void> item;
    std::shared_ptr<QuestInputAdapter> adapter;
};

namespace detail {
// Raises the refusal (a MiniError) with this message.
[[noreturn]] void refuse(std::string_view message);
// Whether the payload has no key but these.
bool keys_within(const nlohmann::json& payload, std::initializer_list<std::string_view> allowed);

// The approval request as the key sender through a quest item's adapter
// checks it: the confirmation's window, its request and its checks.
struct ApprovalRequest {
    std::uintptr_t window_handle = 0;
    std::uint32_t window_pid = 0;
    std::string request_id;
    std::function<void()> current;       // raises once the request is over
    std::function<bool()> input_idle;    // the window's input-idle test
    std::function<void()> note_own_input;  // the stamp now is the window's own input
};
using ApprovalSender =
    std::function<bool(const std::string& key, const std::function<bool()>& guard, const std::function<void()>& reserve)>;
// The sender of the approval key through `owner`'s adapter (`lookup` tells
// the owner at send time), or an empty one when no armed adapter owns the
// input. One request sends at most once, under one operation id.
ApprovalSender owned_approval(const std::function<QuestInputOwner()>& lookup, ApprovalRequest request,
                              std::function<void()> execution_guard);
}  // namespace detail

// The value when it is an integer (a boolean is not) within the bounds, else
// a refusal with `name` and MSG_INT_RANGE.
nlohmann::json checked_int(const nlohmann::json& value, std::string_view name, std::int64_t minimum = 0,
                           std::int64_t maximum = 999'999);
// The page's paging: `offset` whole 0-10,000,000 (default 0) and `limit`
// whole 1-1,000 (default 200), else the field's refusal.
struct Paging {
    std::int64_t offset = 0;
    std::int64_t limit = 200;
};
Paging paging_of(const nlohmann::json& payload);
// The interval between repeated runs that the preferences hold
// {minimum, maximum}: the `repeat` section of `settings`, else the stored
// interval, else 1 to 3 seconds; an invalid interval is refused.
nlohmann::json repeat_interval(const nlohmann::json& settings, const nlohmann::json& stored);
// A copy of the only gather node with this id, `skill` set to its group's name.
nlohmann::json gather_node_of(const nlohmann::json& id);
// A copy of the only processing recipe with this id.
nlohmann::json processing_recipe_of(const nlohmann::json& id);

// What a job runs on its service: the body of its kind ("dungeon",
// "nightmare_drill", "fishing", "gather", "processing", "life_queue",
// "bag_cleanup", "map_move", "quest_queue") with the checked arguments.
using JobRunner = std::function<nlohmann::json(AutomationService& service, std::string_view body,
                                               const nlohmann::json& arguments)>;

// What a controller is built from. Every collaborator may be supplied in
// place of the one the controller builds; a supplied one is the caller's to
// close.
struct WebControllerOptions {
    // The data root (empty: the program's); created when missing.
    std::filesystem::path data_path;
    // Run before every job and every game input; throws to refuse.
    std::function<void()> execution_guard;
    // Whether the acquisition collector is to run; with a supplied connector
    // it needs a collector factory of its own.
    bool start_tracking = true;
    std::function<std::shared_ptr<AcquisitionCollector>(std::shared_ptr<AcquisitionTracker>, std::shared_ptr<Connector>)>
        collector_factory;
    std::shared_ptr<Store> store;
    std::shared_ptr<Connector> connector;
    std::shared_ptr<AcquisitionTracker> tracker;
    // The engine's prepared coordinate pool and what the built one reads.
    std::shared_ptr<UiRouteRuntime> coordinate_runtime;
    std::shared_ptr<GameUiSettingsReader> ui_settings_reader;
    std::shared_ptr<ClientSourceReader> client_source_reader;
    // Makes the service of a job of the given kind (empty: the controller's
    // service factory, the class the kind needs).
    std::function<std::shared_ptr<AutomationService>(std::string_view kind)> automation_factory;
    // Runs the job bodies (empty: the bodies this engine carries).
    JobRunner job_runner;
    // The running quest item's input owner (empty: none ever runs).
    std::function<QuestInputOwner()> quest_input;
    // The reader of the chat approval popup (empty: the shipped models).
    std::function<std::shared_ptr<FocusedOCR>()> confirmation_ocr;
    // In place of a health check of the given kind ("connector", "npcap",
    // "aspect", "client"): answers that check's result.
    std::map<std::string, std::function<nlohmann::json()>, std::less<>> health_providers;
    // Makes the packet source of the npcap check for a game process (empty:
    // the system's capture).
    std::function<std::shared_ptr<CaptureSource>(std::uint32_t pid)> capture_sources;
    // Where the elevated readers start from and what the in-process memory
    // readers read (null: the system's).
    std::shared_ptr<const ElevationSources> elevation;
    // Opens a map session on a game process for a map read (empty: the
    // elevated map reader's, in-process while it is not connected).
    std::function<std::unique_ptr<MapSnapshotSession>(std::uint32_t pid, std::stop_token stop)> map_sessions;
    // Starts the job's worker thread running `body` (empty: a plain thread).
    std::function<std::thread(std::function<void()> body)> start_worker;
    // Reads the character the user controls in a game process: the id
    // expected (decimal, or null), the cancel signal and a progress line
    // (empty: the elevated helper in identity mode when `elevated`, else the
    // in-process memory reader, made at first use and kept).
    std::function<nlohmann::json(std::uint32_t pid, bool elevated, const nlohmann::json& expected_id,
                                 std::stop_token stop, const std::function<void(const std::string&)>& progress)>
        character_reader;
    // The wall clock of the status ring and the Store (null: the system's).
    base::Clock* clock = nullptr;
    // The clock of every job's automation service, its waits and timeouts
    // (null: `clock`). Outlives the controller.
    base::Clock* job_clock = nullptr;
};

class WebController : public EngineController {
public:
    using Handler = nlohmann::json (WebController::*)(const nlohmann::json&);
    using ActionTable = ActionTableOf<WebController>;

    // A page controller on its own: it also answers the page's stop, reset,
    // page state and quest edits itself (standalone_table).
    explicit WebController(WebControllerOptions options);
    ~WebController() override;
    WebController(const WebController&) = delete;
    WebController& operator=(const WebController&) = delete;

    // The action table of this class: one row per page action, grouped by
    // family. A later family adds its rows here.
    static const ActionTable& action_table();
    // The rows a page controller on its own answers, which a controller that
    // composes it with the operating queue answers through its own objects.
    static const ActionTable& standalone_table();
    // The sorted names a page controller on its own serves (both tables and
    // the record screens' rows); the engine announces exactly these.
    static const std::vector<std::string>& ACTIONS();
    // The sorted names of the rows `request` serves: this class's table and
    // the rows the objects a derived controller composes registered.
    std::vector<std::string> served_actions() const { return rows_.names(); }

    // Never throws.
    nlohmann::json request(const std::string& action, const nlohmann::json& payload) override;

    nlohmann::json engine_initialize() override;
    nlohmann::json engine_stop_reset() override;
    nlohmann::json engine_reset_status() override;
    nlohmann::json engine_finish_update() override;
    nlohmann::json engine_apply_rules(const nlohmann::json& document) override;
    nlohmann::json close(base::Seconds timeout) override;
    bool closed() const override;

    // ---- shared state, for the handlers and the tests ----
    std::string status() const;
    // Sets the status line and appends it to the ring.
    void set_status(std::string text);
    // One display-log row through the Store; never raises: a failure to
    // store it becomes the status line instead.
    void record(const std::string& message, std::string_view event);
    // The ring, oldest first.
    nlohmann::json status_ring() const;
    nlohmann::json health() const;
    bool busy() const;

    // The stock as the page shows it (stock_actions.hpp).
    nlohmann::json inventory_state(bool include_rows);

    // The read-only client check; with `runtime` it also prepares the pool
    // for this window. Never sends input nor brings the window to the front.
    nlohmann::json client_status(UiRouteRuntime* runtime);

    // ---- jobs (job_launch.cpp) ----
    using ServiceMaker = std::function<std::shared_ptr<AutomationService>()>;
    using Operation = std::function<nlohmann::json(AutomationService&)>;
    // Raises the refusal unless a job or blocking read may start now.
    virtual void idle();
    // Raises the refusal unless a job of `kind` with `payload` owns every
    // open receipt of the state file.
    void pending_guard(std::string_view kind, const nlohmann::json& payload);
    // Starts `operation` on a service of `factory` on the worker thread;
    // answers {started: true, kind}. `quick` only changes the text written
    // when the operation returns.
    virtual nlohmann::json launch(const std::string& kind, const nlohmann::json& payload, const ServiceMaker& factory,
                                  Operation operation, bool quick = false);
    // A fresh service for a job of `kind`, on this controller's tool, Store,
    // status line, repeat interval, coordinate pool and settings reader.
    std::shared_ptr<AutomationService> automation(std::string_view kind);
    // The coordinate gate before a job: the pool prepared for the current
    // client (rebuilt when its source or profile changed), else the refusal.
    void ensure_coordinates();
    // (minimum, maximum) of the saved repeat interval.
    std::pair<base::Seconds, base::Seconds> repeat();
    // Runs `work` as a blocking read, the controller busy meanwhile.
    nlohmann::json read(const std::function<nlohmann::json()>& work);
    // {state, reason[, result]} of the last job, or null while none ended.
    nlohmann::json last_operation_outcome() const;
    nlohmann::json job() const;
    nlohmann::json error() const;
    // Waits up to `timeout` for the job's worker to end; true once it has
    // (or there is none). Never waits for the calling thread itself; call it
    // without lock_ held.
    bool wait_worker(base::Seconds timeout);
    // Whether the calling thread is the job's worker.
    bool on_worker_thread() const;

    Store& store() { return *store_; }
    // The kinds of work this controller starts or queues, one row each; a
    // derived controller adds the rows of what it runs.
    JobKinds& job_kinds() { return job_kinds_; }
    UiRouteRuntime& coordinate_runtime() { return *runtime_; }
    const std::shared_ptr<UiRouteRuntime>& shared_coordinate_runtime() const { return runtime_; }
    const std::shared_ptr<GameUiSettingsReader>& ui_settings_reader() const { return ui_settings_reader_; }
    Connector& connector() { return *connector_; }
    // The chat sender now (an update's end replaces it).
    std::shared_ptr<ChatMessages> chat_sender() const;
    const std::shared_ptr<AcquisitionCollector>& collector() const { return collector_; }
    const std::shared_ptr<AcquisitionTracker>& tracker() const { return tracker_; }
    const nlohmann::json& data_storage() const { return *data_storage_; }
    LifeQueue& life_queue() { return editors_->life_queue(); }
    BagCleanupQueue& bag_cleanup() { return editors_->bag_cleanup(); }
    MusicQueue& music_queue();
    // The quest screens, with the quest queue, the HUD list and the journal.
    QuestActions& quests() { return *quests_; }
    QuestQueue& quest_queue() { return quests_->queue(); }
    CurrentQuests& current_quests() { return quests_->current(); }
    QuestJournal& quest_journal() { return quests_->journal(); }
    MapWorkspace& map_workspace() { return maps_->workspace(); }
    MapReaderBroker& map_broker() { return maps_->broker(); }
    // ---- what the map bundles need of the page controller ----
    using MapSessions = MapSessionFactory;
    // The controller's own map session factory: the supplied one, else the
    // elevated map reader's (in-process while it is not connected).
    MapSessions own_map_sessions() { return maps_->own_sessions(); }
    // Puts `sessions` in front of every later map read and move.
    void use_map_sessions(MapSessions sessions) { maps_->use_sessions(std::move(sessions)); }
    // The factory every map read and move opens its session with now.
    MapSessions map_session_factory() { return maps_->sessions(); }
    const std::filesystem::path& data_root() const { return data_root_; }
    base::Clock& wall_clock() { return *clock_; }
    bool engine_update_locked() const;
    bool map_read_running() const { return maps_->running(); }

    ExecutionRules& execution_rules() { return *rules_; }

    // ---- chat and character identity (chat_actions.hpp, identity_actions.hpp) ----
    // Records one chat outcome as a display-log row.
    void chat_event(const nlohmann::json& record);
    // The collector's identity status, or the waiting record without one.
    virtual nlohmann::json identity_status();
    // The identity options {automatic, message} as saved, checked.
    nlohmann::json identity_settings();
    // Whether the collector's probe may type now.
    bool identity_input_ready();
    // The collector's probe: one confirmed chat line with the approval popup
    // pressed once; the chat outcome record.
    nlohmann::json identity_chat_send(const std::string& message,
                                      const std::function<void(const std::string& phase)>& before_send,
                                      const std::function<void()>& check);
    // The last identification as the page shows it.
    nlohmann::json character_identity_status();
    // An identity status with this controller's own lookup added.
    nlohmann::json with_character_lookup(nlohmann::json status) const;

protected:
    // A page controller that a derived controller composes: it serves
    // every row but those of standalone_table, which the derived one registers.
    struct Composed {};
    WebController(WebControllerOptions options, Composed);
    // The names such a page controller serves, unsorted.
    static std::vector<std::string> composed_actions();

    // Called when a job's worker has ended and when a map read has ended,
    // with lock_ held, so that waiting work may start.
    virtual void work_ended() {}
    // Ends those calls for good; a derived controller's destructor calls it
    // first, so that no thread reaches it while it goes.
    void stop_work_hooks();
    // The workspace summary with whether the elevated reader is connected.
    nlohmann::json map_workspace_summary();

    // ---- handlers a derived controller extends or replaces ----
    nlohmann::json stop(const nlohmann::json& payload);
    nlohmann::json reset_task(const nlohmann::json& payload);
    // What the page reads at its start and while it polls (page_state.hpp).
    PageState& page_state() { return *page_; }
    // Forgets the last job's outcome (before a dispatch).
    void clear_outcome();
    // The job runner seam when one is given, else the row's body of `body`.
    nlohmann::json run_body(AutomationService& service, std::string_view body, const nlohmann::json& arguments);
    // Raises the refusal once closed (under lock_).
    void require_open() const;
    // What an action object a derived controller makes sees of this one.
    ControllerGate& gate();

    // Serialises the calling handler's changes of shared state; see the top.
    // Re-entered by the gates and the launch (idle, ensure_coordinates,
    // launch), which handlers and the dispatcher call with it held, by
    // engine_stop_reset, which answers engine_reset_status under it, and by
    // the quest edits, which the operating queue's own edits call under it.
    mutable std::recursive_mutex lock_;
    JobKinds job_kinds_;
    // The rows `request` serves; registered while the controller is built,
    // read-only after.
    ActionRows& action_rows() { return rows_; }

private:
    // Asks the background reads to end; under lock_.
    void cancel_reads();
    // Joins the background reads' threads (never the caller's own); call it
    // without lock_ held.
    void join_reads();

    // ---- jobs (job_launch.cpp) ----
    nlohmann::json reset_progress(const nlohmann::json& payload);
    // ---- stock, quick and music lists (stock_actions.hpp) ----
protected:
    // The names of the last quick list, which a queued quick gathering must name.
    std::vector<std::string> quick_names() const;

private:
    // The health lights, on the tool, the pool and the preferences.
    void open_health();
    bool worker_alive() const;

    // ---- construction's steps, in their fixed order ----
    // The data root, the Store (an unreadable state file stops here,
    // untouched) and the data folders as the page shows them.
    void open_store();
    // The one job, on the Store and the job kinds.
    void open_job();
    // The character identification, on the data root.
    void open_identification();
    void open_saved_queues();
    // The game tool, on the saved path when one is saved.
    void open_tool();
    void open_quest_lists();
    // The current map's reads and the elevated map reader.
    void open_map_reads();
    // The kinds of job this controller runs (job_rows.hpp), on the saved
    // queues, the quest lists and the current map. The page starts a job
    // only through the operating queue.
    void open_job_rows();
    // The acquisition history and the record screens on it.
    void open_records();
    // The stock, quick and music lists, on the tool and the tracker.
    void open_lists();
    void prepare_coordinates();
    // The preferences and the execution rules' actions, on the pool.
    void open_settings();
    void show_plain_state();
    // Chat and the identity probe, on the saved chat settings.
    void open_chat();
    // The acquisition collector; a failure to start closes an own tracker.
    void start_collector();
    std::shared_ptr<AcquisitionCollector> own_collector();
    void seed_status_ring();
    // The page's start and poll, on every section's owner.
    void open_page_state();

    ActionRows rows_;
    // What the action objects see of this controller: its lock and gates.
    class GateLink;
    std::unique_ptr<GateLink> gate_;
    WebControllerOptions options_;
    base::Clock* clock_;
    // The status line and its ring, under a lock of their own; made first
    // and gone last, so that whatever runs while the controller goes may
    // still set the line.
    StatusBoard status_board_{std::string(STATUS_IDLE), STATUS_RING_SIZE};
    std::filesystem::path data_root_;
    std::shared_ptr<Store> store_;
    // The life queue, the bag-cleanup conditions and their saved lists.
    std::unique_ptr<QueueEditorActions> editors_;
    // The saved music queue from its opening until the lists take it.
    std::unique_ptr<MusicQueue> music_queue_;
    std::shared_ptr<ExecutionRules> rules_;
    std::unique_ptr<nlohmann::json> data_storage_;
    std::shared_ptr<Connector> connector_;
    std::unique_ptr<QuestActions> quests_;
    std::shared_ptr<AcquisitionTracker> tracker_;
    bool own_tracker_ = false;
    // The record screens, on the tracker and the Store.
    std::unique_ptr<RecordActions> records_;
    // The stock, quick and music lists, on the tool, the tracker and the music queue.
    std::unique_ptr<StockActions> stock_;
    // Chat and the identity probe, with the chat sender an update's end
    // replaces (under lock_).
    std::unique_ptr<ChatActions> chat_;
    std::shared_ptr<AcquisitionCollector> collector_;
    std::function<void()> execution_guard_;
    std::shared_ptr<GameUiSettingsReader> ui_settings_reader_;
    std::shared_ptr<UiRouteRuntime> runtime_;
    // Builds every job's automation service; building it installs the popup
    // drain into this module's window area.
    std::unique_ptr<ServiceFactory> services_;
    // The preferences and the execution rules, on the Store, the rules and
    // the coordinate pool.
    std::unique_ptr<SettingsActions> settings_;

    // The one job with its worker, record and resets (job_slot.hpp); its
    // fields are guarded by lock_.
    std::unique_ptr<JobSlot> job_slot_;
    // Guarded by lock_.
    bool closed_ = false;
    bool engine_update_locked_ = false;
    bool reset_done_ = false;
    // The four health lights and the client check (health_actions.hpp).
    std::unique_ptr<HealthActions> health_;
    // The page's start and poll, with the poll's section register.
    std::unique_ptr<PageState> page_;
    // Whether work_ended is still called (under lock_).
    bool work_hooks_ = true;
    // The current map, the elevated map reader and the map's background read.
    std::unique_ptr<MapReadActions> maps_;
    // The parsers and bodies of the job kinds this controller runs.
    std::unique_ptr<JobRows> job_rows_;
    // The settings import, with its upload buffer and pending plan.
    std::unique_ptr<SettingsImportActions> import_;
    // The character identification, its slot and record behind a lock of
    // its own that never calls out (identity_status reads it from any
    // thread). Last, so that it goes first: its read hands its result to the
    // collector and the quest journal.
    std::unique_ptr<IdentityActions> identity_;
};

}  // namespace mini_torvek
