#pragma once
// Helpers of the benchmarks that measure a guarded read against the bare
// process reads it stands for: one fixture world per benchmark argument,
// built on first use and kept for the run, and the loop that reads every
// touched range once on the real fixture process, batched as the read was.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "platform/process_memory.hpp"
#include "torvek2/ui/paths.hpp"

namespace bench_kit {

template <typename World>
World& world_for(int argument) {
    static std::map<int, std::unique_ptr<World>> worlds;
    auto& w = worlds[argument];
    if (!w) w = std::make_unique<World>(argument);
    return *w;
}

// What any reader of the game must do before a fresh session's first read,
// done plainly through the same process calls: open the process for
// reading, confirm its image and start time, and find the game module's
// base among its modules by name; the handle is closed after the reads.
// Benchmarks whose read opens a session each time add it to the bare path.
class BareOpen {
public:
    explicit BareOpen(std::uint32_t pid) : api_(platform::system_process_memory()) {
        const auto opened = api_.open_process(pid, platform::PROCESS_READ_RIGHTS);
        if (opened.error != platform::ERROR_SUCCESS) throw std::runtime_error("bare open refused");
        handle_ = opened.handle;
        const auto image = api_.query_full_process_image_name(handle_);
        const auto times = api_.get_process_times(handle_);
        if (image.error != platform::ERROR_SUCCESS || times.error != platform::ERROR_SUCCESS) throw std::runtime_error("bare open unconfirmed");
        std::vector<std::uint64_t> table(4096);
        const auto list = api_.enum_process_modules_ex(handle_, table);
        if (list.error != platform::ERROR_SUCCESS) throw std::runtime_error("bare module list refused");
        for (std::size_t i = 0; i < list.bytes_needed / sizeof(std::uint64_t) && i < table.size(); ++i) {
            const auto name = api_.get_module_file_name_ex(handle_, table[i]);
            if (name.error != platform::ERROR_SUCCESS) continue;
            std::string file = std::filesystem::path(name.text).filename().string();
            for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (file == "gameassembly.dll") {
                module_ = table[i];
                break;
            }
        }
        if (module_ == 0) throw std::runtime_error("bare open found no game module");
    }
    ~BareOpen() { api_.close_handle(handle_); }
    BareOpen(const BareOpen&) = delete;
    BareOpen& operator=(const BareOpen&) = delete;
    std::uint64_t module() const { return module_; }

private:
    platform::ProcessMemoryApi& api_;
    platform::ProcessHandle handle_ = 0;
    std::uint64_t module_ = 0;
};

// The touched ranges read bare once per iteration, batched as the read
// batched them; `bytes` (when not 0) is reported beside the range count.
inline void bare_ranges(benchmark::State& state, std::uint32_t pid, const fixtures::TouchedRanges& touched,
                        std::size_t bytes = 0) {
    fixtures::BareReads reads(touched);
    for (auto _ : state) reads.read(pid);
    state.counters["ranges"] = static_cast<double>(touched.ranges.size());
    if (bytes != 0) state.counters["bytes"] = static_cast<double>(bytes);
}

// An engine root for typed quest UI sessions: a UI map declaring nothing and
// shaping `shapes` for the synthetic client, and the shipped data files
// `refs` (paths under data/) copied beside it.
inline void write_quest_ui_root(const std::filesystem::path& dir, const nlohmann::json& shapes, std::initializer_list<std::string_view> refs) {
    const nlohmann::json pins = fixtures::Il2cppBuilder::pins(1);
    const nlohmann::json ui_map = {{"provenance", "bench"},
                                   {"targets", nlohmann::json::object()},
                                   {"memory_declarations", {{"metadata_sha256", pins["metadata_sha256"]}, {"types", nlohmann::json::array()}}},
                                   {"runtime_type_shapes",
                                    {{"metadata_sha256", pins["metadata_sha256"]},
                                     {"game_assembly_sha256", pins["game_assembly_sha256"]},
                                     {"classes", shapes},
                                     {"xvalue_boolean_payloads", {{"I32_TRUE", 1}, {"I32_FALSE", 0}}}}}};
    fixtures::write_text(dir / "data/arbeit-ui-map.json", ui_map.dump());
    for (const std::string_view ref : refs) {
        const std::filesystem::path relative = std::filesystem::path(std::string(ref)).lexically_relative("data");
        std::filesystem::create_directories((dir / std::string(ref)).parent_path());
        std::filesystem::copy_file(fixtures::shipped_data() / relative, dir / std::string(ref), std::filesystem::copy_options::overwrite_existing);
    }
}

// The ranges one read touches and the process reads it issues: `read` runs
// twice over the in-memory image (the first warms what a read caches), the
// second is logged.
inline void touched_by(fixtures::MemoryImage& image, const std::filesystem::path& resources,
                       const std::function<void(const mini_torvek::ReadSources& sources)>& read, fixtures::TouchedRanges& ranges,
                       std::size_t& calls) {
    fixtures::FakeProcess fake(image);
    const mini_torvek::ReadSources in_memory{&fake, resources, nullptr, resources.parent_path()};
    read(in_memory);
    fake.clear_log();
    const auto before = fake.read_calls();
    read(in_memory);
    calls = fake.read_calls() - before;
    ranges = fixtures::touched_ranges(fake);
}

// A screen kit's read measured on the kit's in-memory image, then served
// by the fixture game process of that image: `read(pid, sources)` runs once
// (it warms what a read caches, and throws when the screen is not the one
// the bench means), then once more with the image's read log on.
struct KitRead {
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;
    std::unique_ptr<fixtures::FixtureGame> game;
};
template <typename Kit, typename Read>
KitRead kit_read(Kit& k, Read&& read) {
    KitRead out;
    const mini_torvek::ReadSources in_memory = k.sources();
    read(k.image.pid, in_memory);
    k.fake.clear_log();
    const std::size_t before = k.fake.read_calls();
    read(k.image.pid, in_memory);
    out.calls = k.fake.read_calls() - before;
    out.ranges = fixtures::touched_ranges(k.fake);
    out.game = std::make_unique<fixtures::FixtureGame>(k.image, k.client.root);
    return out;
}

// The timed side of a kit world (a kit `k`, its KitRead `measured` and
// `observe(pid, sources)`): the read on the fixture game process through
// the real platform layer, on the kit's data root.
template <typename World>
void kit_observe(benchmark::State& state, World& w) {
    const torvek2::paths::RootSourceScope root{[&w] { return w.k.dir.path(); }};
    const mini_torvek::ReadSources live{nullptr, w.k.dir / "resources", nullptr, w.k.dir.path()};
    for (auto _ : state) benchmark::DoNotOptimize(w.observe(w.measured.game->pid(), live));
    state.counters["ranges"] = static_cast<double>(w.measured.ranges.ranges.size());
    state.counters["calls_per_read"] = static_cast<double>(w.measured.calls);
}
// Its bare side: the process opened afresh as each observation opens its
// session (BareOpen), and the same ranges read once each, batched as the
// read batched them.
template <typename World>
void kit_bare(benchmark::State& state, World& w) {
    const std::uint32_t pid = w.measured.game->pid();
    fixtures::BareReads reads(w.measured.ranges);
    for (auto _ : state) {
        const BareOpen opened(pid);
        reads.read(pid);
        benchmark::DoNotOptimize(opened.module());
    }
    state.counters["ranges"] = static_cast<double>(w.measured.ranges.ranges.size());
    state.counters["bytes"] = static_cast<double>(w.measured.ranges.bytes);
}

// A read's touched ranges as a plain reader needs them: the walk (every
// call that read something the read had not read yet) and the checks (each
// batched call of several ranges all of which lie in bytes the read had read
// already: a guarded read checks that nothing it relied on moved by reading
// its watched runs again in one batch, as often as its contract checks). A
// single range read again is dropped: a plain reader reads each byte once
// (a check of a single run is dropped with them, which only makes the bare
// path faster).
struct WalkAndChecks {
    fixtures::TouchedRanges walk;
    fixtures::TouchedRanges checks;
};
inline WalkAndChecks walk_and_checks(const fixtures::TouchedRanges& touched) {
    WalkAndChecks out;
    std::map<std::uint64_t, std::uint64_t> read;  // [begin, end) runs read so far, merged
    const auto covered = [&read](std::uint64_t begin, std::uint64_t end) {
        auto it = read.upper_bound(begin);
        return it != read.begin() && std::prev(it)->second >= end;
    };
    const auto add = [&read](std::uint64_t begin, std::uint64_t end) {
        auto it = read.upper_bound(begin);
        if (it != read.begin() && std::prev(it)->second >= begin) {
            --it;
            begin = it->first;
            end = std::max(end, it->second);
            it = read.erase(it);
        }
        while (it != read.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = read.erase(it);
        }
        read.emplace(begin, end);
    };
    const std::size_t n = touched.ranges.size();
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first;
        while (last < n && touched.calls[last] == touched.calls[first]) ++last;
        bool again = true;
        for (std::size_t i = first; i < last && again; ++i) {
            again = covered(touched.ranges[i].first, touched.ranges[i].first + touched.ranges[i].second);
        }
        if (again && last - first == 1) {
            first = last;
            continue;
        }
        fixtures::TouchedRanges& into = again ? out.checks : out.walk;
        for (std::size_t i = first; i < last; ++i) {
            const auto [address, size] = touched.ranges[i];
            into.ranges.emplace_back(address, size);
            into.calls.push_back(touched.calls[i]);
            into.bytes += size;
            if (!again) add(address, address + size);
        }
        first = last;
    }
    return out;
}

// The plain bare side of a kit world: the process opened afresh as each
// observation opens its session (BareOpen), the read's walk read as a plain
// pointer-chasing reader reads it (fixtures::PlainReads: each byte once, one
// batched call per pointer hop) and each of its checks in one batched call.
template <typename World>
void kit_plain(benchmark::State& state, World& w) {
    const std::uint32_t pid = w.measured.game->pid();
    const WalkAndChecks split = walk_and_checks(w.measured.ranges);
    fixtures::PlainReads walk(split.walk, w.k.image);
    fixtures::BareReads checks(split.checks);
    for (auto _ : state) {
        const BareOpen opened(pid);
        walk.read(pid);
        checks.read(pid);
        benchmark::DoNotOptimize(opened.module());
    }
    state.counters["ranges"] = static_cast<double>(split.walk.ranges.size() + split.checks.ranges.size());
    state.counters["calls_per_read"] = static_cast<double>(walk.calls() + checks.calls());
    state.counters["check_calls"] = static_cast<double>(checks.calls());
}

}  // namespace bench_kit
