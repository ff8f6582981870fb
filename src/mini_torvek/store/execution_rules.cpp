#include "mini_torvek/store/execution_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_snapshot_parts.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view MSG_SIZE = "규칙 파일 크기를 확인해 주세요.";
constexpr std::string_view MSG_JSON = "실행 규칙 JSON을 읽지 못했습니다.";
constexpr std::string_view CAUSE_DUPLICATE = "중복 규칙 키: ";
constexpr std::string_view CAUSE_NONFINITE = "비유한 숫자";
constexpr std::string_view MSG_DEEP = "규칙 중첩이 너무 깊습니다.";
constexpr std::string_view MSG_NUMBER = "규칙 숫자가 유효하지 않습니다.";
constexpr std::string_view MSG_STRING = "규칙 문자열이 너무 깁니다.";
constexpr std::string_view MSG_ARRAY = "규칙 목록이 너무 큽니다.";
constexpr std::string_view MSG_KEY = "규칙 키가 유효하지 않습니다.";
constexpr std::string_view MSG_NOT_JSON = "규칙은 JSON 자료만 허용합니다.";
constexpr std::string_view MSG_UNKNOWN_MEMBER = "알 수 없는 실행 규칙 항목입니다.";
constexpr std::string_view MSG_SCHEMA = "실행 규칙 schema/revision이 필요합니다.";
constexpr std::string_view MSG_KEYED_OBJECT = "는 키별 객체여야 합니다.";
constexpr std::string_view MSG_KEY_SYNTAX = " 규칙 키 형식이 잘못됐습니다.";
constexpr std::string_view MSG_LIST = "는 목록이어야 합니다.";
constexpr std::string_view MSG_ROUTE = "경로는 최대256개 JSON 단계만 허용합니다.";
constexpr std::string_view MSG_FOCUS = "전경 복귀 대기는 양수여야 합니다: ";
constexpr std::string_view MSG_REGIONS_LIST = "ocr.region_overrides는 영역 목록이어야 합니다.";
constexpr std::string_view MSG_REGION_ROW = "판독 영역 교정 항목을 확인해 주세요.";
constexpr std::string_view MSG_REGION_BOX = "판독 영역은 정규화된 x1/y1/x2/y2이어야 합니다.";
constexpr std::string_view MSG_REGION_SIZE = "판독 영역의 화면 크기가 올바르지 않습니다.";
constexpr std::string_view MSG_PATCH_ROW = "좌표 교정 항목을 확인해 주세요.";
constexpr std::string_view MSG_PATCH_SCENE = "좌표 교정에는 scene/role이 필요합니다.";
constexpr std::string_view MSG_PATCH_WHEN = "좌표 조건은 객체여야 합니다.";
constexpr std::string_view MSG_PATCH_RECT = "는 x/y/width/height 수식4개여야 합니다.";
constexpr std::string_view MSG_PATCH_UI = "는 UI단위 숫자2개여야 합니다.";
constexpr std::string_view MSG_PATCH_FLAG = "는 참/거짓이어야 합니다.";
constexpr std::string_view MSG_FIXED_ROW = "고정 좌표 교정 항목을 확인해 주세요.";
constexpr std::string_view MSG_FIXED_POINT = "고정 좌표는 정규화된 점/영역이어야 합니다.";
constexpr std::string_view MSG_FIXED_DIMENSION = "고정 좌표 교정의 차원이 다릅니다.";
constexpr std::string_view MSG_FIXED_SIZE = "고정 좌표의 화면 크기가 올바르지 않습니다.";
constexpr std::string_view MSG_KIND = "규칙 자료형 불일치: ";
constexpr std::string_view MSG_NO_COORDINATES = "22 고정 좌표판은 coordinates 대신 fixed_targets를 사용해 주세요.";
constexpr std::string_view MSG_USER_SIZE = "실행 규칙 파일 크기가 올바르지 않습니다.";
constexpr std::string_view MSG_TOO_LARGE = "실행 규칙 파일이 너무 큽니다.";
constexpr std::string_view MSG_REFRESH_FAILED = "실행 규칙 갱신 실패 · 기존 규칙 유지: ";
constexpr std::string_view MSG_GEOMETRY_FAILED = "좌표 규칙 적용 실패 · 기존 규칙 유지: ";
constexpr std::string_view MSG_ADOPT_FAILED = "실행 규칙 적용 실패 · 기존 규칙 유지: ";
constexpr std::string_view MSG_ADOPTED = "외부 실행 규칙 적용 · ";

