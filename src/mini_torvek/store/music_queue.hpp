#pragma once
// The user's saved playlist for the game's instrument play: each entry names
// a score and the instrument to equip for it. Playing is done by an operating
// queue task that carries a frozen copy of the entries and marks each entry
// complete here once its score has been played to the end.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/store/queue_common.hpp"

namespace mini_torvek {

class Store;

inline constexpr const char* MUSIC_QUEUE_KEY = "music_queue";
inline constexpr std::string_view MSG_MUSIC_RECORD = "저장된 악기연주 큐 형식을 확인해 주세요.";
inline constexpr std::string_view MSG_MUSIC_ENTRY = "저장된 악기연주 큐 항목 형식을 확인해 주세요.";
inline constexpr std::string_view MSG_MUSIC_UNKNOWN = "선택한 연주 큐 항목이 없습니다.";
inline constexpr std::string_view MSG_MUSIC_DIRECTION = "큐 이동 방향은 위 또는 아래여야 합니다.";
inline constexpr std::string_view MSG_MUSIC_INDEX = "큐 이동 위치를 확인해 주세요.";
inline constexpr std::string_view MSG_MUSIC_EMPTY = "연주할 악보를 큐에 등록해 주세요.";
inline constexpr std::string_view MSG_MUSIC_INTERRUPTED = "이전 실행이 종료되었습니다. 자동으로 다시 연주하지 않습니다.";
inline constexpr std::string_view MSG_MUSIC_DANGLING = "연주 큐의 실행 중 표시가 없는 항목을 가리켜 지웠습니다. 자동으로 다시 연주하지 않습니다.";

class MusicQueue {
public:
    explicit MusicQueue(Store& store);

    // A checked copy of the record.
    nlohmann::json snapshot();
    nlohmann::json add(const nlohmann::json& title);
    nlohmann::json add(const nlohmann::json& title, const nlohmann::json& instrument);
    nlohmann::json update(const nlohmann::json& id, const nlohmann::json& instrument);
    nlohmann::json remove(const nlohmann::json& id);
    // `direction` ("up", "down", -1 or +1) or `to_index`; pass null for the one not given.
    nlohmann::json move(const nlohmann::json& id, const nlohmann::json& direction, const nlohmann::json& to_index);
    nlohmann::json clear();
    // The entries, checked for playing.
    nlohmann::json validated_items();
    // Sets an entry's status (and its error text, or drops it when `error` is null).
    nlohmann::json state(const nlohmann::json& id, ItemStatus status, const nlohmann::json& error);
    // The start-up rule: a running entry becomes interrupted; nothing plays by itself.
    nlohmann::json interrupt_stale();

private:
    nlohmann::json read();
    nlohmann::json write(const nlohmann::json& record);

    Store& store_;
};

}  // namespace mini_torvek
