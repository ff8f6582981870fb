#pragma once
// Values a program builds once per key and keeps for the process: the
// documents of a data root and what is derived from them, read on first
// need. Every later caller of the same key gets the very value built first,
// so a reference into it stays valid for the process; a build that throws
// keeps nothing, and the next caller builds again. For values derived from
// documents that may be replaced, kept_derivations.hpp keeps them only while
// their documents live; StampedValues below keeps a value only while what it
// was built from (a file's identity, a digest, a process) is unchanged.
//
// KeptValues: the keys are few (one data root in a running program, one per
// fixture folder in tests), so nothing is ever dropped. Threads: any; one
// lock guards the table, held while a value is built, so a key is built once
// even when first callers race (a build must not ask the same table again).

#include <cstddef>
#include <cstdint>
#include <limits>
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

// Values kept per key with the stamp of what they were built from (a file's
// identity, a digest and a scale, a process): a caller asks with the stamp
// it sees now and is answered only while that is the kept one, so a changed
// file or another process is never answered from the old value. A key is
// kept once per stamp: of two racing builds for the same stamp the first
// kept wins, so a reference into a kept value stays good until its key is
// dropped, kept for another stamp or pushed out. At most `capacity` keys:
// keeping a new key beyond them drops the one kept longest ago.
//
// Threads: any; one lock guards the table, never held while a caller
// builds, so a build may ask the table again.
template <typename Key, typename Stamp, typename Value>
class StampedValues {
public:
    explicit StampedValues(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}

    // The value kept for `key` while its stamp is `stamp`, else null.
    std::shared_ptr<const Value> find(const Key& key, const Stamp& stamp) const {
        const std::lock_guard lock(mutex_);
        const auto it = values_.find(key);
        return it != values_.end() && it->second.stamp == stamp ? it->second.value : nullptr;
    }

    // Keeps `value` for `key` at `stamp` and answers what is kept then: the
    // value already kept at that same stamp when there is one.
    std::shared_ptr<const Value> keep(const Key& key, const Stamp& stamp, std::shared_ptr<const Value> value) {
        const std::lock_guard lock(mutex_);
        if (const auto it = values_.find(key); it != values_.end()) {
            if (it->second.stamp == stamp) return it->second.value;
            it->second = Entry{stamp, std::move(value), ++kept_};
            return it->second.value;
        }
        if (values_.size() >= capacity_ && !values_.empty()) {
            auto oldest = values_.begin();
            for (auto it = values_.begin(); it != values_.end(); ++it) {
                if (it->second.order < oldest->second.order) oldest = it;
            }
            values_.erase(oldest);
        }
        return values_.emplace(key, Entry{stamp, std::move(value), ++kept_}).first->second.value;
    }

    // The kept value of `key` at `stamp`, else the one build() answers (a
    // value or a shared pointer to one), kept from now on. A build that
    // throws keeps nothing.
    template <typename Build>
    std::shared_ptr<const Value> get(const Key& key, const Stamp& stamp, Build&& build) {
        if (auto kept = find(key, stamp)) return kept;
        auto built = std::forward<Build>(build)();
        if constexpr (std::is_same_v<std::decay_t<decltype(built)>, Value>) {
            return keep(key, stamp, std::make_shared<const Value>(std::move(built)));
        } else {
            return keep(key, stamp, std::move(built));
        }
    }

    // Forgets `key`, whatever its stamp.
    void drop(const Key& key) {
        const std::lock_guard lock(mutex_);
        values_.erase(key);
    }

private:
    struct Entry {
        Stamp stamp;
        std::shared_ptr<const Value> value;
        std::uint64_t order = 0;  // when it was kept
    };
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> values_;  // guarded by mutex_
    std::uint64_t kept_ = 0;       // guarded by mutex_
};

}  // namespace base
