#include "mini_torvek/memory/native_ui_read.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/memory/native_canvas_rules.hpp"
#include "mini_torvek/memory/ui_json.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t UNITY_MODULE_TABLE = 4096;
constexpr std::uint32_t PE_EXECUTE = 0x20000000;
constexpr std::uint64_t CHANGE_BIT_GLOBAL = 0x1A914A0;
constexpr std::size_t ENTRY_COMPARE_BYTES = 16;
constexpr std::size_t MAX_TRANSFORM_CHAIN = 128;
constexpr std::int64_t MAX_TRANSFORM_INDEX = 100000;

// Pinned getters and internal bodies of this module's reads.
constexpr std::uint64_t RECT_GETTER = 0x86430, RECT_GETTER_SIZE = 317;
constexpr std::uint64_t POSITION_GETTER = 0x8C3A0, POSITION_GETTER_SIZE = 329;
constexpr std::uint64_t GAME_OBJECT_GETTER = 0xE6330, GAME_OBJECT_GETTER_SIZE = 365;
constexpr std::uint64_t ACTIVE_GETTER = 0xEF540, ACTIVE_GETTER_SIZE = 298;
constexpr std::uint64_t ACTIVE_BODY = 0x298070, ACTIVE_BODY_SIZE = 206;
constexpr std::pair<std::uint64_t, std::size_t> WORLD_BODIES[] = {{0x5469B0, 63}, {0x546750, 420}, {0x54C680, 422}};

const char* const WORLD_SOURCE = "named pinned RectTransform/Transform getter data and clean current TRS hierarchy";

std::string unity_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// The folder part and the file part of a module path in either form.
std::pair<std::string, std::string> unity_split_path(const std::string& path) {
    const auto cut = path.find_last_of("\\/");
    if (cut == std::string::npos) return {"", path};
    return {path.substr(0, cut), path.substr(cut + 1)};
}

std::string unity_resolved_folder(const std::string& folder) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::path(folder.empty() ? "." : folder), ec);
    return ec ? folder : resolved.string();
}

std::uint64_t nui_le(std::string_view b, std::size_t at, int width) { return little_endian(b, at, width); }

double nui_f32(std::string_view b, std::size_t at) {
    float v = 0;
    const auto bits = static_cast<std::uint32_t>(nui_le(b, at, 4));
    std::memcpy(&v, &bits, 4);
    return v;
}

[[noreturn]] void nui_refuse(std::string_view message) { throw MemoryValueError(message); }

}  // namespace

// ---- the current UI source file ----

const json& current_ui_source() {
    static std::once_flag once;
    static json source;
    std::call_once(once, [] {
        try {
            source = base::read_json_file_strict(resource_dir() / CURRENT_UI_SOURCE_FILE);
        } catch (const std::exception& e) {
            throw MemoryValueError(std::string("Current UI source file unavailable: ") + e.what());
        }
    });
    return source;
}

const json& craft_sources() {
    static const json none;
    const json& source = current_ui_source();
    const auto it = source.find("craft");
    return it == source.end() ? none : *it;
}

// ---- module binding ----

static std::pair<std::uint64_t, std::string> find_unity_module(Reader& reader) {
    std::vector<std::uint64_t> table(UNITY_MODULE_TABLE);
    const auto list = reader.api().enum_process_modules_ex(reader.handle(), table, platform::LIST_MODULES_ALL);
    if (list.error != platform::ERROR_SUCCESS) throw MemoryOsError(list.error, "Read-only Unity UI module query failed");
    if (list.bytes_needed > UNITY_MODULE_TABLE * sizeof(std::uint64_t)) nui_refuse("Unity UI module query exceeds bound");
    const std::string game_folder = unity_resolved_folder(unity_split_path(reader.image()).first);
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (std::size_t i = 0; i < list.bytes_needed / sizeof(std::uint64_t); ++i) {
        const auto name = reader.api().get_module_file_name_ex(reader.handle(), table[i]);
        if (name.error != platform::ERROR_SUCCESS) continue;
        const auto [folder, file] = unity_split_path(name.text);
        if (unity_lower(file) != "unityplayer.dll") continue;
        if (unity_resolved_folder(folder) != game_folder) nui_refuse("Current Unity UI module belongs to a different installation");
        found.emplace_back(table[i], name.text);
    }
    if (found.size() != 1) nui_refuse("Exact current Unity UI module unavailable");
    return found.front();
}

