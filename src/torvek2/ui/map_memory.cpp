#include "torvek2/ui/map_memory.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "torvek2/ui/map_current_layout.hpp"
#include "torvek2/ui/map_dynamic_targets.hpp"
#include "torvek2/ui/map_quest_actions.hpp"
#include "torvek2/ui/map_resources.hpp"

namespace torvek2 {

using nlohmann::json;

namespace {

// The session seen through the interface of the native UI readers, so the
// window id goes through the one nullable-integer reader.
class NativeUiView final : public mini_torvek::NativeUiSession {
public:
    explicit NativeUiView(mini_torvek::MemorySession& session) : session_(session) {}
    const json& plan() const override { return session_.plan(); }
    std::uint64_t base() const override { return session_.base(); }
    std::string watch(std::uint64_t address, std::size_t size) override { return session_.watch(address, size); }
    mini_torvek::Reader& reader() override { return session_.reader(); }
    const mini_torvek::FieldOffsets& fields(std::uint64_t klass, const json& row) override {
        return session_.fields(klass, row);
    }
    const json& source_shape(const std::string& name, const std::optional<std::string>& ns) override {
        return session_.schema(name, ns);
    }
    void assert_stable() override {
        if (!session_.guards_unchanged()) throw mini_torvek::MapReadPending(std::string(mini_torvek::MSG_MAP_CHANGED_DURING_READ));
    }

private:
    mini_torvek::MemorySession& session_;
};

// Runs an optional part of the snapshot: its value, runtime and key errors
// become the part's missing text; an operating-system failure propagates.
template <class Part>
std::optional<std::string> missing_text(Part&& part) {
    try {
        part();
        return std::nullopt;
    } catch (const mini_torvek::MemoryOsError&) {
        throw;
    } catch (const mini_torvek::MemoryValueError& e) {
        return e.what();
    } catch (const mini_torvek::MemoryRuntimeError& e) {
        return e.what();
    } catch (const mini_torvek::MemoryFieldMissing& e) {
        return e.what();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

// The offset of a declared field; std::out_of_range without one, as a
// missing key of the layout.
template <std::size_t N>
std::uint64_t declared_slot(const mini_torvek::FieldSlots<N>& slots, std::size_t i) {
    const auto at = slots.find(i);
    if (!at) throw std::out_of_range("map::at");
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(*at));
}

}  // namespace

MapMemorySession::MapMemorySession(std::uint32_t pid, std::stop_token stop, mini_torvek::ReaderFactory factory,
                                   mini_torvek::ReadSources sources, RegionTargetsReader regions)
    : mini_torvek::MapMemorySession(pid, std::move(stop), std::move(factory), sources,
                                    reader_rules(sources.data_root)),
      regions_(std::move(regions)) {}

MapMemorySession::MapMemorySession(MapMemorySession& from, Share) : mini_torvek::MapMemorySession(from, Share{}) { take_state(from); }

MapMemorySession::MapMemorySession(MapMemorySession& from, Join) : mini_torvek::MapMemorySession(from, Join{}) { take_state(from); }

void MapMemorySession::take_state(const MapMemorySession& from) {
    regions_ = from.regions_;
    window_rows_ = from.window_rows_;
    declared_classes_ = from.declared_classes_;
    layout_proofs_ = from.layout_proofs_;
}

double MapMemorySession::long_press_threshold() { return hold_threshold(); }

mini_torvek::CharacterContext MapMemorySession::current_context() { return mini_torvek::active_context(reader(), base(), *character_plan_); }

std::pair<std::uint64_t, const mini_torvek::FieldOffsets&> MapMemorySession::presentation_singleton() {
    return singleton("PresentationSingleton", "current_presentation_service_not_ready");
}

const std::pair<std::string, std::string>& MapMemorySession::class_name(std::uint64_t klass) { return reader().class_name(klass); }

std::uint64_t MapMemorySession::declared_class(const json& row) {
    const auto key = std::make_pair(row.value("name", std::string()), row.value("namespace", std::string()));
    if (const auto it = declared_classes_.find(key); it != declared_classes_.end()) return it->second;
    return declared_classes_[key] = mini_torvek::detail::class_of(reader(), base(), row);
}

const mini_torvek::FieldOffsets* MapMemorySession::declared_window(std::uint64_t pointer, const char* name) {
    if (pointer == 0) return nullptr;
    const std::uint64_t klass = reader().u64(pointer);
    auto row = window_rows_.find(name);
    if (row == window_rows_.end()) row = window_rows_.emplace(name, &schema(name)).first;
    const mini_torvek::FieldOffsets& offsets = fields(klass, *row->second);
    object_window(pointer, klass);
    return &offsets;
}

void MapMemorySession::open_marker_windows(std::uint64_t pointer) {
    const auto follow = [&](std::uint64_t object, const mini_torvek::FieldOffsets* offsets, const char* name) -> std::uint64_t {
        if (offsets == nullptr) return 0;
        const auto at = offsets->find(name);
        return at == offsets->end() ? 0 : reader().u64(object + static_cast<std::uint64_t>(static_cast<std::int64_t>(at->second)));
    };
    const std::uint64_t detail = follow(pointer, declared_window(pointer, "MapMarkerControlData"), "LocationDetailControlData");
    const std::uint64_t base_data =
        follow(detail, declared_window(detail, "LocationDetailControlData"), "<BaseData>k__BackingField");
    const mini_torvek::FieldOffsets* base_fields = declared_window(base_data, "LocationDetailBaseData");
    declared_window(follow(base_data, base_fields, "locationDetailEventBuilder"), "LocationDetailEventBuilder");
    const std::uint64_t event = follow(base_data, base_fields, "<MoveButtonEvent>k__BackingField");
    if (event != 0) {
        const std::uint64_t klass = reader().u64(event);
        if (class_is(klass, map_quest_actions::AUTOPLAY_EVENT, map_quest_actions::AUTOPLAY_EVENT_NAMESPACE) ||
            class_is(klass, "BeginShortCutRequested", "MM.Client.Presentation.EventDefinitions.Integrations")) {
            object_window(event, klass);
        }
    }
}

std::vector<const mini_torvek::FieldOffsets*> MapMemorySession::declared_windows(const std::vector<std::uint64_t>& pointers,
                                                                                 const char* name) {
    auto row = window_rows_.find(name);
    if (row == window_rows_.end()) row = window_rows_.emplace(name, &schema(name)).first;
    const std::vector<std::uint64_t> klasses = class_words(pointers);
    std::vector<const mini_torvek::FieldOffsets*> out(pointers.size(), nullptr);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> objects;
    for (std::size_t i = 0; i < pointers.size(); ++i) {
        if (pointers[i] == 0) continue;
        try {
            out[i] = &fields(klasses[i], *row->second);
        } catch (const mini_torvek::MemoryOsError&) {
            // A class that does not fit (or cannot be read) is refused by the
            // marker's own reads, in their words.
            continue;
        } catch (const mini_torvek::MemoryValueError&) {
            continue;
        } catch (const mini_torvek::MemoryFieldMissing&) {
            continue;
        }
        objects.emplace_back(pointers[i], klasses[i]);
    }
    object_windows(objects);
    return out;
}

void MapMemorySession::open_markers(const std::vector<std::uint64_t>& pointers) {
    // The objects of every marker, level by level, each level in batched
    // reads; the same windows open_marker_windows opens for one marker, and
    // it opens what is left here. A read a batch cannot make leaves the rest
    // to the markers' own reads, which fail as they always did.
    if (!reading_) return;
    listed_left_ = static_cast<std::size_t>(std::count_if(pointers.begin(), pointers.end(), [](std::uint64_t p) { return p != 0; }));
    section_.markers.reserve(listed_left_);
    const auto follow = [&](const std::vector<std::uint64_t>& objects, const std::vector<const mini_torvek::FieldOffsets*>& offsets,
                            const char* name) {
        std::vector<std::uint64_t> out(objects.size(), 0);
        // The objects of a level share one layout: the name is looked up once per layout.
        const mini_torvek::FieldOffsets* looked_up = nullptr;
        std::optional<std::int32_t> at;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (offsets[i] == nullptr) continue;
            if (offsets[i] != looked_up) {
                looked_up = offsets[i];
                const auto found = looked_up->find(name);
                at = found == looked_up->end() ? std::nullopt : std::optional<std::int32_t>(found->second);
            }
            if (at) out[i] = reader().u64(objects[i] + static_cast<std::uint64_t>(static_cast<std::int64_t>(*at)));
        }
        return out;
    };
    opened_markers_.clear();
    try {
        const auto marker_fields = declared_windows(pointers, "MapMarkerControlData");
        const auto details = follow(pointers, marker_fields, "LocationDetailControlData");
        const auto detail_fields = declared_windows(details, "LocationDetailControlData");
        const auto base_data = follow(details, detail_fields, "<BaseData>k__BackingField");
        const auto quest_data = follow(details, detail_fields, "<QuestData>k__BackingField");
        const auto base_fields = declared_windows(base_data, "LocationDetailBaseData");
        const auto builders = follow(base_data, base_fields, "locationDetailEventBuilder");
        const auto events = follow(base_data, base_fields, "<MoveButtonEvent>k__BackingField");
        const auto builder_fields = declared_windows(builders, "LocationDetailEventBuilder");
        // The texts the markers' own reads decode.
        std::vector<std::uint64_t> texts;
        for (const char* field : {"Title", "MapMarkerId", "ButtonLabel"}) {
            const auto pointers_of = follow(base_data, base_fields, field);
            texts.insert(texts.end(), pointers_of.begin(), pointers_of.end());
        }
        const auto battlefields = follow(builders, builder_fields, "battlefieldEntranceId");
        texts.insert(texts.end(), battlefields.begin(), battlefields.end());
        string_windows(texts);
        // The quest data holding each marker key: its class is proven by the
        // marker's own read, the window only holds the bytes that read takes.
        const std::vector<std::uint64_t> data_classes = class_words(quest_data);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> data_objects;
        for (std::size_t i = 0; i < quest_data.size(); ++i) {
            if (quest_data[i] == 0) continue;
            try {
                reader().layout(data_classes[i]);
                data_objects.emplace_back(quest_data[i], data_classes[i]);
            } catch (const mini_torvek::MemoryOsError&) {
            } catch (const mini_torvek::MemoryValueError&) {
            }
        }
        object_windows(data_objects);
        const std::vector<std::uint64_t> event_classes = class_words(events);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
        std::vector<bool> event_known(events.size(), true);
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i] == 0) continue;
            const std::uint64_t klass = event_classes[i];
            try {
                if (class_is(klass, map_quest_actions::AUTOPLAY_EVENT, map_quest_actions::AUTOPLAY_EVENT_NAMESPACE) ||
                    class_is(klass, "BeginShortCutRequested", "MM.Client.Presentation.EventDefinitions.Integrations")) {
                    moves.emplace_back(events[i], klass);
                }
            } catch (const mini_torvek::MemoryOsError&) {
                event_known[i] = false;
            } catch (const mini_torvek::MemoryValueError&) {
                event_known[i] = false;
            }
        }
        object_windows(moves);
        // A marker whose every object got its window (or is null) needs no
        // second pass; one the batch left anything out of opens it itself.
        for (std::size_t i = 0; i < pointers.size(); ++i) {
            const bool whole = pointers[i] != 0 && marker_fields[i] != nullptr && (details[i] == 0 || detail_fields[i] != nullptr) &&
                               (base_data[i] == 0 || base_fields[i] != nullptr) &&
                               (builders[i] == 0 || builder_fields[i] != nullptr) && event_known[i];
            if (whole) opened_markers_.push_back(pointers[i]);
        }
        std::sort(opened_markers_.begin(), opened_markers_.end());
    } catch (const mini_torvek::MemoryOsError&) {
        opened_markers_.clear();
    } catch (const mini_torvek::MemoryValueError&) {
        opened_markers_.clear();
    } catch (const mini_torvek::MemoryFieldMissing&) {
        opened_markers_.clear();
    }
}

