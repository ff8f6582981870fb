#pragma once
// Native facts of the game's Escape receivers. This part holds the bounded
// lossy scale: the client computes a Transform's lossy scale in single
// precision, and the quest engine must know on which side of the client's
// "too small to count" threshold that result falls without running the
// client's code. It replays the same arithmetic in double precision with an
// error ball (value, radius) per step, each radius bounding how far the
// client's single-precision result can lie from the value, and reports the
// threshold comparison only when the ball proves it.
//
// MaterialEscapeNative reads the other facts the game's Escape rule needs of
// one back-button handler (tag text, instance id, lossy scale), from
// UnityPlayer's native objects and never by calling Unity, inside a typed
// quest UI session: every value goes through the session's watch list, and
// every getter and body whose data layout a read follows is first proven to
// be the pinned code (data/arbeit-material-escape-native/source-pins.json,
// verified against the digest the program carries before first use).
//
// Threads: the pure functions are pure; a MaterialEscapeNative belongs to
// the thread of its session.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {
class NativeUnityUI;
}
namespace torvek2::quest_ui_actions {
class QuestUIActionSession;
}

namespace torvek2::material_escape_native {

inline constexpr std::string_view SOURCE_REF = "data/arbeit-material-escape-native/source-pins.json";
inline constexpr std::string_view MSG_PINS_CHANGED = "Escape native source pins changed";
inline constexpr std::string_view MSG_SOURCE_VERSION = "Escape native source version differs from current reader";
inline constexpr std::string_view MSG_BODY_MISSING = "Escape native body missing";
inline constexpr std::string_view MSG_BODY_CHANGED = "Current Escape native source body changed: ";
inline constexpr std::string_view MSG_GETTER_UNAVAILABLE = "Escape named getter unavailable";
inline constexpr std::string_view MSG_WRAPPER_CHANGED = "Current Escape named wrapper changed";
inline constexpr std::string_view MSG_RESOLVER_STRING = "Current Escape named resolver string changed";
inline constexpr std::string_view MSG_CACHE_UNRESOLVED = "Current Escape named getter cache unresolved; no resolver call is allowed";
inline constexpr std::string_view MSG_GETTER_DIFFERS = "Current Escape named native getter differs from inspected source entry";
inline constexpr std::string_view MSG_INSTANCE_ID = "Current Escape native object instance ID unavailable";
inline constexpr std::string_view MSG_REGISTRY_SLOT = "Current TagManager registry slot unavailable";
inline constexpr std::string_view MSG_TREE_CONTAINER = "Current tag tree container unavailable";
inline constexpr std::string_view MSG_TREE_HEAD = "Current tag tree head unavailable";
inline constexpr std::string_view MSG_TREE_SENTINEL = "Current tag tree sentinel invalid";
inline constexpr std::string_view MSG_TREE_TRAVERSAL = "Current tag tree traversal invalid or exceeds bound";
inline constexpr std::string_view MSG_NODE_SENTINEL = "Current tag node sentinel invalid";
inline constexpr std::string_view MSG_TAG_MISSING = "Current native tag ID has no exact TagManager string";
inline constexpr std::string_view MSG_INLINE_LENGTH = "Current native inline tag string length invalid";
inline constexpr std::string_view MSG_TAG_BOUND = "Current native tag string outside bound";
inline constexpr std::string_view MSG_TAG_KIND = "Current native tag string storage kind unsupported";
inline constexpr std::string_view MSG_TAG_TEXT = "Current native tag string is not UTF-8";
inline constexpr std::string_view MSG_CONSTANTS_CHANGED = "Current Escape transform arithmetic constants changed";
inline constexpr std::string_view MSG_HIERARCHY = "Current Escape transform hierarchy unavailable";
inline constexpr std::string_view MSG_HIERARCHY_PENDING = "Current Escape hierarchy has pending synchronization work";
inline constexpr std::string_view MSG_ARRAYS = "Current Escape transform arrays/index unavailable";
inline constexpr std::string_view MSG_ANCESTRY = "Current Escape transform ancestry exceeds bound or cycles";
inline constexpr std::string_view MSG_SCALE_UNCERTAIN = "Current Escape scale lies within float32 selector uncertainty bounds";
inline constexpr std::string_view MSG_BACK_TAG = "Current Escape binder BackButtonTag unavailable";
inline constexpr std::string_view MSG_RENDER_CACHES = "Current Escape graphic render caches unavailable";
inline constexpr std::string_view MSG_OWNER_DIFFERS = "Current Escape graphic/transform owner differs";

// Where the tag manager's registry slot lies in the pinned UnityPlayer.dll.
inline constexpr std::uint64_t TAG_REGISTRY_SLOT = 0x1AE5620 + 16;
inline constexpr std::size_t TAG_NODE_LIMIT = 128;
inline constexpr std::uint64_t TAG_TEXT_LIMIT = 4096;
inline constexpr std::int64_t TRANSFORM_INDEX_LIMIT = 100000;

// The verified Escape native pins below `data_root`: std::invalid_argument
// MSG_PINS_CHANGED when the document's bytes differ from the build's digest.
const nlohmann::json& source_pins(const std::filesystem::path& data_root);

// The single-precision value nearest to 1e-10 (bits 0x2EDBE6FF), compared
// with the squared length of the lossy scale.
extern const double SCALE_THRESHOLD;
// The relative error bound of up to 128 single-precision operations:
// 128·u / (1 − 128·u) with u = 2^-24.
extern const double GAMMA;
// The smallest positive single-precision subnormal, 2^-149, added to every
// bound to cover underflow.
extern const double ETA;

inline constexpr std::size_t CHAIN_LIMIT = 128;
inline constexpr double UNIT_ROTATION_TOLERANCE = 0.0001;

inline constexpr std::string_view MSG_CHAIN_BOUND = "Escape transform chain outside bound";
inline constexpr std::string_view MSG_INVALID_TRS = "Current Escape transform contains invalid TRS values";
inline constexpr std::string_view MSG_NOT_UNIT_ROTATION = "Current Escape quaternion is not a supported unit rotation";
inline constexpr std::string_view MSG_NOT_FINITE = "Current Escape scale arithmetic exceeds finite bounds";
inline constexpr std::string_view SCALE_BASIS = "source inverse world rotation × complete current world TRS matrix diagonal";

// A double-precision value and the radius around it that holds the
// client's single-precision result of the same expression.
struct Ball {
    double v = 0;
    double r = 0;
};

Ball plus(const Ball& a, const Ball& b);
Ball negate(const Ball& a);
Ball times(const Ball& a, const Ball& b);

using BallMatrix = std::array<std::array<Ball, 3>, 3>;
using BallQuaternion = std::array<Ball, 4>;  // x, y, z, w

// The rotation matrix of a quaternion, entry by entry in the client's form.
BallMatrix rotation_matrix(const BallQuaternion& q);
BallMatrix product(const BallMatrix& a, const BallMatrix& b);
// a ⊗ b.
BallQuaternion quaternion_product(const BallQuaternion& a, const BallQuaternion& b);
// The client's packed sign correction of an accumulated rotation by a
// scale: x flips when the signs of scale y and z differ, y when x and z
// differ, z when x and y differ; a negative zero counts as negative.
BallQuaternion sign_corrected(const BallQuaternion& q, const std::array<double, 3>& scale);

// One Transform level: rotation x, y, z, w and scale x, y, z.
struct TransformLevel {
    std::array<double, 4> rotation{0, 0, 0, 1};
    std::array<double, 3> scale{1, 1, 1};
};

// The lossy scale record of a child-first chain: `lossy_scale`,
// `lossy_scale_error_bounds`, `scale_squared_bounds`, `scale_threshold`,
// `lossy_scale_threshold_verified`, `scale_qualifies` (true, false or null
// when the ball does not decide it), `scale_basis` and
// `native_float32_bit_exact` false. MemoryValueError for a chain outside
// 1..128 levels or a non-finite value; MapReadPending for a rotation that is
// not a unit quaternion or an arithmetic that leaves the finite range.
nlohmann::json lossy_scale_from_chain(const std::vector<TransformLevel>& chain);

// The fact reader on an open typed quest UI session. `native` is the
// session's own native reader unless given. Refuses (MemoryValueError
// MSG_SOURCE_VERSION) a session whose reader plan differs from the quest UI
// source version in any member.
class MaterialEscapeNative {
public:
    explicit MaterialEscapeNative(quest_ui_actions::QuestUIActionSession& session, mini_torvek::NativeUnityUI* native = nullptr);