std::pair<std::uint64_t, std::string> unity_module(Reader& reader) { return reader.known_module("UnityPlayer", find_unity_module); }

NativeUiPins current_ui_pins() {
    const json& native = current_ui_source().at("native_source");
    return {&native, &native.at("game_assembly_sha256")};
}

namespace {

constexpr std::size_t UNITY_IMAGES_KEPT = 2;

struct KeptUnityImage {
    std::string path;
    platform::FileIdentity identity;
    std::shared_ptr<const UnityImage> image;
};

std::mutex unity_images_mutex;                // guards unity_images
std::deque<KeptUnityImage> unity_images;      // oldest first

// The section table and exception directory of a PE32+ file, or why not.
void parse_unity_pe(UnityImage& image) {
    const std::string_view f = image.file;
    const auto pe = f.size() >= 64 ? nui_le(f, 60, 4) : f.size();
    if (pe > f.size() || f.size() - pe < 4 || f.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
        image.layout_fault = "Pinned Unity UI PE signature missing";
        return;
    }
    const std::string_view changed = "Pinned Unity UI PE layout changed";
    if (f.size() - pe < 24 + 2) {
        image.layout_fault = changed;
        return;
    }
    const auto count = nui_le(f, pe + 6, 2);
    const auto optional_size = nui_le(f, pe + 20, 2);
    const std::size_t optional = pe + 24;
    if (count < 1 || count > 96 || nui_le(f, optional, 2) != 0x20B || optional_size < 112 + 4 * 8 || f.size() - optional < optional_size ||
        nui_le(f, optional + 108, 4) < 4) {
        image.layout_fault = changed;
        return;
    }
    const std::size_t headers = optional + optional_size;
    if ((f.size() - headers) / 40 < count) {
        image.layout_fault = changed;
        return;
    }
    image.exception_rva = static_cast<std::uint32_t>(nui_le(f, optional + 112 + 3 * 8, 4));
    image.exception_size = static_cast<std::uint32_t>(nui_le(f, optional + 112 + 3 * 8 + 4, 4));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t h = headers + 40 * i;
        image.sections.push_back({static_cast<std::uint32_t>(nui_le(f, h + 12, 4)), static_cast<std::uint32_t>(nui_le(f, h + 8, 4)),
                                  static_cast<std::uint32_t>(nui_le(f, h + 20, 4)), static_cast<std::uint32_t>(nui_le(f, h + 16, 4)),
                                  static_cast<std::uint32_t>(nui_le(f, h + 36, 4))});
    }
}

}  // namespace

std::shared_ptr<const UnityImage> unity_image(const std::string& path) {
    try {
        // A kept (regular) file is known by the identity of the entry (links
        // not followed, as the opening below does not follow them): one
        // look, no opening. Anything else is opened, read and checked.
        if (const auto now = platform::file_identity(path)) {
            std::lock_guard lock(unity_images_mutex);
            for (const KeptUnityImage& kept : unity_images) {
                if (kept.path == path && kept.identity == *now) return kept.image;
            }
        }
        platform::ReadOnlyFile file(path);
        const platform::FileIdentity before = file.identity();
        auto image = std::make_shared<UnityImage>();
        image->file = file.read_at_most(static_cast<std::size_t>(-1));
        image->sha256 = base::sha256_hex(image->file);
        parse_unity_pe(*image);
        // A file written to while it was read is used once, never kept.
        if (before.is_regular && file.identity() == before) {
            std::lock_guard lock(unity_images_mutex);
            std::erase_if(unity_images, [&path](const KeptUnityImage& kept) { return kept.path == path; });
            unity_images.push_back({path, before, image});
            while (unity_images.size() > UNITY_IMAGES_KEPT) unity_images.pop_front();
        }
        return image;
    } catch (const std::system_error& e) {
        throw MemoryOsError(static_cast<std::uint32_t>(e.code().value()), "Cannot read client file: " + path);
    }
}

