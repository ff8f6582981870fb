#pragma once
// Which character the running game client plays, told from the game's own
// server messages on its single game connection: the personal message (the
// character's id), the public appearance of that same character (name and
// server), the server transfer, and, when the user allows it, the echo of
// one chat phrase the program writes through the tool (the probe). A trusted
// memory read of the character can be handed in as well.
//
// One resolver serves one game process with a capture source of its own.
// Every result belongs to one connection generation: an identity lives in
// the identity scope in force when it was established and is dropped when
// the connection changes in a way that could mean another character. A
// character id is only ever taken from a positive protocol message.
//
// The resolver sends nothing; the acquisition collector owns the one probe
// attempt and reports its steps through prepare_probe, approve_probe and
// mark_sent.
//
// Threads: one re-entrant lock guards the resolver. The capture thread
// calls observe and the state sink (and the stream decoders read the armed
// phrase under the lock); the collector calls snapshot, the probe steps
// come from its send thread, restart from its recovery thread, and a
// controller worker hands in memory reads. Starting, restarting and closing
// the capture source run outside the lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/core/shared_texts.hpp"

namespace base {
class Clock;
}

namespace mini_torvek {

inline constexpr std::string_view PROBE_MESSAGE = texts::PROBE_CHAT;
inline constexpr std::uint32_t CHAT_OPCODE = 20516;
inline constexpr std::uint32_t PERSONAL_OPCODE = 20545;
inline constexpr std::uint32_t APPEARANCE_OPCODE = 20054;
inline constexpr std::uint32_t TRANSFER_OPCODE = 20183;
inline constexpr std::size_t MAX_CHAT_BODY = 1048576;
inline constexpr std::size_t MAX_PORTRAIT_BYTES = 524288;
inline constexpr base::Seconds ECHO_SETTLE{0.25};
inline constexpr base::Seconds SEND_RESULT_TIMEOUT{15.0};
inline constexpr std::size_t IDENTITY_CACHE_LIMIT = 32;
inline constexpr base::Seconds DEFAULT_PROBE_TIMEOUT{12.0};
inline constexpr std::size_t IDENTITY_STREAM_HISTORY = 262144;
inline constexpr std::size_t ECHO_RULES_LIMIT = 65536;
inline constexpr const char* ECHO_RULES_FILE = "chat-identity-echo-rules.json";

inline constexpr std::string_view MSG_IDENTITY_CONTEXT_CHANGED = "캐릭터 확인 중 접속 정보가 변경되었습니다. 다시 확인해 주세요.";
inline constexpr std::string_view MSG_IDENTITY_SELF_DIFFERS = "현재 본인 패킷 ID와 내부 캐릭터 ID가 다릅니다.";

// Refuses a probe; what() is a reason code.
class ChatIdentityUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Authored chat command -> the text the game echoes for it.
using EchoRules = std::map<std::string, std::string>;

// The table of a rules document's bytes; empty for anything invalid (too
// long, not the expected document, any bad entry).
EchoRules parse_echo_rules(std::string_view bytes);
// The table of a file (at most ECHO_RULES_LIMIT + 1 bytes are read).
EchoRules load_echo_rules(const std::filesystem::path& file);
// The shipped table, read once per process from the resource folder.
const EchoRules& echo_rules();

// Decodes one identity message body (absent: the body did not decode).
// `message` is the armed probe phrase (none: the chat message yields
// nothing); `self_character_id` the stream's personal id (none: the
// appearance message yields nothing). Returns the event (kind, fields) or
// nothing; never throws on outside bytes.
std::optional<nlohmann::json> decode_identity_event(std::uint32_t opcode, std::optional<std::string_view> body,
                                                    const std::optional<std::string>& message = std::string(PROBE_MESSAGE),
                                                    const std::optional<std::string>& self_character_id = std::nullopt,
                                                    const EchoRules& rules = {});

// The reassembling stream of one connection set up for the identity
// messages. `armed_phrase` is asked at decoding time.
std::unique_ptr<TcpStream> identity_stream(std::function<std::optional<std::string>()> armed_phrase,
                                           const EchoRules& rules);

// Where a resolver stands: not started, its capture starting, ready (one
// game connection, no identity yet), a probe pending, the character
// verified, the capture unavailable, or closed.
enum class IdentityStatus { not_started, starting, ready, pending, verified, unavailable, closed };
// "not_started", "starting", "ready", "pending", "verified", "unavailable"
// or "closed", as a snapshot's "status" shows it on the page.
std::string_view identity_status_text(IdentityStatus status);

class ChatIdentityResolver {
public:
    // `pid` 1..4,294,967,294 (std::invalid_argument "chat_identity_pid");
    // `probe_timeout` finite, above 0, at most 60 ("chat_identity_timeout").
    // `confirmation_timeout` sizes the echo window of a probe that first
    // waits for the game's approval popup (default: the popup rules').
    ChatIdentityResolver(long long pid, CaptureSourceFactory factory, base::Clock& clock,
                         base::Seconds probe_timeout = DEFAULT_PROBE_TIMEOUT,
                         std::optional<base::Seconds> confirmation_timeout = std::nullopt,
                         const EchoRules* rules = nullptr);
    ~ChatIdentityResolver();
    ChatIdentityResolver(const ChatIdentityResolver&) = delete;
    ChatIdentityResolver& operator=(const ChatIdentityResolver&) = delete;

    std::uint32_t pid() const { return pid_; }
    void start();
    nlohmann::json snapshot();
    // Arms the probe; ChatIdentityUnavailable with a reason code when it may not.
    std::string prepare_probe(std::string_view message, bool manual = false, bool awaiting_confirmation = false);
    bool approve_probe(const std::string& token);
    bool mark_sent(const std::string& token, bool sent);
    // A memory read of the character; `boundary` is the snapshot taken when
    // the read began. MiniError with the two Korean refusals.
    nlohmann::json accept_client_identity(const nlohmann::json& identity, const nlohmann::json& boundary,
                                          bool current_context_verified);
    bool restart();
    void close();

    // Called by the capture source.
    void observe(const ServerEvent& event, const Provenance& context);
    void take_state(const CaptureSnapshot& state);

    struct Impl;

private:
    const std::uint32_t pid_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mini_torvek