constexpr std::size_t MAX_DEPTH = 20;
constexpr double MAX_MAGNITUDE = 1'000'000'000'000.0;
constexpr std::size_t MAX_STRING = 8192;
constexpr std::size_t MAX_ITEMS = 8192;
constexpr std::size_t REASON_LIMIT = 240;

const char* const GEOMETRY_FILES[ExecutionRules::GEOMETRY_DOCUMENTS] = {
    "fixed-geometry.json",       "processing-geometry.json", "snack-geometry.json",
    "observation-geometry.json", "hud-geometry.json",        "stage-geometry.json",
    "growth-guide-geometry.json", "hunt-geometry.json",
};

const std::string_view TOP_MEMBERS[] = {"schema", "revision", "values", "routes", "coordinates", "fixed_targets"};
const std::string_view PATCH_MEMBERS[] = {"scene",   "role",     "when",   "rect",    "click_rect",
                                          "ocr_rect", "offset_ui", "size_ui", "visible", "enabled"};
const std::string_view FIXED_MEMBERS[] = {"id", "from", "to", "size"};
const std::string_view REGION_MEMBERS[] = {"from", "to", "size"};

[[noreturn]] void fail(std::string_view message) { throw ExecutionRuleError(std::string(message)); }
[[noreturn]] void fail(std::string_view message, std::string_view detail) {
    throw ExecutionRuleError(std::string(message) + std::string(detail));
}

template <std::size_t N>
bool only_members(const json& object, const std::string_view (&allowed)[N]) {
    for (const auto& [key, _] : object.items()) {
        if (std::find(std::begin(allowed), std::end(allowed), key) == std::end(allowed)) return false;
    }
    return true;
}

// "number" never includes a boolean; nlohmann keeps booleans apart already.
bool is_number(const json& v) { return v.is_number(); }
bool is_integer(const json& v) { return v.is_number_integer(); }

bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

std::string cut(std::string_view text, std::size_t limit) {
    // The first `limit` code points, never splitting a character.
    std::size_t count = 0, i = 0;
    while (i < text.size() && count < limit) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        ++count;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

bool blank_text(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

bool rule_key(std::string_view key) {
    if (key.empty() || key.size() > MAX_RULE_KEY_LENGTH) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == ':' || c == '-';
    });
}

// The first NaN or Infinity literal outside strings, which the parser only
// reports as a syntax error.
bool has_nonfinite_literal(std::string_view text) {
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (text.substr(i, 3) == "NaN" || text.substr(i, 8) == "Infinity") return true;
    }
    return false;
}

void check_limits(const json& v, std::size_t depth) {
    if (depth > MAX_DEPTH) fail(MSG_DEEP);
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::boolean:
            return;
        case json::value_t::number_integer: {
            const std::int64_t n = v.get<std::int64_t>();
            if (n < -1'000'000'000'000LL || n > 1'000'000'000'000LL) fail(MSG_NUMBER);
            return;
        }
        case json::value_t::number_unsigned:
            if (v.get<std::uint64_t>() > 1'000'000'000'000ULL) fail(MSG_NUMBER);
            return;
        case json::value_t::number_float: {
            const double d = v.get<double>();
            if (!std::isfinite(d) || std::fabs(d) > MAX_MAGNITUDE) fail(MSG_NUMBER);
            return;
        }
        case json::value_t::string:
            if (base::utf8_length(v.get_ref<const std::string&>()) > MAX_STRING) fail(MSG_STRING);
            return;
        case json::value_t::array:
            if (v.size() > MAX_ITEMS) fail(MSG_ARRAY);
            for (const json& item : v) check_limits(item, depth + 1);
            return;
        case json::value_t::object:
            if (v.size() > MAX_ITEMS) fail(MSG_KEY);
            for (const auto& [key, _] : v.items()) {
                if (key.empty() || base::utf8_length(key) > MAX_RULE_KEY_LENGTH) fail(MSG_KEY);
            }
            for (const auto& [_, member] : v.items()) check_limits(member, depth + 1);
            return;
        default:
            fail(MSG_NOT_JSON);
    }
}

