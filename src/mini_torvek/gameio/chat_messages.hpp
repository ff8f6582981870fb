#pragma once
// Ordinary chat lines sent through the game's command-line tool: the text
// rules (at most 50 UTF-16 units per command, no control or invisible
// characters, no slash or hash commands), the cutting of a longer line into
// fixed 50-unit pieces, the chat settings with their normalisation, and the
// batch sender ChatMessages.
//
// Threads: the functions are pure; ChatMessages says its own below.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"


namespace mini_torvek {

inline constexpr std::size_t MAX_TEXT_UNITS = 50;
inline constexpr std::size_t MAX_QUICK_MESSAGES = 1000;
inline constexpr std::chrono::milliseconds MIN_SEND_INTERVAL{3100};

// Why messages to chosen nearby characters cannot be enabled.
inline constexpr std::string_view NEARBY_REASON =
    "준비 중: 공식 주변 캐릭터 조회에 이름·ID가 없어 지정 캐릭터를 구분할 수 없습니다. 서버명·칭호를 ID로 추정하지 "
    "않습니다.";

// One command body: returns the trimmed text; throws MiniError.
std::string validate_chat_text(const nlohmann::json& value, bool allow_empty = false);
// One full line of any length; a forbidden character anywhere (a trailing
// line break included) is refused. Returns the trimmed line.
std::string validate_chat_message(const nlohmann::json& value, bool allow_empty = false);

// A line cut into the pieces that are sent one command each.
struct PreparedMessage {
    std::string line;                 // the full trimmed line
    std::vector<std::string> pieces;  // trimmed, never blank
    std::vector<std::size_t> ends;    // where each piece ends, in characters of `line`
};
PreparedMessage prepare_message(const nlohmann::json& value, bool allow_empty = false);

nlohmann::json default_chat_settings();
// The normalised settings (the defaults for null); throws MiniError.
nlohmann::json normalize_chat_settings(const nlohmann::json& value);

// What the chat sender needs of the connector: one chat line through the
// tool's write_chat, with the step run right before the command is sent and
// an optional approval-popup confirmation. Connector implements it.
class ChatConfirmation {
public:
    virtual ~ChatConfirmation() = default;
    virtual base::Seconds timeout() const = 0;
    // Observes the approval popup once; `still_pending` tells whether the
    // chat command still runs.
    virtual void poll(const std::function<bool()>& still_pending) = 0;
};

class ChatWriter {
public:
    virtual ~ChatWriter() = default;
    virtual nlohmann::json write_chat(const nlohmann::json& text, bool confirmed,
                                      const std::function<void()>& before_send,
                                      ChatConfirmation* confirmation) = 0;
};

// The synchronous batch sender: one batch at a time, pieces at least
// MIN_SEND_INTERVAL apart, confirmation enforced, nothing ever sent twice.
//
// Threads: explicit sends come from request threads and are refused while a
// batch is in flight; a dungeon message waits for the gate. The lock is never
// held while a command runs or while the sender waits.
class ChatMessages {
public:
    using Emit = std::function<void(const nlohmann::json& result)>;
    using Step = std::function<void()>;

    ChatMessages(ChatWriter& connector, const nlohmann::json& settings, Emit emit = {}, base::Clock* clock = nullptr);

    nlohmann::json configure(const nlohmann::json& settings, bool arm = false);
    nlohmann::json set_skip_confirmation(bool value);
    nlohmann::json status();
    nlohmann::json send_text(const nlohmann::json& text, bool confirmed = false, Step check = {},
                             Step before_input = {}, ChatConfirmation* confirmation = nullptr);
    nlohmann::json send_quick(const std::string& identifier, bool confirmed = false,
                              const std::optional<std::string>& expected_text = std::nullopt, Step check = {},
                              Step before_input = {});
    nlohmann::json dungeon_entered(const std::string& event_id, Step check = {}, Step before_input = {});
    void close();

    // The sender's lock, held from outside for as long as the answer lives:
    // no batch starts and no setting changes meanwhile, while the holder's
    // own calls (configure, keep, put_back) still go through.
    std::unique_lock<std::recursive_mutex> hold();
    // What a settings change replaces, kept so that it can be put back
    // exactly when the change fails.
    struct Kept {
        std::shared_ptr<const nlohmann::json> settings;
        std::uint64_t generation = 0;
        bool startup_disarmed = false;
    };
    Kept keep();
    void put_back(const Kept& kept);

private:
    nlohmann::json claim_and_send(const PreparedMessage& message, const char* source, bool confirmed, Step check,
                                  Step before_input, ChatConfirmation* confirmation);
    nlohmann::json send_batch(const PreparedMessage& message, const char* source, const nlohmann::json& event_id,
                              std::uint64_t generation, Step check, Step before_input,
                              ChatConfirmation* confirmation);
    // Throws Cancelled when the batch may not send its next piece.
    void require_current(std::uint64_t generation, bool dungeon);
    // Frees the gate, then records and emits the result.
    void finish(const nlohmann::json& result);
    void record(const nlohmann::json& result);
    base::MonoTime now();

    ChatWriter& connector_;
    Emit emit_;
    base::Clock& clock_;

    // Guards everything below. Recursive for one re-entry path: a holder of
    // hold() calls configure, keep and put_back, which take it again.
    std::recursive_mutex mutex_;
    std::unique_ptr<nlohmann::json> settings_;
    std::unique_ptr<nlohmann::json> last_result_;
    std::unique_ptr<nlohmann::json> progress_;
    bool closed_ = false;
    bool in_flight_ = false;
    // Whether the saved dungeon message was left unarmed at start-up.
    bool startup_disarmed_ = false;
    std::uint64_t generation_ = 0;
    std::set<std::string> claimed_events_;
    base::MonoTime next_send_{};  // no piece before this
};

}  // namespace mini_torvek
