#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include "fixtures/fake_process.hpp"
#include "fixtures/game_stand_in/quest_world.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/liveio/map_observer.hpp"
#include "torvek2/ui/map_memory.hpp"
#include "torvek2/ui/paths.hpp"
#include "platform/process_memory.hpp"

namespace torvek2 {
namespace {
TEST(QuestWorldDebug, MapReadsInMemoryAndLive) {
    const fixtures::ShippedResourceScope resources;
    const paths::RootSourceScope root([] { return std::filesystem::path(TORVEK_BIN_DIR); });
    fixtures::TempDir dir;
    auto world = fixtures::QuestWorld::create(dir / "world");
    {
        base::VirtualClock clock;
        auto sessions = torvek2::engine_map_sessions({}, {});
        const auto once = [&](const char* label) {
            torvek2::MapObservationProvider provider(nlohmann::json(world->pid()), "run", std::nullopt, sessions, {}, clock);
            torvek2::MapReadRequest request;
            request.allow_process_read = true;
            request.include_map = false;
            std::cout << "SHARED " << label << " " << provider.read(request).dump().substr(0, 300) << "\n";
        };
        once("field");
        once("field2");
        const fixtures::MemoryImage before_copy_marker{};
        std::vector<std::uint64_t> before_pages = world->image().changed_pages(before_copy_marker);
        std::map<std::uint64_t, std::string> before;
        for (auto p : before_pages) before[p] = world->image().page_bytes(p);
        world->change([](nlohmann::json& s) { s["pointer"]["point"] = {1700, 100}; });
        std::map<std::string, int> regions;
        for (auto p : world->image().changed_pages(before_copy_marker)) {
            auto it = before.find(p);
            if (it != before.end() && it->second == world->image().page_bytes(p)) continue;
            char buf[64];
            if (p >= 0x220000000000ull) snprintf(buf, sizeof buf, "arena %llu", (unsigned long long)((p - 0x220000000000ull) >> 26));
            else snprintf(buf, sizeof buf, "region %llx", (unsigned long long)(p >> 32));
            regions[buf]++;
        }
        for (auto& [k, v] : regions) std::cout << "CHANGED " << k << " " << v << "\n";
        once("pointer");
        world->change([](nlohmann::json& s) { s["screen"] = {{"kind", "map"}, {"panel", {{"category", 1}, {"scroll", 0}, {"cards", nlohmann::json::array()}}}}; });
        once("map");
    }
    fixtures::MemoryImage copy;  // the world's image, in memory
    fixtures::FakeProcess fake(const_cast<fixtures::MemoryImage&>(world->image()));
    for (int live = 0; live < 2; ++live) {
        try {
            mini_torvek::ReadSources sources;
            if (!live) sources.api = &fake;
            torvek2::MapMemorySession session(live ? world->pid() : world->image().pid, {}, {}, sources);
            std::cout << (live ? "LIVE " : "MEM ") << session.read().dump().substr(0, 300) << "\n";
        } catch (const std::exception& e) {
            std::cout << (live ? "LIVE " : "MEM ") << "error " << e.what() << "\n";
        }
    }
    for (int include = 0; include < 2; ++include) {
        base::VirtualClock clock;
        torvek2::MapObservationProvider provider(nlohmann::json(world->pid()), "run", std::nullopt,
                                                 torvek2::engine_map_sessions({}, {}), {}, clock);
        torvek2::MapReadRequest request;
        request.allow_process_read = true;
        request.include_map = include == 1;
        std::cout << "PROVIDER " << include << " " << provider.read(request).dump().substr(0, 600) << "\n";
    }
    // Compare every stored page with the process.
    platform::ProcessMemoryApi& api = platform::system_process_memory();
    const auto opened = api.open_process(world->pid(), platform::PROCESS_READ_RIGHTS);
    int bad = 0;
    for (const std::uint64_t page : world->image().changed_pages(fixtures::MemoryImage{})) {
        std::string buf(4096, '\0');
        api.read_process_memory(opened.handle, page, buf.data(), 4096);
        if (buf != world->image().page_bytes(page) && bad++ < 5) std::cout << "DIFF page " << std::hex << page << std::dec << "\n";
    }
    std::cout << "bad pages " << bad << "\n";
    api.close_handle(opened.handle);
}
}  // namespace
}  // namespace torvek2