bool normalized_numbers(const json& v, std::size_t n) {
    if (!v.is_array() || v.size() != n) return false;
    return std::all_of(v.begin(), v.end(), [](const json& x) {
        if (!finite_number(x)) return false;
        const double d = x.get<double>();
        return d >= 0 && d <= 1;
    });
}

bool normalized_box(const json& v) {
    if (!normalized_numbers(v, 4)) return false;
    return v[0].get<double>() < v[2].get<double>() && v[1].get<double>() < v[3].get<double>();
}

bool screen_size(const json& v) {
    if (!v.is_array() || v.size() != 2) return false;
    return std::all_of(v.begin(), v.end(), [](const json& x) {
        return is_integer(x) && (x.is_number_unsigned() ? x.get<std::uint64_t>() > 0 : x.get<std::int64_t>() > 0);
    });
}

void check_region_overrides(const json& values) {
    const auto it = values.find("ocr.region_overrides");
    if (it == values.end()) return;
    if (!it->is_array()) fail(MSG_REGIONS_LIST);
    for (const json& row : *it) {
        if (!row.is_object() || !only_members(row, REGION_MEMBERS)) fail(MSG_REGION_ROW);
        for (const char* end : {"from", "to"}) {
            if (!row.contains(end) || !normalized_box(row.at(end))) fail(MSG_REGION_BOX);
        }
        if (row.contains("size") && !screen_size(row.at("size"))) fail(MSG_REGION_SIZE);
    }
}

void check_patch(const json& row) {
    if (!row.is_object() || !only_members(row, PATCH_MEMBERS)) fail(MSG_PATCH_ROW);
    for (const char* name : {"scene", "role"}) {
        const auto it = row.find(name);
        if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) fail(MSG_PATCH_SCENE);
    }
    if (row.contains("when") && !row.at("when").is_object()) fail(MSG_PATCH_WHEN);
    for (const char* name : {"rect", "click_rect", "ocr_rect"}) {
        const auto it = row.find(name);
        if (it == row.end()) continue;
        const bool ok = it->is_array() && it->size() == 4 &&
                        std::all_of(it->begin(), it->end(), [](const json& x) { return is_number(x) || x.is_string(); });
        if (!ok) fail(name, MSG_PATCH_RECT);
    }
    for (const char* name : {"offset_ui", "size_ui"}) {
        const auto it = row.find(name);
        if (it == row.end()) continue;
        const bool ok = it->is_array() && it->size() == 2 && std::all_of(it->begin(), it->end(), is_number);
        if (!ok) fail(name, MSG_PATCH_UI);
    }
    for (const char* name : {"enabled", "visible"}) {
        const auto it = row.find(name);
        if (it != row.end() && !it->is_boolean()) fail(name, MSG_PATCH_FLAG);
    }
}

void check_fixed_target(const json& row) {
    if (!row.is_object() || !only_members(row, FIXED_MEMBERS) || !row.contains("from") || !row.contains("to")) {
        fail(MSG_FIXED_ROW);
    }
    for (const char* end : {"from", "to"}) {
        const json& v = row.at(end);
        if (!normalized_numbers(v, 2) && !normalized_numbers(v, 4)) fail(MSG_FIXED_POINT);
    }
    if (row.at("from").size() != row.at("to").size()) fail(MSG_FIXED_DIMENSION);
    if (row.contains("size") && !screen_size(row.at("size"))) fail(MSG_FIXED_SIZE);
}

enum class Kind { number, boolean, array, string, any };

Kind kind_of(const json& v) {
    if (v.is_number()) return Kind::number;
    if (v.is_boolean()) return Kind::boolean;
    if (v.is_array()) return Kind::array;
    if (v.is_string()) return Kind::string;
    return Kind::any;  // an object or null accepts anything
}

const json& empty_object() {
    static const json value = json::object();
    return value;
}

}  // namespace

// ---- documents ----