NativeUnityUI::NativeUnityUI(NativeUiSession& session, const UnityModuleLookup& lookup, NativeUiPins pins)
    : session_(session), pins_(pins) {
    const json& native = *pins_.native_source;
    std::string path;
    std::tie(unity_base_, path) = (lookup ? lookup : UnityModuleLookup(unity_module))(session_.reader());
    image_ = unity_image(path);
    if (image_->sha256 != ui_text(native, "unity_player_sha256")) nui_refuse("Current Unity UI module source changed");
    if (!image_->layout_fault.empty()) nui_refuse(image_->layout_fault);
}

// ---- pinned code ----

std::string NativeUnityUI::file_bytes(std::uint64_t offset, std::size_t size, bool executable) const {
    const std::string& file = image_->file;
    for (const PeSectionHeader& s : image_->sections) {
        const std::uint64_t extent = std::min(s.virtual_size, s.raw_size);
        if (offset < s.virtual_address || offset - s.virtual_address > extent || size > extent - (offset - s.virtual_address)) continue;
        if (executable && (s.characteristics & PE_EXECUTE) == 0) continue;
        const std::uint64_t at = s.raw_pointer + (offset - s.virtual_address);
        if (at > file.size() || size > file.size() - at) continue;
        return file.substr(at, size);
    }
    nui_refuse("Named UI getter lies outside pinned executable section");
}

std::uint64_t NativeUnityUI::resolved(const std::string& owner, const std::string& method) {
    const json* row = nullptr;
    int matches = 0;
    for (const json& w : ui_rows(*pins_.native_source, "wrappers")) {
        if (ui_text(w, "owner") == owner && ui_text(w, "method") == method) {
            row = &w;
            ++matches;
        }
    }
    if (matches != 1) nui_refuse("No source-pinned named UI getter");
    Reader& r = session_.reader();
    const std::uint64_t base = session_.base();
    // The row's addresses are relative to the module; one that is no
    // address at all is a changed pin, refused as the wrapper it names.
    const auto rva = [&](const char* key, const char* refusal) {
        const auto at = ui_whole(*row, key);
        if (!at || *at < 0) nui_refuse(refusal);
        return static_cast<std::uint64_t>(*at);
    };
    std::string raw;
    try {
        raw = base::from_hex(ui_text(*row, "raw_hex"));
    } catch (const std::invalid_argument&) {
        nui_refuse("Current named UI getter wrapper changed");
    }
    if (raw.empty() || r.read(base + rva("wrapper_rva", "Current named UI getter wrapper changed"), raw.size()) != raw) {
        nui_refuse("Current named UI getter wrapper changed");
    }
    const std::string icall = ui_text(*row, "icall_name");
    const std::string name = icall + std::string(1, '\0');
    if (r.read(base + rva("name_rva", "Current named UI getter resolver string changed"), name.size()) != name) {
        nui_refuse("Current named UI getter resolver string changed");
    }
    const std::uint64_t slot = watch_u64(base + rva("cache_rva", "Current named UI getter wrapper changed"));
    if (slot == 0) throw MapReadPending("Named UI getter cache unresolved; resolver invocation is forbidden");
    const std::uint64_t offset = slot - unity_base_;
    if (slot < unity_base_ || r.read(slot, ENTRY_COMPARE_BYTES) != file_bytes(offset, ENTRY_COMPARE_BYTES)) {
        nui_refuse("Current native UI getter entry changed");
    }
    return offset;
}

