#pragma once
// What a program derives from shared, immutable documents (an index of a
// rule file, the rows of two plans), built once per set of documents and
// handed to every later caller of the same documents. An entry is taken
// only while every document it was built from still lives, so a document
// replaced by a newer parse is never answered from the old one; entries of
// documents gone are dropped, and the oldest when the table is full.
//
// Threads: any; one lock guards the table, and a value is built outside it
// (two first callers may both build; the later one is kept).

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

template <typename Document, typename Value, std::size_t Arity, std::size_t Capacity>
class KeptDerivations {
public:
    using Documents = std::array<std::shared_ptr<const Document>, Arity>;

    // The kept value of `documents`, else build() (which may throw: nothing
    // is kept then).
    template <typename Build>
    std::shared_ptr<const Value> get(const Documents& documents, Build&& build) {
        {
            const std::lock_guard lock(mutex_);
            for (const Entry& e : entries_) {
                if (same(e, documents)) return e.value;
            }
        }
        std::shared_ptr<const Value> value = build();
        Entry entry;
        for (std::size_t i = 0; i < Arity; ++i) entry.documents[i] = documents[i];
        entry.value = value;
        const std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const Entry& e) {
            return std::any_of(e.documents.begin(), e.documents.end(), [](const auto& d) { return d.expired(); });
        });
        if (entries_.size() >= Capacity) entries_.erase(entries_.begin());
        entries_.push_back(std::move(entry));
        return value;
    }

private:
    struct Entry {
        std::array<std::weak_ptr<const Document>, Arity> documents;
        std::shared_ptr<const Value> value;
    };
    static bool same(const Entry& e, const Documents& documents) {
        for (std::size_t i = 0; i < Arity; ++i) {
            if (e.documents[i].lock() != documents[i]) return false;
        }
        return true;
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;  // oldest first
};

}  // namespace base
