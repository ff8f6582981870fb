#pragma once
// The background collector of the item-acquisition history: about once a
// second it reads the game's whole item list through the command-line tool,
// makes sure the sample belongs to the same game process and owner as the
// one before, and hands it to the tracker with the best identity evidence
// it has. For the identity it runs one chat identity resolver per game
// process and, when the user allows it, has one probe phrase sent on a
// thread of its own. Sampling never waits for chat, for the user's idleness
// or for an identity: an unidentified bag is still recorded.
//
// A collector made without an identity sender identifies by name instead:
// around each item read it reads the character information and the HUD name
// by OCR, and passes the (server, name) pair only when both reads agree.
//
// Threads: "item-acquisition" samples, creates and closes resolvers and
// decides probes; "character-identity-chat" sends one probe and
// "identity-receiver-recovery" restarts a failed capture, at most one of the
// two alive at a time; request threads call identity_status,
// request_identity, accept_client_identity and identity_settings_changed.
// The identity lock guards the probe flags, the settings generation, the
// send note and the current resolver; it is never held while the resolver
// or the tracker is called. An identity thread holds what it touches by
// shared ownership, so one that outlives the 3 s wait at shutdown never
// touches freed state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace base {
class Clock;
}

namespace mini_torvek {

class AcquisitionTracker;
class ChatIdentityResolver;
class Connector;
class GameFrame;
class OcrEngine;
struct OcrResult;

// The game window and its process as seen by one read.
struct GameToken {
    std::uintptr_t hwnd = 0;
    std::uint32_t pid = 0;
    bool operator==(const GameToken&) const = default;
};

// What the reader needs of the game's window, given by its caller: the
// window area has the real ones (find_game, process_alive and a read-only
// game window's capture), which this area does not include.
struct GameWindowAccess {
    // The one visible game window; throws when there is none or several.
    std::function<GameToken()> locate;
    // Running (true), exited (false) or undecided (nothing).
    std::function<std::optional<bool>(std::uint32_t pid)> alive;
    // The whole client area of the game window.
    std::function<GameFrame()> capture;
};

// How the collector finds the game and tells whether it still runs.
class CharacterReader {
public:
    // `game`: the window reads behind the default locate, client_alive and
    // hud_name (a subclass that overrides one needs no access for it).
    // `ocr`: the engine of the HUD name read (default: the shipped models,
    // loaded on the first read).
    explicit CharacterReader(GameWindowAccess game = {}, std::shared_ptr<OcrEngine> ocr = nullptr);
    virtual ~CharacterReader();
    // Running (true), exited (false) or undecided (nothing).
    virtual std::optional<bool> client_alive(const GameToken& token);
    // The one visible game window, remembered as the window token; throws
    // when there is none or several.
    GameToken target_token();
    std::optional<GameToken> window_token();
    void clear_window_token();
    // The character name the game's HUD shows under `title`, read from one
    // capture of the game window; nothing when the read is not conclusive.
    // Throws when the window cannot be captured or the region is missing.
    virtual std::optional<std::string> hud_name(const std::string& title);

protected:
    // The game's single window (the access's locate by default).
    virtual GameToken locate();

private:
    GameWindowAccess game_;
    std::mutex mutex_;  // guards window_
    std::optional<GameToken> window_;
    std::mutex ocr_mutex_;  // guards ocr_ (one read at a time)
    std::shared_ptr<OcrEngine> ocr_;
};

// The HUD name in one OCR read of the character region: the one line of 1 to
// 24 Hangul syllables, ASCII letters or digits scored at least 0.9 below the
// single line equal to `title` scored at least 0.85; nothing otherwise.
std::optional<std::string> hud_character_name(const OcrResult& read, const std::string& title);

struct IdentityOptions {
    bool automatic = false;
    std::string message = "(힐끔)";
};

// Sends the probe phrase as an ordinary chat line: calls `check` before it
// acts and `prepare` with its phase ("confirmation_request", "approval" or
// "direct_send"); answers the chat sender's result record.
using IdentitySender = std::function<nlohmann::json(const std::string& phrase,
                                                    const std::function<void(const std::string& phase)>& prepare,
                                                    const std::function<void()>& check)>;
using IdentityFactory = std::function<std::shared_ptr<ChatIdentityResolver>(std::uint32_t pid)>;

struct CollectorOptions {
    std::shared_ptr<CharacterReader> reader;       // required
    base::Clock* clock = nullptr;                  // default: the system clock; must outlive every thread
    IdentityFactory identity_factory;              // default: a resolver on the real capture
    IdentitySender sender;                         // empty: name mode
    std::function<bool()> input_ready;             // default: always ready
    std::function<IdentityOptions()> identity_options;  // default: not automatic, "(힐끔)"
};

inline constexpr std::string_view MSG_COLLECTOR_STOPPING = "수집기가 종료 중입니다.";
inline constexpr std::string_view MSG_COLLECTOR_PROCESS_CHANGED = "캐릭터 확인 중 게임 프로세스가 변경되었습니다.";

class AcquisitionCollector {
public:
    AcquisitionCollector(std::shared_ptr<AcquisitionTracker> tracker, std::shared_ptr<Connector> connector,
                         CollectorOptions options);
    // Stops and waits for the sampling thread.
    virtual ~AcquisitionCollector();
    AcquisitionCollector(const AcquisitionCollector&) = delete;
    AcquisitionCollector& operator=(const AcquisitionCollector&) = delete;

    void start();
    // Asks the thread to stop; the inventory shows as unavailable at once.
    void stop();
    // Waits up to `timeout` for the sampling thread to end; true once it has.
    bool wait_stopped(std::chrono::milliseconds timeout);

    // One sample on the calling thread, as the sampling thread takes it
    // (measurements; never while the thread runs). Throws what a sample
    // throws.
    void sample_once();

    // Virtual so that a caller's test can script the identity side while the
    // real collector still samples.
    virtual nlohmann::json identity_status();
    nlohmann::json request_identity();
    virtual nlohmann::json accept_client_identity(const nlohmann::json& value, const nlohmann::json& boundary);
    void identity_settings_changed();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mini_torvek