void NativeUnityUI::pinned_entry(const std::string& owner, const std::string& method, std::uint64_t offset, std::size_t size) {
    const auto key = std::make_tuple(owner + "." + method, offset, size);
    if (proven_entries_.contains(key)) return;
    if (resolved(owner, method) != offset) nui_refuse("Named native UI getter does not match the inspected data-layout candidate");
    if (session_.reader().read(unity_base_ + offset, size) != file_bytes(offset, size)) nui_refuse("Current native getter body changed");
    proven_entries_.insert(key);
}

void NativeUnityUI::pin_body(std::uint64_t offset, std::size_t size, std::string_view message) {
    if (proven_bodies_.contains({offset, size})) return;
    pin_body_now(offset, size, message);
    proven_bodies_.insert({offset, size});
}

void NativeUnityUI::pin_body_now(std::uint64_t offset, std::size_t size, std::string_view message) {
    std::string file;
    try {
        file = file_bytes(offset, size);
    } catch (const MemoryValueError&) {
        nui_refuse(message);
    }
    if (session_.reader().read(unity_base_ + offset, size) != file) nui_refuse(message);
}

std::string NativeUnityUI::function_bytes(std::uint64_t offset, std::size_t limit) {
    const std::uint32_t extent = image_->exception_size;
    const std::string table = extent >= 12 ? file_bytes(image_->exception_rva, extent - extent % 12, false) : "";
    const std::size_t entries = table.size() / 12;
    std::size_t lo = 0, hi = entries;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (nui_le(table, 12 * mid, 4) < offset) lo = mid + 1;
        else hi = mid;
    }
    if (lo == entries) nui_refuse("Named native UI getter lacks a bounded source extent");
    const std::uint64_t start = nui_le(table, 12 * lo, 4);
    const std::uint64_t end = nui_le(table, 12 * lo + 4, 4);
    if (start != offset || end <= start || end - start > limit) nui_refuse("Named native UI getter source extent unsupported");
    const std::string file = file_bytes(offset, end - start);
    if (session_.reader().read(unity_base_ + offset, file.size()) != file) nui_refuse("Current native UI getter body differs from pinned file");
    return file;
}

// ---- guarded reads ----

std::uint64_t NativeUnityUI::watch_u64(std::uint64_t address) { return nui_le(session_.watch(address, 8), 0, 8); }
std::int32_t NativeUnityUI::watch_i32(std::uint64_t address) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(nui_le(session_.watch(address, 4), 0, 4)));
}
std::uint8_t NativeUnityUI::watch_u8(std::uint64_t address) { return static_cast<std::uint8_t>(session_.watch(address, 1)[0]); }

// ---- managed wrappers ----

std::uint64_t NativeUnityUI::cached_ptr_offset(std::uint64_t klass, int max_classes, bool require_component, const char* message) {
    const auto key = std::make_tuple(klass, max_classes, require_component);
    if (const auto known = ptr_offsets_.find(key); known != ptr_offsets_.end()) return known->second;
    Reader& r = session_.reader();
    std::set<std::uint64_t> seen;
    bool component = false;
    for (std::uint64_t k = klass; k != 0 && static_cast<int>(seen.size()) < max_classes && seen.insert(k).second; k = r.u64(k + 88)) {
        const auto& [name, ns] = r.class_name(k);
        if (ns == "UnityEngine" && name == "Component") component = true;
        if (ns == "UnityEngine" && name == "Object") {
            if (require_component && !component) break;
            const FieldOffsets& offsets = session_.fields(k, session_.source_shape("Object", "UnityEngine"));
            const auto it = offsets.find("m_CachedPtr");
            if (it == offsets.end()) nui_refuse(message);
            return ptr_offsets_[key] = static_cast<std::uint64_t>(it->second);
        }
    }
    nui_refuse(message);
}

