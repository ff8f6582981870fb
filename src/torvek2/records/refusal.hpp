#pragma once
// `Refusal`: how the quest engine refuses. A guard, a read or a check that
// cannot go on raises one with its English snake_case reason; the reason is
// a value that catchers decide on (`what()` holds the same text for the
// boundaries that write it out, and is never compared).
//
// A refusal is raised as one of the two standard kinds the engine has
// always raised, and records keep that kind's name beside the reason
// ("invalid_argument:…", "runtime_error:…"): `ValueRefusal` for a value
// refused (a record, an answer, a binding that is not what it must be) and
// `StateRefusal` for a state of the game or the machine that does not allow
// the step. So a catcher of the standard kind catches it as before, and a
// catcher of `Refusal` takes either and switches on `reason()`.
//
// Threads: values; any thread.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace torvek2 {

class Refusal {
public:
    const std::string& reason() const noexcept { return reason_; }
    bool is(std::string_view reason) const noexcept { return reason_ == reason; }

protected:
    explicit Refusal(std::string reason) : reason_(std::move(reason)) {}
    Refusal(const Refusal&) = default;
    Refusal& operator=(const Refusal&) = default;
    virtual ~Refusal() = default;

private:
    std::string reason_;
};

// A refusal raised as the standard exception `Kind`. A module's refusal
// that its own catchers tell apart by type derives from it
// (`class X : public RefusalAs<std::invalid_argument>`), so it is one as
// well.
template <class Kind>
class RefusalAs : public Kind, public Refusal {
public:
    explicit RefusalAs(std::string_view reason) : Kind(std::string(reason)), Refusal(std::string(reason)) {}
};
using ValueRefusal = RefusalAs<std::invalid_argument>;
using StateRefusal = RefusalAs<std::runtime_error>;

// The refusal `e` is, if it is one.
inline const Refusal* refusal_of(const std::exception& e) noexcept { return dynamic_cast<const Refusal*>(&e); }

}  // namespace torvek2