namespace execution_rules {

json decode(std::string_view raw) {
    if (raw.empty() || raw.size() > MAX_RULE_DOCUMENT_BYTES) fail(MSG_SIZE);
    try {
        return validate(base::parse_strict(raw, {MAX_RULE_DOCUMENT_BYTES, 512, true}));
    } catch (const base::JsonError& e) {
        const std::string what = e.what();
        std::string cause = what;
        if (what.rfind("duplicate key: ", 0) == 0) {
            cause = std::string(CAUSE_DUPLICATE) + what.substr(15);
        } else if (what.rfind("number out of range", 0) == 0 || what.find("number overflow") != std::string::npos ||
                   has_nonfinite_literal(raw)) {
            cause = std::string(CAUSE_NONFINITE);
        }
        throw ExecutionRuleError(std::string(MSG_JSON), cause);
    }
}

const json& validate(const json& document) {
    check_limits(document, 0);
    if (!document.is_object() || !only_members(document, TOP_MEMBERS)) fail(MSG_UNKNOWN_MEMBER);
    const auto schema = document.find("schema");
    const auto revision = document.find("revision");
    if (schema == document.end() || !is_integer(*schema) || schema->get<std::int64_t>() != 1 ||
        revision == document.end() || !revision->is_string() || blank_text(revision->get_ref<const std::string&>())) {
        fail(MSG_SCHEMA);
    }
    for (const char* name : {"values", "routes"}) {
        const auto it = document.find(name);
        if (it == document.end()) continue;
        if (!it->is_object()) fail(name, MSG_KEYED_OBJECT);
        for (const auto& [key, _] : it->items()) {
            if (!rule_key(key)) fail(name, MSG_KEY_SYNTAX);
        }
    }
    for (const char* name : {"coordinates", "fixed_targets"}) {
        const auto it = document.find(name);
        if (it != document.end() && !it->is_array()) fail(name, MSG_LIST);
    }
    const json& values = document.contains("values") ? document.at("values") : empty_object();
    const json& routes = document.contains("routes") ? document.at("routes") : empty_object();
    for (const auto& [_, steps] : routes.items()) {
        if (!steps.is_array() || steps.size() > MAX_ROUTE_STEPS) fail(MSG_ROUTE);
    }
    for (const char* key : {"focus.idle_seconds", "focus.retry_seconds"}) {
        const auto it = values.find(key);
        if (it != values.end() && !(finite_number(*it) && it->get<double>() > 0)) fail(MSG_FOCUS, key);
    }
    check_region_overrides(values);
    if (const auto it = document.find("coordinates"); it != document.end()) {
        for (const json& row : *it) check_patch(row);
    }
    if (const auto it = document.find("fixed_targets"); it != document.end()) {
        for (const json& row : *it) check_fixed_target(row);
    }
    return document;
}

RuleSnapshotPtr snapshot_from(const json& document, const RuleSnapshotPtr& base) {
    validate(document);
    RuleSnapshot::Parts parts;
    if (base) {
        parts.values = base->values();
        parts.routes = base->routes();
    }
    if (const auto it = document.find("values"); it != document.end()) {
        for (const auto& [key, incoming] : it->items()) {
            if (const auto held = parts.values.find(key); held != parts.values.end()) {
                const Kind want = kind_of(*held);
                if (want != Kind::any && kind_of(incoming) != want) fail(MSG_KIND, key);
            }
        }
        for (const auto& [key, incoming] : it->items()) parts.values[key] = incoming;
    }
    // 1.25 s was an old default that made the window fight the user; it is
    // never the value in force.
    if (const auto idle = parts.values.find("focus.idle_seconds");
        idle != parts.values.end() && idle->is_number() && idle->get<double>() == 1.25) {
        *idle = 5.0;
    }
    if (const auto it = document.find("routes"); it != document.end()) {
        for (const auto& [key, steps] : it->items()) parts.routes[key] = steps;
    }
    if (const auto it = document.find("coordinates"); it != document.end()) parts.coordinates = *it;
    if (const auto it = document.find("fixed_targets"); it != document.end()) parts.fixed_targets = *it;
    parts.revision = document.at("revision").get<std::string>();
    const json digest_source = {
        {"schema", 1},         {"revision", parts.revision},       {"values", parts.values},
        {"routes", parts.routes}, {"coordinates", parts.coordinates}, {"fixed_targets", parts.fixed_targets},
    };
    parts.digest = base::sha256_hex(base::dump_canonical(digest_source, {false, true, -1}));
    return std::make_shared<const RuleSnapshot>(std::move(parts));
}

json geometry_values(const RuleSnapshot& snapshot) {
    json out = json::object();
    const auto starts = [](const std::string& k, std::string_view p) { return k.rfind(p, 0) == 0; };
    for (const auto& [key, v] : snapshot.values().items()) {
        const bool suffix = key.size() >= 11 && key.compare(key.size() - 11, 11, ".padding_ui") == 0;
        if (starts(key, "coordinates.") || starts(key, "layout.") || starts(key, "life.gather.calibration.") || suffix) {
            out[key] = v;
        }
    }
    return out;
}

}  // namespace execution_rules