std::uint64_t NativeUnityUI::native_pointer(std::uint64_t managed, const std::vector<std::string>& expected) {
    if (managed == 0) throw MapReadPending("Current Unity UI object unavailable");
    Reader& r = session_.reader();
    const std::uint64_t klass = r.u64(managed);
    const auto& [name, ns] = r.class_name(klass);
    if (ns != "UnityEngine" || std::find(expected.begin(), expected.end(), name) == expected.end()) {
        nui_refuse("Current Unity UI object type differs from named getter");
    }
    // The class and up to seven ancestors.
    const std::uint64_t offset = cached_ptr_offset(klass, 8, false, "Current Unity object base unavailable");
    const std::uint64_t native = watch_u64(managed + offset);
    if (native == 0) throw MapReadPending("Current Unity UI object was destroyed");
    return native;
}

nlohmann::json NativeUnityUI::rect_world(std::uint64_t managed) {
    pinned_entry("RectTransform", "get_rect_Injected", RECT_GETTER, RECT_GETTER_SIZE);
    pinned_entry("Transform", "get_position_Injected", POSITION_GETTER, POSITION_GETTER_SIZE);
    for (const auto& [offset, size] : WORLD_BODIES) pin_body(offset, size, "Native UI transform source body changed");
    const std::uint64_t native = native_pointer(managed, {"RectTransform"});
    const std::string dirty = session_.watch(native + 240, 2);
    if (dirty[0] != 0 || dirty[1] != 0) throw MapReadPending("Current native rect/anchor data dirty");
    const std::string rect = session_.watch(native + 184, 16);
    const double x = nui_f32(rect, 0), y = nui_f32(rect, 4), w = nui_f32(rect, 8), h = nui_f32(rect, 12);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0)) {
        nui_refuse("Current native local rect invalid");
    }
    const std::string link = session_.watch(native + 56, 12);
    const std::uint64_t hierarchy = nui_le(link, 0, 8);
    std::int64_t index = static_cast<std::int32_t>(static_cast<std::uint32_t>(nui_le(link, 8, 4)));
    if (hierarchy == 0 || watch_u64(hierarchy) == 0) throw MapReadPending("Current native transform hierarchy not initialized");
    const std::uint64_t locals = watch_u64(hierarchy + 24);
    const std::uint64_t parents = watch_u64(hierarchy + 32);
    const std::uint64_t changes = watch_u64(hierarchy + 72);
    const std::int32_t bit = watch_i32(unity_base_ + CHANGE_BIT_GLOBAL);
    if (locals == 0 || parents == 0 || changes == 0 || bit < 0 || bit > 63) nui_refuse("Current native transform arrays/dirty bit unavailable");

    struct Trs {
        std::array<double, 3> position;
        std::array<double, 4> rotation;
        std::array<double, 3> scale;
    };
    std::vector<Trs> chain;
    std::set<std::int64_t> seen;
    while (index >= 0) {
        if (!seen.insert(index).second || index > MAX_TRANSFORM_INDEX || chain.size() == MAX_TRANSFORM_CHAIN) {
            nui_refuse("Current native transform ancestry exceeds bounded source traversal");
        }
        const auto i = static_cast<std::uint64_t>(index);
        if ((watch_u64(changes + 8 * i) >> bit) & 1u) throw MapReadPending("Current native rect ancestor dirty");
        const std::string e = session_.watch(locals + 48 * i, 48);
        chain.push_back({{nui_f32(e, 0), nui_f32(e, 4), nui_f32(e, 8)},
                         {nui_f32(e, 16), nui_f32(e, 20), nui_f32(e, 24), nui_f32(e, 28)},
                         {nui_f32(e, 32), nui_f32(e, 36), nui_f32(e, 40)}});
        index = watch_i32(parents + 4 * i);
    }
    std::vector<std::array<double, 3>> corners = {{x, y, 0}, {x + w, y, 0}, {x + w, y + h, 0}, {x, y + h, 0}};
    for (const Trs& t : chain) {
        const auto finite = [](const auto& values) { return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); }); };
        if (!finite(t.position) || !finite(t.rotation) || !finite(t.scale)) nui_refuse("Current native transform contains nonfinite values");
        const auto& q = t.rotation;
        const double norm = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
        if (std::fabs(norm - 1.0) > 0.0001 || !(t.scale[0] > 0 && t.scale[1] > 0 && t.scale[2] > 0)) {
            nui_refuse("Current native UI quaternion/scale unsupported");
        }
        apply_trs(corners, t.position, t.rotation, t.scale);
        for (const auto& c : corners) {
            if (!finite(c)) nui_refuse("Current native transform contains nonfinite values");
        }
    }
    session_.assert_stable();
    json out_corners = json::array();
    for (const auto& c : corners) out_corners.push_back({c[0], c[1], c[2]});
    return {{"corners_world", out_corners},
            {"coordinate_space", "world"},
            {"native_pointer", native},
            {"hierarchy", hierarchy},
            {"ancestor_count", chain.size() - 1},
            {"source", WORLD_SOURCE},
            {"source_hashes",
             {{"unity_player_sha256", pins_.native_source->at("unity_player_sha256")},
              {"game_assembly_sha256", *pins_.game_assembly_sha256}}}};
}

