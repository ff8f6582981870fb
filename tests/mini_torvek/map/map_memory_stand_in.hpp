#pragma once
// The stand-in map held by the synthetic game process: the character and its
// open map are laid out in a real fixture game child, and every change the
// stand-in map makes (after it played the recorded inputs or walked) is
// written into the child through the fixture game's write command. The
// engine reads it with the program's own map memory session on the shipped
// layouts, so the move runs on the same bytes a game would hold.
//
// All objects the map can show are built once: the region's markers, the
// world map's region markers, and one marker for a long-pressed point. A map
// switch points the marker data at the other list; a selection points the
// selected-marker component at its marker; the location panel shows once
// the panel's controller holds the selected marker's detail.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/memory_image.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "map_stand_in.hpp"
#include "mini_torvek/memory/map_memory.hpp"

namespace mini_torvek {

class MemoryMapGame {
public:
    // Lays out `map`'s world (its markers as they are now) for the character
    // `character_id` and starts the game process.
    explicit MemoryMapGame(StandInMap& map, std::uint64_t character_id = 1001) : map_(map) {
        image_.image_path = client_.exe().string();
        fixtures::Il2cppBuilder b(image_, client_.game_assembly());
        fixtures::CharacterDesc who;
        who.character_id = character_id;
        fixtures::CharacterScene character = fixtures::build_character_scene(b, client_, who);

        fixtures::MapDesc desc;
        const auto add = [&desc](const StandInMarker& m) {
            fixtures::MarkerDesc d;
            d.map_x = static_cast<float>(m.x);
            d.map_y = static_cast<float>(m.y);
            d.ratio_min = static_cast<float>(m.ratio_min);
            d.ratio_max = static_cast<float>(m.ratio_max);
            d.detail = !m.detail.is_null();
            if (d.detail) {
                d.title = m.detail.value("title", "");
                d.location_type = m.detail.value("location_type", 1);
                d.builder = m.detail.contains("world_position");
                d.move_enabled = m.detail.value("move_enabled", false);
                d.auto_move_enabled = m.detail.value("auto_move_enabled", false);
                d.target_channel = m.detail.value("target_channel", 0u);
                d.npc = m.detail.value("npc_id", 0u);
                // An approved move is the game's shortcut request with auto-play.
                d.shortcut = m.detail.value("move_event_approved", false);
                if (d.shortcut) d.sheet_ids = {177401910u};
            }
            desc.markers.push_back(d);
        };
        for (const StandInMarker& m : map.region_markers) add(m);
        for (const StandInMarker& m : map.world_markers) add(m);
        const StandInMarker point{"지도 좌표", 0, 0, map.selected_detail(), ""};
        add(point);
        scene_ = fixtures::build_map_scene(b, character, desc);

        const std::size_t regions = map.region_markers.size(), worlds = map.world_markers.size();
        const std::uint64_t marker_class = scene_.classes.at("MapMarkerControlData");
        const auto slice = [&](std::size_t from, std::size_t n) {
            return std::vector<std::uint64_t>(scene_.markers.begin() + static_cast<std::ptrdiff_t>(from),
                                              scene_.markers.begin() + static_cast<std::ptrdiff_t>(from + n));
        };
        region_list_ = b.list(marker_class, slice(0, regions));
        world_list_ = b.list(marker_class, slice(regions, worlds));
        point_marker_ = scene_.markers.back();
        // Each detail as the stand-in's card has it: the target's world
        // position, and no button label (a label names why a move is refused).
        std::vector<const StandInMarker*> all;
        for (const StandInMarker& m : map.region_markers) all.push_back(&m);
        for (const StandInMarker& m : map.world_markers) all.push_back(&m);
        all.push_back(&point);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::uint64_t base = scene_.base_data[i];
            if (base == 0) continue;
            b.u64(base + 32, 0);
            const std::uint64_t builder = image_.read_u64(base + 56);
            const nlohmann::json& at = all[i]->detail.value("world_position", nlohmann::json());
            if (builder != 0 && at.is_array()) {
                b.f32(builder + 16, at[0].get<float>());
                b.f32(builder + 20, at[1].get<float>());
            }
        }

        // The region names the map shows, after the names the scene uses.
        std::vector<std::uint64_t> names;
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(scene_.name_ids.size()); ++i) {
            names.push_back(i == 0 ? 0 : image_.read_u64(scene_.names + 32 + 8 * static_cast<std::uint64_t>(i)));
        }
        const auto name = [&](const std::string& text) {
            const auto id = static_cast<std::int32_t>(names.size());
            names.push_back(b.string(text));
            key_ids_[text] = id;
            resources_[text] = b.string(text == "world" ? "world_map" : text);
        };
        name("world");
        for (const StandInMarker& m : map.world_markers) name(m.region);
        if (!key_ids_.contains(map.region)) name(map.region);
        b.u64(b.static_data(scene_.classes.at("UniqueStringErinn")), b.pointer_array(b.string_class(), names));

