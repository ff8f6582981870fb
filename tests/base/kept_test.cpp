// The process-wide tables of kept values: what a caller gets again, and what
// a failed build or a replaced document leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// A value answers only the stamp it was built for: a changed file or
// another process is built again, and the old stamp is not answered once
// replaced.
TEST(StampedValues, AValueAnswersOnlyItsOwnStamp) {
    base::StampedValues<std::string, int, std::string> kept;
    int builds = 0;
    const auto build = [&builds](std::string text) {
        return [&builds, text] {
            ++builds;
            return text;
        };
    };
    const auto first = kept.get("file", 1, build("one"));
    EXPECT_EQ(kept.get("file", 1, build("not asked")).get(), first.get());
    EXPECT_EQ(*kept.get("file", 2, build("two")), "two");
    EXPECT_EQ(kept.find("file", 1), nullptr);
    EXPECT_EQ(*kept.find("file", 2), "two");
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(*first, "one");  // a caller's value outlives its replacement

    // A failed build keeps nothing; a dropped key is built again.
    EXPECT_THROW(kept.get("other", 1, []() -> std::string { throw std::runtime_error("unreadable"); }), std::runtime_error);
    EXPECT_EQ(kept.find("other", 1), nullptr);
    kept.drop("file");
    EXPECT_EQ(kept.find("file", 2), nullptr);
    EXPECT_EQ(*kept.get("file", 2, build("again")), "again");
}

// Of two values kept for one key and stamp the first stays, so references
// into it stay good; a full table drops the key kept longest ago.
TEST(StampedValues, TheFirstKeptValueOfAStampStaysAndTheOldestKeyMakesRoom) {
    base::StampedValues<int, int, int> kept(2);
    const auto first = kept.keep(1, 0, std::make_shared<const int>(10));
    EXPECT_EQ(kept.keep(1, 0, std::make_shared<const int>(11)).get(), first.get());
    kept.keep(2, 0, std::make_shared<const int>(20));
    kept.keep(1, 1, std::make_shared<const int>(12));  // key 1 kept again: now the newer
    kept.keep(3, 0, std::make_shared<const int>(30));  // the table is full: key 2 goes
    EXPECT_EQ(kept.find(2, 0), nullptr);
    EXPECT_EQ(*kept.find(1, 1), 12);
    EXPECT_EQ(*kept.find(3, 0), 30);
}

// A build may ask the table again (a shape resolving the shapes it names):
// the lock is not held while it runs.
TEST(StampedValues, ABuildMayAskTheTableAgain) {
    base::StampedValues<std::string, int, std::string> kept;
    std::function<std::shared_ptr<const std::string>(const std::string&)> resolve = [&](const std::string& name) {
        return kept.get(name, 0, [&] { return name == "outer" ? "outer+" + *resolve("inner") : std::string("inner"); });
    };
    EXPECT_EQ(*resolve("outer"), "outer+inner");
    EXPECT_EQ(*kept.find("inner", 0), "inner");
}

}  // namespace
