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

#include "mini_torvek/core/engine_export.hpp"

namespace {
using namespace mini_torvek;

// The launcher's guard answers only text; a transient refusal must arrive in
// the engine as ObservationUnavailable again, so the job retries it.
TEST(GuardAcrossTheBoundary, ATransientRefusalAndAnotherRunningCopyKeepTheirKinds) {
    const auto through = [](const std::exception& refusal) {
        const std::string text = guard_refusal_text(refusal);
        try {
            raise_guard_refusal(text.c_str());
        } catch (const ObservationUnavailable& ex) {
            return std::string("transient:") + ex.what();
        } catch (const OtherProgramRunning& ex) {
            return std::string("other copy:") + ex.what();
        } catch (const MiniError& ex) {
            return std::string("mini:") + ex.what();
        } catch (const std::runtime_error& ex) {
            return std::string("plain:") + ex.what();
        }
        return std::string("none");
    };
    EXPECT_EQ(through(ObservationUnavailable("프로세스 목록 조회 실패")), "transient:프로세스 목록 조회 실패");
    EXPECT_EQ(through(std::runtime_error("호스트 연결 종료")), "plain:호스트 연결 종료");
    EXPECT_EQ(through(MiniError("다른 인스턴스 실행 중")), "plain:다른 인스턴스 실행 중");
    EXPECT_EQ(through(OtherProgramRunning(MSG_OTHER_MINI_RUNNING)), "other copy:" + std::string(MSG_OTHER_MINI_RUNNING));
    EXPECT_NO_THROW(raise_guard_refusal(nullptr));
    // An older engine shows the marked text as it is.
    EXPECT_EQ(guard_refusal_text(ObservationUnavailable("x")), std::string(TORVEK_ENGINE_GUARD_TRANSIENT) + "x");
}

}  // namespace