json MapMemorySession::marker(std::uint64_t pointer) {
    MapMarkerRecord record = marker_record(pointer);
    json out = to_json(record);
    // The listed markers come first, in the snapshot's order; a selected
    // marker read after them is not one of the list.
    if (listed_left_ > 0) {
        --listed_left_;
        section_.markers.push_back(std::move(record));
    }
    return out;
}

MapMarkerRecord MapMemorySession::marker_record(std::uint64_t pointer) {
    // Each object of the marker is read whole, once; the fields below are
    // decoded from those bytes. An object that does not fit its declaration
    // gets no window: the field reads below refuse it in their own words.
    if (reading_ && !std::binary_search(opened_markers_.begin(), opened_markers_.end(), pointer)) {
        try {
            open_marker_windows(pointer);
        } catch (const mini_torvek::MemoryValueError&) {
        } catch (const mini_torvek::MemoryFieldMissing&) {
        }
    }
    MapMarkerRecord out;
    out.fields = marker_fields(pointer);
    if (!out.fields.detail) return out;
    // The record's objects as the application's marker read them.
    const std::uint64_t base_data = last_marker_.base_data;
    const std::uint64_t detail_pointer = last_marker_.detail;
    const auto& b = extension_slots_.base.of(object_fields(base_data, "LocationDetailBaseData", extension_slots_.base_row));
    const std::uint64_t event = reader().u64(base_data + b.offset(ExtensionSlots::MOVE_EVENT));
    const std::uint64_t builder = mini_torvek::little_endian(watch(base_data + declared_slot(b, ExtensionSlots::EVENT_BUILDER), 8), 0, 8);
    std::optional<map_quest_actions::BuilderIdentity> identity;
    if (builder != 0) {
        const mini_torvek::FieldOffsets& e = object_fields(builder, "LocationDetailEventBuilder", extension_slots_.builder_row);
        const auto& sheets = extension_slots_.sheets.of(e);
        // The four 4-byte sheet fields, adjacent ones watched as one range.
        std::array<std::int64_t, 4> at{};
        for (std::size_t i = 0; i < at.size(); ++i) at[i] = static_cast<std::int64_t>(declared_slot(sheets, i));
        std::array<std::int64_t, 4> sorted = at;
        std::sort(sorted.begin(), sorted.end());
        std::array<std::uint64_t, 4> sheet_values{};
        for (std::size_t i = 0; i < sorted.size();) {
            std::size_t j = i + 1;
            while (j < sorted.size() && sorted[j] == sorted[j - 1] + 4) ++j;
            const std::string bytes = watch(builder + static_cast<std::uint64_t>(sorted[i]), 4 * (j - i));
            for (std::size_t k = i; k < j; ++k) {
                for (std::size_t f = 0; f < at.size(); ++f) {
                    if (at[f] == sorted[k]) sheet_values[f] = mini_torvek::little_endian(bytes, 4 * (k - i), 4);
                }
            }
            i = j;
        }
        MapMarkerRecord::BuilderMembers& members = out.builder.emplace();
        members.moon_gate_id = static_cast<std::uint32_t>(sheet_values[2]);
        members.facility_type_raw = static_cast<std::int32_t>(static_cast<std::uint32_t>(sheet_values[3]));
        const auto missing = missing_text([&] { identity = map_quest_actions::read_builder_identity(*this, builder, e); });
        if (missing) {
            identity.reset();
            members.identity_missing = *missing;
        } else {
            members.identity = identity;
        }
    }
    map_dynamic_targets::MarkerScope& scope = out.quest_marker_scope;
    const auto scope_missing = missing_text([&] {
        std::optional<std::int64_t> builder_instance;
        if (identity) builder_instance = identity->quest_instance_id;
        scope = map_dynamic_targets::read_quest_marker_scope(
            *this, detail_pointer, object_fields(detail_pointer, "LocationDetailControlData", extension_slots_.detail_row), builder_instance);
    });
    if (scope_missing) {
        scope = {};
        scope.missing = *scope_missing;
    }
    map_quest_actions::AutoplayTarget& target = out.quest_autoplay;
    const auto missing = missing_text([&] { target = map_quest_actions::read_current_autoplay(*this, event, identity); });
    if (missing) {
        target = {};
        target.missing = *missing;
        target.failed = true;
    }
    return out;
}

