#pragma once
// The native side of the game's Unity UI objects, read the way Unity's own
// getters would read it, never by calling one. NativeUnityUI pins the
// installed UnityPlayer.dll by its digest and, before each kind of read,
// proves that the game has already resolved the getter through its
// internal-call cache and that the running code of the getter and of the
// internal routines whose data layout the read follows is the code of the
// pinned file. A getter the game never resolved is MapReadPending: nothing
// is resolved, loaded or called on the game's behalf.
//
// Every native value goes through the session's guard list (watch), so the
// session's final stability check covers it; code bytes are compared as they
// are read.
//
// Also here: the loader of current-ui-reader-source.json (loaded once per
// process, thread-safe first load, read-only afterwards) and the reader of
// declared nullable 32-bit integers.
//
// Threads: a NativeUnityUI belongs to the thread that owns its session.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/map_memory.hpp"

namespace mini_torvek {

inline constexpr const char* CURRENT_UI_SOURCE_FILE = "current-ui-reader-source.json";

// The whole current UI source file; throws MemoryValueError when it cannot
// be loaded.
const nlohmann::json& current_ui_source();
// Its `craft` section (null when absent).
const nlohmann::json& craft_sources();

// What NativeUnityUI needs of a read session.
class NativeUiSession : public WatchedSession {
public:
    virtual Reader& reader() = 0;
    // Validates a class against a declared shape; declared field name to offset.
    virtual const FieldOffsets& fields(std::uint64_t klass, const nlohmann::json& row) = 0;
    // The declared shape `name` of namespace `ns`.
    virtual const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns) = 0;
    // Reads every guarded range again; MapReadPending on a change.
    virtual void assert_stable() = 0;
};

// The load address and path of the game's UnityPlayer.dll.
using UnityModuleLookup = std::function<std::pair<std::uint64_t, std::string>(Reader& reader)>;

// The default lookup: the one UnityPlayer.dll among the game's modules, in
// the game executable's own folder.
std::pair<std::uint64_t, std::string> unity_module(Reader& reader);

// Corners transformed by one local transform entry: scaled component-wise,
// rotated by the quaternion (x, y, z, w), then moved.
void apply_trs(std::vector<std::array<double, 3>>& corners, const std::array<double, 3>& position,
               const std::array<double, 4>& rotation, const std::array<double, 3>& scale);

struct PeSectionHeader {
    std::uint32_t virtual_address = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_pointer = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t characteristics = 0;
};

class NativeUnityUI {
public:
    // Binds to the game's UnityPlayer.dll and verifies the file.
    explicit NativeUnityUI(NativeUiSession& session, const UnityModuleLookup& lookup = unity_module);

    NativeUiSession& session() { return session_; }
    std::uint64_t unity_base() const { return unity_base_; }

    // Bytes of the pinned file at a virtual offset (by default only inside
    // an executable section).
    std::string file_bytes(std::uint64_t offset, std::size_t size, bool executable = true) const;
    // The offset of the native function the game resolved for a named getter.
    std::uint64_t resolved(const std::string& owner, const std::string& method);
    // The named getter resolves to `offset` and its running body of `size`
    // bytes is the file's.
    void pinned_entry(const std::string& owner, const std::string& method, std::uint64_t offset, std::size_t size);
    // The running bytes at `offset` equal the file's; else `message`.
    void pin_body(std::uint64_t offset, std::size_t size, const char* message);
    // The native object of a managed UnityEngine object whose class is one of
    // `expected` (names in namespace UnityEngine).
    std::uint64_t native_pointer(std::uint64_t managed, const std::vector<std::string>& expected);
    // World-space corners of a RectTransform's rectangle.
    nlohmann::json rect_world(std::uint64_t managed_rect_transform);
    std::uint64_t component_game_object(std::uint64_t managed_component);
    bool native_active_cached(std::uint64_t native_game_object);
    bool active_cached(std::uint64_t managed_game_object);
    // The exact body of the function starting at `offset`, bounded by the
    // exception table.
    std::string function_bytes(std::uint64_t offset, std::size_t limit = 4096);

    // The canvas rules, run on this object.
    std::int64_t scalar(std::uint64_t managed, const std::string& owner, const std::string& method);
    std::uint64_t canvas_for_transform(std::uint64_t managed_transform, const std::vector<std::uint64_t>& managed_canvases);
    nlohmann::json overlay_rect(std::uint64_t managed_rect, std::uint64_t canvas, const std::array<std::int64_t, 2>& viewport,
                                bool allow_clipped = false, bool native_canvas = false);

    // Guarded little-endian reads through the session.
    std::uint64_t watch_u64(std::uint64_t address);
    std::int32_t watch_i32(std::uint64_t address);
    std::uint8_t watch_u8(std::uint64_t address);

private:
    // The managed object's class and the m_CachedPtr offset of its
    // UnityEngine.Object base; `component` also requires UnityEngine.Component
    // on the way.
    std::uint64_t cached_ptr_offset(std::uint64_t klass, int max_classes, bool require_component, const char* message);

    NativeUiSession& session_;
    std::uint64_t unity_base_ = 0;
    std::string file_;
    std::vector<PeSectionHeader> sections_;
    std::uint32_t exception_rva_ = 0;
    std::uint32_t exception_size_ = 0;
};

// A declared nullable 32-bit integer field of the object at `pointer`:
// its value, or absent. Failures are MemoryValueError with snake_case texts.
std::optional<std::int32_t> read_nullable_int32(NativeUiSession& session, std::uint64_t pointer,
                                                const nlohmann::json& declaration, const std::string& field);

}  // namespace mini_torvek