        // The panel: the move button's rectangle at scale 1 on the 1080p client.
        b.f32(scene_.service + 24, 1.0f);
        const Rect button = StandInMap::move_button();
        const nlohmann::json& at = scene_.plan.at("layout_values");
        const std::uint64_t values = scene_.values + 32 + 4 * 8 * 1;  // the button's element
        const std::pair<const char*, double> rect[] = {
            {"left", button.left()}, {"top", button.top()}, {"width", button.width()}, {"height", button.height()}};
        for (const auto& [key, value] : rect) b.f32(values + 4 * at.at(key).get<std::uint64_t>(), static_cast<float>(value));
        b.f32(scene_.image_ui + 40, 1920.0f);
        b.f32(scene_.image_ui + 44, 1080.0f);
        b.i32(scene_.meta + 24, static_cast<std::int32_t>(map.world_size));

        sync();
        game_ = std::make_unique<fixtures::FixtureGame>(image_, client_.root);
        map_.after_play = [this] { sync(); };
    }
    ~MemoryMapGame() { map_.after_play = nullptr; }
    MemoryMapGame(const MemoryMapGame&) = delete;
    MemoryMapGame& operator=(const MemoryMapGame&) = delete;

    std::uint32_t pid() const { return game_->pid(); }
    fixtures::FixtureGame& game() { return *game_; }

    // A session the engine opens: the stand-in answers the inputs sent since
    // the last read and walks, then the program's session reads the process.
    std::unique_ptr<MapSnapshotSession> session(std::stop_token stop = {}) {
        ReadSources sources{nullptr, fixtures::shipped_resources(), nullptr, {}};
        return std::make_unique<Session>(map_, std::make_unique<MapMemorySession>(pid(), std::move(stop), ReaderFactory{}, sources));
    }

    // Writes what changed of the stand-in map's state into the game.
    void sync() {
        const StandInMap& s = map_;
        const bool world = s.map_type == 1;
        const std::string key = world ? "world" : s.region;
        put(scene_.visibility + 16, u8(s.open));
        put(scene_.viewing + 16, u32(static_cast<std::uint32_t>(s.channel)));
        put(scene_.viewing + 20, u32(static_cast<std::uint32_t>(s.map_type)));
        put(scene_.viewing + 24, u32(static_cast<std::uint32_t>(key_ids_.at(key))));
        put(scene_.meta + 16, u64(resources_.at(key)));
        put(scene_.image_ui + 16, f32(s.cx) + f32(s.cy) + f32(s.zoom));
        put(scene_.marker_data + 24, u64(world ? world_list_ : region_list_));
        put(scene_.marker_data + 32, f32(s.factor()));
        std::uint64_t chosen = 0, detail = 0;
        if (s.selected && !world) {
            const std::size_t i = *s.selected;
            chosen = i < s.region_markers.size() ? scene_.markers[i] : point_marker_;
            detail = i < s.region_markers.size() ? scene_.details[i] : scene_.details.back();
            if (chosen == point_marker_ && s.pressed_point) {
                put(point_marker_ + 16, f32((*s.pressed_point)[0].get<double>()) + f32((*s.pressed_point)[1].get<double>()));
            }
        }
        for (std::size_t i = 0; i < s.region_markers.size(); ++i) put(scene_.markers[i] + 32, u8(scene_.markers[i] == chosen));
        put(point_marker_ + 32, u8(point_marker_ == chosen));
        put(scene_.selected_component + 16, u64(chosen));
        put(scene_.selected_component + 24, u8(s.long_press));
        put(scene_.controller + 24, u64(s.panel_shown() && !world ? detail : 0));
        put(scene_.location + 16, f32(s.px) + f32(s.py));
        put(scene_.durations + 20, f32(s.hold));
    }

private:
    class Session final : public MapSnapshotSession {
    public:
        Session(StandInMap& map, std::unique_ptr<MapMemorySession> inner) : map_(map), inner_(std::move(inner)) {}
        nlohmann::json read(bool include_map) override {
            map_.check_progress();
            map_.play();
            map_.walk();
            ++map_.reads;
            return inner_->read(include_map);
        }

    private:
        StandInMap& map_;
        std::unique_ptr<MapMemorySession> inner_;
    };

    template <class T>
    static std::string bytes_of(T value) {
        std::string out(sizeof value, '\0');
        std::memcpy(out.data(), &value, sizeof value);
        return out;
    }
    static std::string u8(bool v) { return std::string(1, v ? '\x01' : '\x00'); }
    static std::string u32(std::uint32_t v) { return bytes_of(v); }
    static std::string u64(std::uint64_t v) { return bytes_of(v); }
    static std::string f32(double v) { return bytes_of(static_cast<float>(v)); }

    // One write per changed value: into the image before the game starts,
    // through the game's write command afterwards.
    void put(std::uint64_t address, const std::string& bytes) {
        auto& last = written_[address];
        if (last == bytes) return;
        last = bytes;
        if (game_) {
            game_->write(address, bytes);
        } else {
            image_.write(address, bytes);
        }
    }

    StandInMap& map_;
    fixtures::TempDir dir_;
    fixtures::ClientFolder client_ = fixtures::write_client_folder(dir_ / "client");
    fixtures::MemoryImage image_;
    fixtures::MapScene scene_;
    std::uint64_t region_list_ = 0, world_list_ = 0, point_marker_ = 0;
    std::map<std::string, std::int32_t> key_ids_;
    std::map<std::string, std::uint64_t> resources_;
    std::map<std::uint64_t, std::string> written_;
    std::unique_ptr<fixtures::FixtureGame> game_;
};

}  // namespace mini_torvek