const RootDocument& MapMemorySession::rule_document(std::string_view relative,
                                                   const std::function<void(const std::string& digest)>& check) {
    if (!reading_) return rule_document_ = root_document(sources().data_root, relative, check);
    if (const auto it = rule_documents_.find(relative); it != rule_documents_.end()) return it->second;
    return rule_documents_.emplace(std::string(relative), root_document(sources().data_root, relative, check)).first->second;
}

json MapMemorySession::panel_layout(std::uint64_t selected_detail) { return panel(selected_detail); }

json MapMemorySession::read(bool include_map) { return read(include_map, json()); }

json MapMemorySession::read(bool include_map, const json& region_requests) {
    region_requests_ = region_requests.is_null() ? nullptr : &region_requests;
    section_.markers.clear();
    listed_left_ = 0;
    proven_marker_keys_.clear();
    opened_markers_.clear();
    reading_ = true;
    struct Reset {
        MapMemorySession& session;
        ~Reset() {
            session.reader().set_read_ahead(nullptr);
            session.region_requests_ = nullptr;
            session.reading_ = false;
            session.opened_markers_.clear();
            session.rule_documents_.clear();
            session.clear_windows();
        }
    } reset{*this};
    // The ranges the last read of this kind touched, read in one batch
    // first; finish_snapshot stops reading ahead before the final proof.
    if (plans_) {
        mini_torvek::Reader& r = reader();
        ahead_.load(r, *plans_, r.started_at_text());
        r.set_read_ahead(&ahead_);
    }
    return mini_torvek::MapMemorySession::read(include_map);
}

