#pragma once
// The user-actionable stops of the application. Each carries exactly one
// Korean message that is shown to the user unchanged; the kind tells the
// catcher whether to stop, observe again, or ask for a manual step.

#include <stdexcept>
#include <string>
#include <string_view>

namespace mini_torvek {

class MiniError : public std::runtime_error {
public:
    // Messages are kept as std::string_view constants and taken as they are;
    // a composed text converts to a view for the one copy the base keeps.
    explicit MiniError(std::string_view message) : std::runtime_error(std::string(message)) {}
    const char* message() const noexcept { return what(); }
};

// The user (or an end condition acting for the user) stopped the work.
class Cancelled : public MiniError {
public:
    using MiniError::MiniError;
};

// The game window that the job owns has closed.
class GameClientClosed : public MiniError {
public:
    using MiniError::MiniError;
};

// The focus or observed context changed before an input was sent. A fresh
// observation may try again; an input is never resent blindly.
class InputInterrupted : public MiniError {
public:
    using MiniError::MiniError;
};

// A read or capture failed for the moment: retry the observation, not the task.
class ObservationUnavailable : public MiniError {
public:
    using MiniError::MiniError;
};

// A dungeon observation needs recovery; the run goes on.
class DungeonObservationPending : public MiniError {
public:
    using MiniError::MiniError;
};

// The user must run the aspect check again; never answered by recalculating.
class CoordinatePreparationRequired : public MiniError {
public:
    using MiniError::MiniError;
};

inline void require(bool condition, std::string_view message) {
    if (!condition) throw MiniError(message);
}

}  // namespace mini_torvek
