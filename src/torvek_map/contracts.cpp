#include "torvek_map/contracts.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "base/digest.hpp"

namespace torvek_map {

namespace {

using nlohmann::json;

[[noreturn]] void refuse(std::string_view message) { throw MapRequestError(std::string(message)); }

json read_document(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

bool is_number(const json& v) { return v.is_number_integer() || v.is_number_unsigned() || v.is_number_float(); }

std::set<std::string> keys_of(const json& record) {
    std::set<std::string> out;
    for (const auto& [key, value] : record.items()) out.insert(key);
    return out;
}

bool has_time_zone(std::string_view text) {
    const std::size_t t = text.find_first_of("Tt ");
    if (t == std::string_view::npos) return false;
    const std::string_view time = text.substr(t + 1);
    return !time.empty() && (time.back() == 'Z' || time.back() == 'z' || time.find_first_of("+-") != std::string_view::npos);
}

const std::set<std::string> BUNDLE_FILES{"assets/manifest.json", "data/coordinates.json"};
const std::set<std::string> PAYLOAD_KEYS{"kind", "action", "method", "bundle_id", "map_module", "destination"};
const std::set<std::string> COORDINATE_KEYS{"uv", "resource", "image_sha256", "expected_owner", "world_data_key"};

}  // namespace

std::array<double, 2> coordinate_pair(const json& value) {
    if (!value.is_array() || value.size() != 2) refuse(MSG_PAIR_NEEDED);
    std::array<double, 2> out{};
    for (std::size_t i = 0; i < 2; ++i) {
        if (!is_number(value[i])) refuse(MSG_BAD_COORDINATE);
        out[i] = value[i].get<double>();
        if (!std::isfinite(out[i])) refuse(MSG_BAD_COORDINATE);
    }
    return out;
}

std::array<double, 2> uv_to_map(const json& uv, const json& world_size) {
    const auto [u, v] = coordinate_pair(uv);
    if (!is_number(world_size)) refuse(MSG_OUT_OF_MAP);
    const double size = world_size.get<double>();
    if (!(std::isfinite(size) && size > 0) || !(u >= 0 && u <= 1 && v >= 0 && v <= 1)) refuse(MSG_OUT_OF_MAP);
    return {(u - 0.5) * size, (0.5 - v) * size};
}

json snapshot_owner(const json& snapshot) {
    if (snapshot.is_null()) return nullptr;
    const json pid = snapshot.is_object() ? snapshot.value("pid", json()) : json();
    const json started = snapshot.is_object() ? snapshot.value("process_started_at", json()) : json();
    json character;
    if (snapshot.is_object() && snapshot.contains("identity") && snapshot["identity"].is_object()) {
        character = snapshot["identity"].value("character_id", json());
    }
    if (!(pid.is_number_integer() || pid.is_number_unsigned()) || pid.get<std::int64_t>() <= 0 || !started.is_string() ||
        started.get<std::string>().empty() || !character.is_string() || character.get<std::string>().empty()) {
        refuse(MSG_NO_OWNER);
    }
    return json::array({pid, started, character});
}

bool snapshot_fresh(const json& snapshot, base::WallTime now) {
    if (!snapshot.is_object() || !snapshot.contains("captured_at") || !snapshot["captured_at"].is_string()) return false;
    const std::string text = snapshot["captured_at"].get<std::string>();
    if (!has_time_zone(text)) return false;
    const std::optional<double> at = base::parse_iso_time(text);
    if (!at) return false;
    const double age = std::chrono::duration<double>(now.time_since_epoch()).count() - *at;
    return age >= -0.5 && age <= 5.0;
}

Atlas::Atlas(const std::filesystem::path& bundle) : root_(bundle) {
    bundle_ = read_document(root_ / "data" / "bundle.json");
    if (bundle_.at("schema") != 1) refuse(MSG_BUNDLE_SCHEMA);
    (void)bundle_.at("bundle_id").get<std::string>();
    const json& files = bundle_.at("files");
    if (!files.is_object() || keys_of(files) != BUNDLE_FILES) refuse(MSG_BUNDLE_FILES);
    for (const std::string& name : BUNDLE_FILES) {
        const json& digest = files.at(name);
        if (!digest.is_string() || digest.get<std::string>() != base::file_sha256(root_ / name)) {
            refuse(std::string(MSG_BUNDLE_INTEGRITY) + name);
        }
    }
    (void)bundle_.at("source_version");
    json manifest = read_document(root_ / "assets" / "manifest.json");
    const json coordinates = read_document(root_ / "data" / "coordinates.json");
    if (manifest.at("schema") != 1 || coordinates.at("schema") != 1) refuse(MSG_COORDINATE_SCHEMA);
    std::map<std::string, json> coordinate_rows;
    for (const json& row : coordinates.at("maps")) coordinate_rows[row.at("resource").get<std::string>()] = row;
    json merged = json::array();
    for (const json& row : manifest.at("maps")) {
        const std::string name = row.at("resource").get<std::string>();
        json map = row;
        map.update(coordinate_rows.at(name));  // the coordinates row's fields win
        maps_[name] = map;
        merged.push_back(std::move(map));
    }
    manifest["maps"] = std::move(merged);
    manifest["game_spaces"] = coordinates.at("game_spaces");
    for (const json& row : manifest.value("markers", json::array())) markers_[row.at("key").get<std::string>()] = row;
    manifest_ = std::move(manifest);
}

const json& Atlas::marker(const json& key) const {
    if (!key.is_string()) refuse(MSG_UNKNOWN_MARKER);
    const auto it = markers_.find(key.get<std::string>());
    if (it == markers_.end()) refuse(MSG_UNKNOWN_MARKER);
    return it->second;
}

const json& Atlas::resource(const std::string& name) const {
    const auto it = maps_.find(name);
    if (it == maps_.end()) refuse(MSG_UNKNOWN_RESOURCE);
    return it->second;
}

json Atlas::version_status(const json& observed) const {
    const json& source = bundle_.at("source_version");
    bool mismatch = false;
    if (!observed.is_null() && source.is_object()) {
        for (const auto& [key, value] : source.items()) {
            if (!observed.is_object() || !observed.contains(key) || observed[key] != value) mismatch = true;
        }
    }
    return {{"bundle_id", id()},
            {"source_version", source},
            {"version_mismatch", mismatch},
            {"blocked", false},
            {"note", std::string(mismatch ? MSG_VERSION_MISMATCH : MSG_VERSION_KEPT)}};
}

json Atlas::validate(const json& payload) const {
    if (!payload.is_object() || keys_of(payload) != PAYLOAD_KEYS) refuse(MSG_PAYLOAD_FORM);
    if (payload["bundle_id"] != id()) refuse(MSG_OTHER_BUNDLE);
    const json& method = payload["method"];
    if (payload["kind"] != "map_move" || payload["map_module"] != 1 || payload["action"] != "walk" ||
        (method != "coordinate" && method != "spot")) {
        refuse(MSG_PLAIN_MOVES_ONLY);
    }
    const json& destination = payload["destination"];
    std::set<std::string> wanted = COORDINATE_KEYS;
    if (method == "spot") wanted.insert("marker_key");
    if (!destination.is_object() || keys_of(destination) != wanted) refuse(MSG_DESTINATION_FORM);
    if (!destination["resource"].is_string()) refuse(MSG_UNKNOWN_RESOURCE);
    const json& row = resource(destination["resource"].get<std::string>());
    if (row.value("map_type", json()) == 1 || row.value("world_data_key", json()) != destination["world_data_key"]) {
        refuse(MSG_WORLD_MAP);
    }
    if (destination["image_sha256"] != row.value("image_sha256", json())) refuse(MSG_IMAGE_CHANGED);
    // The image must lie inside the bundle's assets, links resolved.
    const std::filesystem::path assets = std::filesystem::weakly_canonical(root_ / "assets");
    const std::filesystem::path image = std::filesystem::weakly_canonical(root_ / row.at("image").get<std::string>());
    const auto [end, rest] = std::mismatch(assets.begin(), assets.end(), image.begin(), image.end());
    if (end != assets.end() || rest == image.end()) refuse(MSG_ASSET_PATH);
    std::string digest;
    try {
        digest = base::file_sha256(image);
    } catch (const std::system_error&) {
        refuse(MSG_IMAGE_HASH);
    }
    if (digest != row.value("image_sha256", std::string())) refuse(MSG_IMAGE_HASH);
    uv_to_map(destination["uv"], row.value("world_size", json()));
    if (method == "spot") {
        const json& m = marker(destination["marker_key"]);
        if (m.value("resource", json()) != destination["resource"] ||
            m.value("world_data_key", json()) != destination["world_data_key"] ||
            coordinate_pair(m.value("uv", json())) != coordinate_pair(destination["uv"])) {
            refuse(MSG_SPOT_DIFFERS);
        }
    }
    const json& owner = destination["expected_owner"];
    if (!owner.is_null()) {
        const bool valid = owner.is_array() && owner.size() == 3 &&
                           (owner[0].is_number_integer() || owner[0].is_number_unsigned()) &&
                           owner[0].get<std::int64_t>() > 0 && owner[1].is_string() &&
                           !owner[1].get<std::string>().empty() && owner[2].is_string() &&
                           !owner[2].get<std::string>().empty();
        if (!valid) refuse(MSG_OWNER_FORM);
    }
    return json::parse(payload.dump());  // an independent copy
}

json Atlas::request(const json& payload) const {
    const json checked = validate(payload);
    const json& destination = checked["destination"];
    if (checked["method"] == "spot") {
        const json& m = marker(destination["marker_key"]);
        json goal{{"world_data_key", m.value("world_data_key", json())},
                  {"title", m.value("name", json())},
                  {"world_position", m.value("world_position", json())}};
        for (const char* key : {"npc_id", "marker_id"}) {
            if (m.contains(key) && !m[key].is_null()) goal[key] = m[key];
        }
        return goal;
    }
    const json& row = resource(destination["resource"].get<std::string>());
    const auto position = uv_to_map(destination["uv"], row.value("world_size", json()));
    return {{"method", "coordinate"},
            {"world_data_key", destination["world_data_key"]},
            {"map_position", {position[0], position[1]}}};
}

std::array<double, 2> Atlas::verify_current(const json& payload, const json& snapshot, base::WallTime now) const {
    const json checked = validate(payload);
    const json& destination = checked["destination"];
    if (!snapshot.is_object() || snapshot.value("map_ready", false) != true ||
        (snapshot.contains("map_transition") && !snapshot["map_transition"].is_null() &&
         snapshot["map_transition"] != false) ||
        !snapshot_fresh(snapshot, now)) {
        refuse(MSG_MAP_NOT_READY);
    }
    const json& row = resource(destination["resource"].get<std::string>());
    const json pose = snapshot.value("pose", json::object());
    if (snapshot.value("world_data_key", json()) != destination["world_data_key"] ||
        pose.value("resource", json()) != destination["resource"] ||
        pose.value("world_size", json()) != row.value("world_size", json()) || pose.value("map_type", json()) == 1) {
        refuse(MSG_MAP_DIFFERS);
    }
    const json& owner = destination["expected_owner"];
    if (!owner.is_null() && owner != snapshot_owner(snapshot)) refuse(MSG_OWNER_CHANGED);
    return uv_to_map(destination["uv"], pose.value("world_size", json()));
}

json Atlas::select(const std::string& name, const json& uv, const json& snapshot, base::WallTime now) const {
    const json& row = resource(name);
    const json owner = !snapshot.is_null() && snapshot_fresh(snapshot, now) ? snapshot_owner(snapshot) : json(nullptr);
    const json payload{{"kind", "map_move"},
                       {"action", "walk"},
                       {"method", "coordinate"},
                       {"bundle_id", id()},
                       {"map_module", 1},
                       {"destination",
                        {{"uv", uv},
                         {"resource", name},
                         {"image_sha256", row.value("image_sha256", json())},
                         {"expected_owner", owner},
                         {"world_data_key", row.value("world_data_key", json())}}}};
    return validate(payload);
}

}  // namespace torvek_map