std::string MapMemorySession::array_refusal(const std::string&, const std::string& name, std::uint64_t,
                                            std::uint32_t, const std::optional<std::string>&,
                                            std::optional<std::uint32_t>, std::optional<std::uint64_t>) const {
    return std::string(MSG_MAP_ARRAY_REFUSED) + name;
}

std::optional<std::int32_t> MapMemorySession::panel_window_id(std::uint64_t handle, const mini_torvek::FieldOffsets&) {
    NativeUiView view(*this);
    return mini_torvek::read_nullable_int32(view, handle, schema("MMMLUIHandle"), "WindowId");
}

double MapMemorySession::long_press_missing(const char* reason) { throw mini_torvek::MapReadPending(reason); }

void MapMemorySession::add_hold_threshold(json& snapshot) {
    try {
        snapshot["hold_threshold"] = hold_threshold();
    } catch (const mini_torvek::MapReadPending& e) {
        // Not ready is a reason to wait, never a default duration.
        snapshot["hold_threshold_missing"] = e.what();
    }
}

void MapMemorySession::extend_character(json& snapshot, const mini_torvek::CharacterContext& context) {
    json state;
    const auto missing = missing_text([&] { state = map_quest_actions::read_active_autoplay(*this, context); });
    if (missing) {
        snapshot["current_autoplay_missing"] = *missing;
    } else {
        snapshot["current_autoplay"] = std::move(state);
    }
}