    mini_torvek::NativeUnityUI& native() { return native_; }

    // The instance id of a native object (MapReadPending when zero).
    std::int32_t instance_id(std::uint64_t native_object);
    // The TagManager text of a native GameObject's tag id.
    std::string tag(std::uint64_t native_game_object);
    // The lossy scale record of a native Transform (see
    // lossy_scale_from_chain) with `hierarchy`, `ancestor_count` and
    // `native_transform`; MapReadPending when the threshold comparison is
    // not proven.
    nlohmann::json lossy_scale(std::uint64_t native_transform);

private:
    // The pinned body of that name is the file's and the running code.
    const nlohmann::json& pinned_body(std::string_view name);
    // The wrapper of (owner, method) is the pinned one and the game already
    // resolved it to the pinned body `body`.
    void resolved_wrapper(std::string_view owner, std::string_view method, std::string_view body);

    quest_ui_actions::QuestUIActionSession& session_;
    mini_torvek::NativeUnityUI& native_;
    const nlohmann::json& pins_;
};

// All facts of one back-button handler's Graphic (a managed
// UnityEngine.UI.Graphic); `back_tag` is the BackButtonTag text the caller
// read from the game's back-button binder. Ends with the session's stability
// check. `frame` members frame_id, window_signature, session_id,
// character_id, process_started_at and input_epoch are carried when present.
nlohmann::json read_back_graphic_native(quest_ui_actions::QuestUIActionSession& session, std::uint64_t graphic,
                                        const nlohmann::json& frame, const std::string& back_tag,
                                        mini_torvek::NativeUnityUI* native = nullptr);

}  // namespace torvek2::material_escape_native