using execution_rules::decode;
using execution_rules::snapshot_from;

// ---- manager ----

struct ExecutionRules::Mark {
    platform::FileIdentity identity;
    bool operator==(const Mark& o) const {
        return identity.volume == o.identity.volume && identity.file == o.identity.file &&
               identity.size == o.identity.size && identity.modified_ns == o.identity.modified_ns &&
               identity.changed_ns == o.identity.changed_ns;
    }
};

struct ExecutionRules::Fingerprint {
    std::optional<Mark> user;
    std::vector<std::optional<Mark>> shipped;  // in shipped_paths() order
    bool operator==(const Fingerprint&) const = default;
};

struct ExecutionRules::Poll {
    std::optional<base::MonoTime> last_poll;
    std::optional<Fingerprint> accepted;
    std::optional<Fingerprint> refused;
    std::optional<std::vector<std::optional<Mark>>> base_marks;
};

namespace {
std::optional<platform::FileIdentity> mark_of(const fs::path& path) { return platform::file_identity(path); }
}  // namespace

ExecutionRules::ExecutionRules(std::optional<fs::path> user_path, std::optional<fs::path> default_path,
                               bool supports_coordinates, base::Clock& clock)
    : path_(user_path ? *user_path : settings_dir() / "ui-rules" / "execution.json"),
      default_path_(default_path ? *default_path : resource_dir() / "ui-rules" / "execution-default.json"),
      supports_coordinates_(supports_coordinates),
      clock_(clock),
      poll_state_(std::make_unique<Poll>()) {
    const auto before = shipped_marks();
    base_ = read_base();
    if (shipped_marks() == before) poll_state_->base_marks = before;
    active_.store(base_, std::memory_order_release);
    execution_rules::note_published();
}

ExecutionRules::~ExecutionRules() = default;

std::vector<fs::path> ExecutionRules::geometry_paths() const {
    std::vector<fs::path> out;
    for (const char* name : GEOMETRY_FILES) out.push_back(default_path_.parent_path() / name);
    return out;
}

std::vector<fs::path> ExecutionRules::shipped_paths() const {
    auto out = geometry_paths();
    out.push_back(default_path_);
    return out;
}

std::vector<std::optional<ExecutionRules::Mark>> ExecutionRules::shipped_marks() const {
    std::vector<std::optional<Mark>> out;
    for (const fs::path& p : shipped_paths()) {
        const auto id = mark_of(p);
        out.push_back(id ? std::optional<Mark>(Mark{*id}) : std::nullopt);
    }
    return out;
}

RuleSnapshotPtr ExecutionRules::read_base() const {
    RuleSnapshotPtr base = snapshot_from(json{{"schema", 1}, {"revision", "builtin"}});
    for (const fs::path& p : shipped_paths()) {
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) continue;
        base = snapshot_from(decode(base::read_file(p)), base);
    }
    return base;
}

RuleSnapshotPtr ExecutionRules::base() const {
    std::lock_guard lock(mutex_);
    return base_;
}

RuleSnapshotPtr ExecutionRules::active() const { return active_.load(std::memory_order_acquire); }

RuleSnapshotPtr ExecutionRules::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::string ExecutionRules::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

ExecutionRules::State ExecutionRules::state() const {
    std::lock_guard lock(mutex_);
    return {active(), pending_, error_, path_};
}

ExecutionRules::Hold::Hold(Hold&& other) noexcept : owner_(other.owner_), snapshot_(std::move(other.snapshot_)) {
    other.owner_ = nullptr;
}

ExecutionRules::Hold::~Hold() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    --owner_->holds_;
}

ExecutionRules::Hold ExecutionRules::hold() {
    std::lock_guard lock(mutex_);
    ++holds_;
    return Hold(this, active());
}

