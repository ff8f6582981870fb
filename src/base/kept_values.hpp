#pragma once
// Values a program builds once per key and keeps for the process: the
// documents of a data root and what is derived from them, read on first
// need. Every later caller of the same key gets the very value built first,
// so a reference into it stays valid for the process; a build that throws
// keeps nothing, and the next caller builds again. For values derived from
// documents that may be replaced, kept_derivations.hpp keeps them only while
// their documents live.
//
// The keys are few (one data root in a running program, one per fixture
// folder in tests), so nothing is ever dropped.
//
// Threads: any; one lock guards the table, held while a value is built, so
// a key is built once even when first callers race (a build must not ask
// the same table again).

#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace base {

template <typename Key, typename Value>
class KeptValues {
public:
    // The value kept for `key`, else the one build() answers (a value or a
    // shared pointer to one), kept from now on.
    template <typename Build>
    std::shared_ptr<const Value> get(const Key& key, Build&& build) {
        const std::lock_guard lock(mutex_);
        if (const auto it = values_.find(key); it != values_.end()) return it->second;
        auto built = std::forward<Build>(build)();
        std::shared_ptr<const Value> value;
        if constexpr (std::is_same_v<std::decay_t<decltype(built)>, Value>) {
            value = std::make_shared<const Value>(std::move(built));
        } else {
            value = std::move(built);
        }
        values_.emplace(key, value);
        return value;
    }

private:
    std::mutex mutex_;
    std::map<Key, std::shared_ptr<const Value>> values_;  // guarded by mutex_
};

}  // namespace base
