#include "torvek2/observers/kept_ranges.hpp"

#include <algorithm>
#include <string_view>

namespace torvek2::observers {

bool KeptRanges::merge(const mini_torvek::Reader::ReadLog& log, std::span<const mini_torvek::MemorySession::Guard> guards,
                       std::size_t run_limit) {
    std::vector<std::pair<std::uint64_t, std::string_view>> read;
    read.reserve(log.size() + guards.size());
    for (const auto& [address, range] : log) read.emplace_back(address, range);
    for (const mini_torvek::MemorySession::Guard& g : guards) read.emplace_back(g.address, g.bytes);
    std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [address, range] : read) {
        if (range.empty()) continue;
        const std::uint64_t end = runs.empty() ? 0 : runs.back().first + runs.back().second;
        if (runs.empty() || address > end) {
            runs.emplace_back(address, range.size());
            bytes.append(range);
            continue;
        }
        // Overlapping or adjacent: the shared bytes must agree.
        const auto shared = static_cast<std::size_t>(std::min<std::uint64_t>(end - address, range.size()));
        const std::size_t from = bytes.size() - static_cast<std::size_t>(end - address);
        if (bytes.compare(from, shared, range.substr(0, shared)) != 0) return false;
        bytes.append(range.substr(shared));
        runs.back().second += range.size() - shared;
        if (runs.back().second > run_limit) return false;
    }
    return true;
}

bool KeptRanges::hold(mini_torvek::Reader& reader, bool ahead) const {
    // A kept read rests on a few hundred kilobytes and is checked on every
    // re-read: the thread's buffers are reused rather than allocated and
    // cleared each time. A read that returns has written every byte of
    // every range (a short one raises), so nothing of an earlier check is
    // compared.
    thread_local std::string now;
    thread_local std::vector<platform::ReadRange> ranges;
    now.resize(bytes.size());
    ranges.resize(runs.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        ranges[i] = {runs[i].first, now.data() + at, runs[i].second, 0};
        at += runs[i].second;
    }
    try {
        if (ahead) {
            reader.read_ranges_ahead(ranges);
        } else {
            reader.read_ranges(ranges);
        }
    } catch (const mini_torvek::MemoryOsError&) {
        return false;
    }
    return now == bytes;
}

}  // namespace torvek2::observers