void ExecutionRules::publish(RuleSnapshotPtr snapshot) {
    active_.store(std::move(snapshot), std::memory_order_release);
    execution_rules::note_published();
}

ReloadResult ExecutionRules::answer() const {
    ReloadResult out;
    out.revision = active()->revision();
    out.error = error_;
    out.pending = pending_ != nullptr;
    return out;
}

// One poll; an answer when the refresh must end at once (files changing).
std::optional<ReloadResult> ExecutionRules::poll(bool force) {
    Poll& st = *poll_state_;
    st.last_poll = clock_.monotonic_now();
    Fingerprint fp;
    try {
        plain_data_file(path_);
        if (const auto id = mark_of(path_)) fp.user = Mark{*id};
        fp.shipped = shipped_marks();
        const bool rebuild = force || (fp != st.accepted && fp != st.refused);
        if (!rebuild) {
            if (fp == st.accepted && st.refused) {
                st.refused.reset();
                error_.clear();
            }
            return std::nullopt;
        }
        RuleSnapshotPtr base = base_;
        if (force || !st.base_marks || *st.base_marks != fp.shipped) base = read_base();
        RuleSnapshotPtr candidate = base;
        if (fp.user) {
            if (fp.user->identity.size < 1 || fp.user->identity.size > MAX_RULE_DOCUMENT_BYTES) fail(MSG_USER_SIZE);
            std::string raw;
            {
                platform::ReadOnlyFile file(path_);
                raw = file.read_at_most(MAX_RULE_DOCUMENT_BYTES + 1);
            }
            const auto again = mark_of(path_);
            if (!again || !(Mark{*again} == *fp.user)) {
                ReloadResult out = answer();
                out.pending = true;
                return out;
            }
            candidate = snapshot_from(decode(raw), base);
        }
        if (shipped_marks() != fp.shipped) {
            ReloadResult out = answer();
            out.pending = true;
            return out;
        }
        if (!supports_coordinates_ && !candidate->coordinates().empty()) fail(MSG_NO_COORDINATES);
        base_ = base;
        st.base_marks = fp.shipped;
        st.accepted = fp;
        st.refused.reset();
        error_.clear();
        pending_ = candidate->digest() != active()->digest() ? candidate : nullptr;
    } catch (const ExecutionRuleError& e) {
        error_ = std::string(MSG_REFRESH_FAILED) + cut(e.what(), REASON_LIMIT);
        pending_.reset();
        st.refused = fp;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // File and runtime errors: tried again at the next poll.
        error_ = std::string(MSG_REFRESH_FAILED) + cut(e.what(), REASON_LIMIT);
        pending_.reset();
    }
    return std::nullopt;
}

ReloadResult ExecutionRules::refresh(bool force, bool adopt, const PrepareCallback& prepare) {
    std::lock_guard lock(mutex_);
    Poll& st = *poll_state_;
    const auto now = clock_.monotonic_now();
    const auto interval = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(MIN_POLL_SECONDS));
    if (force || !st.last_poll || now - *st.last_poll >= interval) {
        if (auto early = poll(force)) return *early;
    }
    const bool may_adopt = adopt && holds_ == 0;
    ReloadResult out;
    if (!pending_ && may_adopt && prepare) {
        try {
            if (prepare(active())) {
                out.changed = true;
                out.geometry_changed = true;
            }
        } catch (const ExecutionRuleError& e) {
            error_ = std::string(MSG_GEOMETRY_FAILED) + cut(e.what(), REASON_LIMIT);
        } catch (const MiniError& e) {
            error_ = std::string(MSG_GEOMETRY_FAILED) + cut(e.what(), REASON_LIMIT);
        }
    }
    if (!pending_ || !may_adopt) {
        const ReloadResult standing = answer();
        out.revision = standing.revision;
        out.error = standing.error;
        out.pending = standing.pending;
        return out;
    }
    RuleSnapshotPtr candidate = pending_;
    const RuleSnapshotPtr current = active();
    out.geometry_changed =
        candidate->coordinates() != current->coordinates() || candidate->fixed_targets() != current->fixed_targets();
    if (prepare) {
        std::optional<std::string> refusal;
        try {
            prepare(candidate);
        } catch (const ExecutionRuleError& e) {
            refusal = e.what();
        } catch (const MiniError& e) {
            refusal = e.what();
        }
        if (refusal) {
            // Dropped: the accepted fingerprint already covers these files,
            // so the same candidate is not staged again until they change.
            error_ = std::string(MSG_ADOPT_FAILED) + cut(*refusal, REASON_LIMIT);
            pending_.reset();
            return answer();
        }
    }
    publish(candidate);
    pending_.reset();
    error_.clear();
    out.changed = true;
    out.revision = candidate->revision();
    out.error.clear();
    out.pending = false;
    return out;
}

