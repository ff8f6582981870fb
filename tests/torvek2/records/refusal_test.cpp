// A refusal keeps the standard kind it is raised as: catchers of that kind
// still take it, and the kind's name that records write beside the reason
// stays the same, while any catcher may take it as a Refusal and read its
// reason.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {
namespace {

// A module's own refusal kind, told apart by its type.
class RouteUnavailable : public RefusalAs<std::invalid_argument> {
public:
    using RefusalAs::RefusalAs;
};

TEST(Refusal, KeepsItsStandardKindAndCarriesItsReason) {
    const struct {
        const char* name;
        std::function<void()> raise;
        const char* kind;
        bool as_invalid_argument;
    } cases[] = {
        {"a value refused", [] { throw ValueRefusal("source_target_not_ready"); }, "invalid_argument", true},
        {"a state refused", [] { throw StateRefusal("window_missing"); }, "runtime_error", false},
        {"a module's own kind", [] { throw RouteUnavailable("route_unbound"); }, "invalid_argument", true},
        {"a time text refused", [] { read_time("2026-01-01T00:00:00", {"observed_at requires timezone", "unreadable"}); },
         "invalid_argument", true},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << c.name << ": nothing raised";
        } catch (const std::exception& e) {
            EXPECT_EQ(exception_kind(e), c.kind) << c.name;
            EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&e) != nullptr, c.as_invalid_argument) << c.name;
            const Refusal* refusal = refusal_of(e);
            ASSERT_NE(refusal, nullptr) << c.name;
            EXPECT_EQ(refusal->reason(), e.what()) << c.name;
        }
        try {
            c.raise();
        } catch (const Refusal& refused) {
            EXPECT_FALSE(refused.reason().empty()) << c.name;
        }
    }
    // Another failure is no refusal.
    EXPECT_EQ(refusal_of(std::invalid_argument("x")), nullptr);
}

}  // namespace
}  // namespace torvek2
