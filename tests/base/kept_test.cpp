// The process-wide tables of kept values: what a caller gets again, and what
// a failed build or a replaced document leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/kept_derivations.hpp"
#include "base/kept_values.hpp"

namespace {

TEST(KeptValues, EachKeyIsBuiltOnceAndAnsweredWithTheSameValue) {
    base::KeptValues<std::string, std::string> kept;
    int builds = 0;
    const auto build = [&builds](std::string text) {
        return [&builds, text] {
            ++builds;
            return text;
        };
    };
    const auto first = kept.get("root-a", build("a"));
    const auto again = kept.get("root-a", build("not asked"));
    const auto other = kept.get("root-b", [&builds] {
        ++builds;
        return std::make_shared<std::string>("b");
    });
    EXPECT_EQ(first.get(), again.get());  // a reference into it stays good
    EXPECT_EQ(*first, "a");
    EXPECT_EQ(*other, "b");
    EXPECT_EQ(builds, 2);
}

TEST(KeptValues, AFailedBuildKeepsNothingAndTheNextCallerBuildsAgain) {
    base::KeptValues<std::string, int> kept;
    EXPECT_THROW(kept.get("root", []() -> int { throw std::runtime_error("unreadable"); }), std::runtime_error);
    EXPECT_EQ(*kept.get("root", [] { return 7; }), 7);
    EXPECT_EQ(*kept.get("root", [] { return 8; }), 7);
}

TEST(KeptValues, RacingFirstCallersShareOneBuild) {
    base::KeptValues<int, int> kept;
    std::atomic<int> builds{0};
    std::vector<std::shared_ptr<const int>> seen(8);
    {
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            callers.emplace_back([&, i] { seen[i] = kept.get(1, [&] { return ++builds; }); });
        }
    }
    EXPECT_EQ(builds.load(), 1);
    for (const auto& value : seen) EXPECT_EQ(value.get(), seen[0].get());
}

TEST(KeptDerivations, AReplacedDocumentIsNeverAnsweredFromTheOldOne) {
    base::KeptDerivations<std::string, std::size_t, 1, 4> kept;
    int builds = 0;
    const auto length_of = [&](const std::shared_ptr<const std::string>& doc) {
        return kept.get({doc}, [&] {
            ++builds;
            return std::make_shared<const std::size_t>(doc->size());
        });
    };
    auto doc = std::make_shared<const std::string>("abc");
    EXPECT_EQ(*length_of(doc), 3u);
    EXPECT_EQ(*length_of(doc), 3u);
    EXPECT_EQ(builds, 1);
    doc = std::make_shared<const std::string>("abcdef");  // the old parse is gone
    EXPECT_EQ(*length_of(doc), 6u);
    EXPECT_EQ(builds, 2);
}

}  // namespace