ReloadResult ExecutionRules::install(const json& document) {
    std::lock_guard lock(mutex_);
    const RuleSnapshotPtr candidate = snapshot_from(document, base_);
    if (!supports_coordinates_ && !candidate->coordinates().empty()) fail(MSG_NO_COORDINATES);
    const std::string text = document.dump(2, ' ', false);
    if (text.size() > MAX_RULE_DOCUMENT_BYTES) fail(MSG_TOO_LARGE);

    const fs::path target = plain_data_file(path_);
    fs::create_directories(target.parent_path());
    plain_data_file(target);
    const fs::path temporary = fs::path(target.string() + ".pending");
    base::write_file_atomic(target, text, {false, temporary.filename().string(), 0644});
    return refresh(true, false);
}

// ---- process-wide ----

namespace {

struct ProcessRules {
    std::mutex mutex;  // guards manager
    std::shared_ptr<ExecutionRules> manager;
};

ProcessRules& process() {
    static ProcessRules p;
    return p;
}

// The accessors of core/rule_values read the process-wide manager's active
// snapshot; a first read makes the manager of the data root, as configure
// would. Registered whenever this module is part of the program.
RuleSnapshotPtr process_active() { return execution_rules::manager()->active(); }
[[maybe_unused]] const bool g_registered = (execution_rules::set_active_source(&process_active), true);

}  // namespace

namespace execution_rules {

std::shared_ptr<ExecutionRules> configure(const fs::path& user_path) {
    ProcessRules& p = process();
    std::lock_guard lock(p.mutex);
    if (p.manager && p.manager->path() == user_path) return p.manager;
    p.manager = std::make_shared<ExecutionRules>(user_path);
    execution_rules::note_published();
    return p.manager;
}

std::shared_ptr<ExecutionRules> manager() {
    ProcessRules& p = process();
    std::lock_guard lock(p.mutex);
    if (!p.manager) {
        p.manager = std::make_shared<ExecutionRules>();
        execution_rules::note_published();
    }
    return p.manager;
}

void install_manager(std::shared_ptr<ExecutionRules> rules) {
    ProcessRules& p = process();
    std::lock_guard lock(p.mutex);
    p.manager = std::move(rules);
    execution_rules::note_published();
}

ReloadResult refresh(bool force, bool adopt, const PrepareCallback& prepare) {
    return manager()->refresh(force, adopt, prepare);
}

ReloadResult service_boundary(RuleService& service, bool force) {
    const std::shared_ptr<ExecutionRules> rules = manager();
    RuleService::BoundaryState& marker = service.rule_boundary;
    if (marker.inside) {
        ReloadResult out;
        out.revision = rules->active()->revision();
        return out;
    }
    marker.inside = true;
    struct Leave {
        RuleService::BoundaryState& marker;
        ~Leave() { marker.inside = false; }
    } leave{marker};

    RuleGameWindow* window = service.window();
    RuleCoordinateRuntime* runtime = nullptr;
    if (window) runtime = window->coordinate_runtime();
    if (!runtime) runtime = service.attached_runtime();
    const PrepareCallback prepare = [window, runtime, force](const RuleSnapshotPtr& candidate) {
        if (!window || !runtime) return false;
        return runtime->apply_external_rules(*window, candidate, force);
    };
    const ReloadResult out = rules->refresh(false, true, prepare);
    std::string notice;
    if (!out.error.empty()) {
        notice = out.error;
    } else if (out.changed) {
        notice = std::string(MSG_ADOPTED) + out.revision;
    }
    if (notice != marker.last_notice) {
        marker.last_notice = notice;
        if (!notice.empty()) service.status(notice);
    }
    return out;
}

}  // namespace execution_rules
}  // namespace mini_torvek