std::uint64_t NativeUnityUI::component_game_object(std::uint64_t managed) {
    pinned_entry("Component", "get_gameObject", GAME_OBJECT_GETTER, GAME_OBJECT_GETTER_SIZE);
    if (managed == 0) throw MapReadPending("Current raycast component was destroyed");
    const std::uint64_t offset =
        cached_ptr_offset(session_.reader().u64(managed), 16, true, "Current raycast target is not a source Unity Component");
    const std::uint64_t native = watch_u64(managed + offset);
    if (native == 0) throw MapReadPending("Current raycast component was destroyed");
    const std::uint64_t game_object = watch_u64(native + 48);
    if (game_object == 0) throw MapReadPending("Current raycast GameObject unavailable");
    return game_object;
}

bool NativeUnityUI::native_active_cached(std::uint64_t native_game_object) {
    pinned_entry("GameObject", "get_activeInHierarchy", ACTIVE_GETTER, ACTIVE_GETTER_SIZE);
    pin_body(ACTIVE_BODY, ACTIVE_BODY_SIZE, "Current native active hierarchy source body changed");
    const std::uint8_t active = watch_u8(native_game_object + 87);
    if (active > 1) throw MapReadPending("Current hierarchy activity cache unresolved");
    return active == 1;
}

bool NativeUnityUI::active_cached(std::uint64_t managed_game_object) {
    return native_active_cached(native_pointer(managed_game_object, {"GameObject"}));
}

std::int64_t NativeUnityUI::scalar(std::uint64_t managed, const std::string& owner, const std::string& method) {
    return read_scalar(*this, managed, owner, method);
}

std::uint64_t NativeUnityUI::canvas_for_transform(std::uint64_t managed_transform, const std::vector<std::uint64_t>& managed_canvases) {
    return mini_torvek::canvas_for_transform(*this, managed_transform, managed_canvases);
}

json NativeUnityUI::overlay_rect(std::uint64_t managed_rect, std::uint64_t canvas, const std::array<std::int64_t, 2>& viewport,
                                 bool allow_clipped, bool native_canvas) {
    return mini_torvek::overlay_rect(*this, managed_rect, canvas, viewport, allow_clipped, native_canvas);
}

// ---- free functions ----

void apply_trs(std::vector<std::array<double, 3>>& corners, const std::array<double, 3>& position,
               const std::array<double, 4>& rotation, const std::array<double, 3>& scale) {
    const double qx = rotation[0], qy = rotation[1], qz = rotation[2], qw = rotation[3];
    for (auto& c : corners) {
        const double vx = c[0] * scale[0], vy = c[1] * scale[1], vz = c[2] * scale[2];
        // t = 2 (q x v); v' = v + w t + q x t
        const double tx = 2 * (qy * vz - qz * vy), ty = 2 * (qz * vx - qx * vz), tz = 2 * (qx * vy - qy * vx);
        c[0] = vx + qw * tx + (qy * tz - qz * ty) + position[0];
        c[1] = vy + qw * ty + (qz * tx - qx * tz) + position[1];
        c[2] = vz + qw * tz + (qx * ty - qy * tx) + position[2];
    }
}

