#pragma once
// Reads the game's own interface style and scale from its saved preference
// files (a base file with typed sections and a change journal replayed over
// it) without contacting the game. The result is the saved setting, not
// proof of what the running client shows. A read that fails in any way gives
// an unavailable observation with a reason code; it never falls back to an
// earlier good value or a default, and never carries file contents or system
// error texts.
//
// Threads: one reader is used by one thread at a time. The files are read
// without locking them, so a snapshot compares file identities before,
// during and after reading.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "mini_torvek/coords/route_runtime_port.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {

inline constexpr const char* GAME_PREFS_BASE_FILE = "BaseMMPlayerPrefs.txt";
inline constexpr const char* GAME_PREFS_JOURNAL_FILE = "ChangedMMPlayerPrefs.txt";
inline constexpr const char* GAME_PREFS_STYLE_KEY = "GraphicsUserSetting.InterfaceStyleType";
inline constexpr const char* GAME_PREFS_SCALE_KEY = "GraphicsUserSetting.InterfaceStyleScale";
inline constexpr std::uint64_t GAME_PREFS_MAX_BYTES = 8'388'608;
inline constexpr int GAME_PREFS_ATTEMPTS = 3;


// The preference folder: the parent of LOCALAPPDATA, then LocalLow, devCAT,
// "마비노기 모바일"; nothing when the variable is unset, empty or not absolute.
std::optional<std::filesystem::path> default_game_prefs_folder();

class GameUiSettingsReader : public UiSettingsSource {
public:
    // Called after each file's bytes were read, before its identity is taken
    // again (index 0 = base file). Tests use it to change a file mid-read.
    using ReadHook = std::function<void(int file_index)>;

    explicit GameUiSettingsReader(std::optional<std::filesystem::path> root = default_game_prefs_folder(),
                                  base::Clock& clock = base::system_clock(), ReadHook after_read = {});

    const std::optional<std::filesystem::path>& root() const { return root_; }

    // Never throws. Without `force`, answers the cached observation (the same
    // object) while both files keep exactly the same identity.
    GameUiSettingsPtr read(bool force = false) override;

private:
    using Mark = std::pair<platform::FileIdentity, platform::FileIdentity>;
    std::optional<Mark> take_mark() const;
    GameUiSettingsPtr observe();

    std::optional<std::filesystem::path> root_;
    std::filesystem::path paths_[2];  // base file, journal (when root_ is set)
    base::Clock& clock_;
    ReadHook after_read_;
    GameUiSettingsPtr cached_;
    std::optional<Mark> cached_mark_;
};

}  // namespace mini_torvek
