#pragma once
// Keeps the system from idle sleep while the window host runs. It asks only
// that the system stay awake (not the display) and never stops the program.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string_view>

namespace mini_torvek {

inline constexpr std::string_view MSG_SLEEP_REQUEST_FAILED = "Windows 자동 절전 방지 요청 실패; 앱은 계속 실행합니다.";
inline constexpr std::string_view MSG_SLEEP_UNAVAILABLE =
    "Windows 자동 절전 방지를 사용할 수 없습니다; 앱은 계속 실행합니다: ";
inline constexpr std::string_view MSG_SLEEP_RELEASE_FAILED =
    "Windows 자동 절전 방지 요청 해제 실패; 프로세스 종료 시 해제됩니다.";
inline constexpr std::string_view MSG_SLEEP_RELEASE_ERROR = "Windows 자동 절전 방지 요청 해제 실패: ";

struct SleepControl {
    bool available = false;
    // The thread execution state function: answers the previous state, or 0.
    std::function<std::uint32_t(std::uint32_t)> set_state;
    std::ostream* warnings = nullptr;  // the diagnostics sink when unset
};

SleepControl system_sleep_control();

// The scope around the window host's life.
class SleepPrevention {
public:
    SleepPrevention();
    explicit SleepPrevention(SleepControl control);
    ~SleepPrevention();
    SleepPrevention(const SleepPrevention&) = delete;
    SleepPrevention& operator=(const SleepPrevention&) = delete;

private:
    SleepControl control_;
    bool requested_ = false;
    std::uint32_t previous_ = 0;
};

}  // namespace mini_torvek