std::optional<std::int32_t> read_nullable_int32(NativeUiSession& session, std::uint64_t pointer, const json& declaration,
                                                const std::string& field) {
    Reader& r = session.reader();
    const std::uint64_t klass = r.u64(pointer);
    const FieldOffsets& offsets = session.fields(klass, declaration);
    static const json no_fields = json::array();
    const auto listed = declaration.find("fields");
    const json& declared = listed != declaration.end() && listed->is_array() ? *listed : no_fields;
    const json* row = nullptr;
    for (const json& f : declared) {
        if (ui_text(f, "name") == field) row = &f;
    }
    if (row == nullptr || !offsets.contains(field)) nui_refuse("nullable_int32_source_type_mismatch");
    const json& type = ui_member(*row, "type");
    if (ui_whole(type, "type_code") != 21 || ui_text(type, "name") != "Nullable`1" || ui_text(type, "namespace") != "System") {
        nui_refuse("nullable_int32_source_type_mismatch");
    }
    const json& arguments = ui_member(type, "arguments");
    if (!arguments.is_array() || arguments.size() != 1 || ui_whole(arguments[0], "type_code") != 8 || ui_whole(arguments[0], "attributes") != 0) {
        nui_refuse("nullable_int32_source_argument_mismatch");
    }
    const auto position = ui_whole(*row, "index", 0);
    if (!position || *position < 0) nui_refuse("nullable_int32_source_type_mismatch");
    const std::uint64_t table = r.u64(klass + 128);
    const std::string entry = r.read(table + 32 * static_cast<std::uint64_t>(*position), 32);
    const std::uint64_t field_type = nui_le(entry, 8, 8);
    if (((r.u32(field_type + 8) >> 16) & 0xFF) != 21) nui_refuse("nullable_int32_current_type_mismatch");
    const std::uint64_t generic = r.u64(field_type);
    if (generic == 0) nui_refuse("current_nullable_int32_generic_missing");
    const std::uint64_t closed = nui_le(session.watch(generic + 24, 8), 0, 8);
    if (closed == 0) nui_refuse("current_nullable_int32_closed_class_not_initialized");
    if (r.class_name(closed) != std::make_pair(std::string("Nullable`1"), std::string("System"))) {
        nui_refuse("current_nullable_int32_closed_class_mismatch");
    }
    const ClassLayout& nullable = r.layout(closed);
    if (nullable.fields.size() != 2 || nullable.fields[0].name != "hasValue" || nullable.fields[1].name != "value" ||
        nullable.fields[0].type_code != 2 || nullable.fields[1].type_code != 8) {
        nui_refuse("current_nullable_int32_field_types_changed");
    }
    const std::int64_t own = offsets.at(field);
    std::optional<std::int64_t> next;
    for (const json& f : declared) {
        const std::int64_t o = ui_whole(f, "offset").value_or(-1);
        if (o > own && (!next || o < *next)) next = o;
    }
    const std::int64_t has = nullable.fields[0].offset - 16;
    const std::int64_t value = nullable.fields[1].offset - 16;
    if (!next || *next - own != 8 || has < 0 || has > 7 || value < 0 || value > 4 || (has >= value && has < value + 4)) {
        nui_refuse("current_nullable_int32_offsets_outside_source_span");
    }
    const std::string bytes = session.watch(pointer + static_cast<std::uint64_t>(own), 8);
    const auto presence = static_cast<unsigned char>(bytes[static_cast<std::size_t>(has)]);
    if (presence > 1) nui_refuse("current_nullable_int32_presence_tag_invalid");
    if (presence == 0) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(nui_le(bytes, static_cast<std::size_t>(value), 4)));
}

}  // namespace mini_torvek
