#include <gtest/gtest.h>

#include "mini_torvek/core/errors.hpp"

namespace {
using namespace mini_torvek;

template <class Kind>
void expect_caught_as_mini_error() {
    try {
        throw Kind("메시지");
    } catch (const MiniError& e) {
        EXPECT_STREQ(e.what(), "메시지");
        return;
    }
    ADD_FAILURE() << "not caught as MiniError";
}

TEST(ErrorVocabulary, EveryKindIsAMiniErrorWithItsMessageUnchanged) {
    expect_caught_as_mini_error<Cancelled>();
    expect_caught_as_mini_error<GameClientClosed>();
    expect_caught_as_mini_error<InputInterrupted>();
    expect_caught_as_mini_error<ObservationUnavailable>();
    expect_caught_as_mini_error<DungeonObservationPending>();
    expect_caught_as_mini_error<CoordinatePreparationRequired>();
    static_assert(std::is_base_of_v<std::runtime_error, MiniError>);
}

TEST(ErrorVocabulary, DerivedKindsAreCaughtByTheirBase) {
    struct StaleReference : InputInterrupted {
        using InputInterrupted::InputInterrupted;
    };
    EXPECT_THROW(throw StaleReference("x"), InputInterrupted);
    EXPECT_THROW(throw StaleReference("x"), MiniError);
}

TEST(ErrorVocabulary, RequireRaisesOnlyOnAFalseCondition) {
    EXPECT_NO_THROW(require(true, "never"));
    try {
        require(false, "설정이 올바르지 않습니다.");
        FAIL();
    } catch (const MiniError& e) {
        EXPECT_STREQ(e.what(), "설정이 올바르지 않습니다.");
    }
}

}  // namespace