void MapMemorySession::finish_snapshot(json& snapshot, const mini_torvek::CharacterContext& context) {
    if (snapshot.value("map_ready", false)) {
        // Value errors, not-ready reads and missing keys are the layout's
        // missing text; anything else (a stop, an OS failure) fails the read.
        std::optional<std::string> missing;
        try {
            snapshot["current_map_layout"] = read_current_layout(*this);
        } catch (const mini_torvek::MemoryValueError& e) {
            missing = e.what();
        } catch (const mini_torvek::MapReadPending& e) {
            missing = e.what();
        } catch (const mini_torvek::MemoryFieldMissing& e) {
            missing = e.what();
        } catch (const std::invalid_argument& e) {
            missing = e.what();
        } catch (const std::out_of_range& e) {
            missing = e.what();
        }
        if (missing) snapshot["current_map_layout_missing"] = *missing;
    }
    if (region_requests_ != nullptr) {
        if (!regions_) throw std::runtime_error(std::string(MSG_REGION_READER_MISSING));
        snapshot["typed_region_targets"] = regions_(*this, snapshot, *region_requests_, context);
    }
    // The final proof that follows reads the process itself.
    mini_torvek::Reader& r = reader();
    if (plans_ && r.read_ahead() == &ahead_) {
        r.set_read_ahead(nullptr);
        plans_->keep(r.pid(), r.started_at_text(), ahead_);
    }
}

}  // namespace torvek2
