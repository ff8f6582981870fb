#include "mini_torvek/store/execution_rule_document.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/rule_snapshot_parts.hpp"

namespace mini_torvek {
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

constexpr std::size_t MAX_DEPTH = 20;
constexpr double MAX_MAGNITUDE = 1'000'000'000'000.0;
constexpr std::size_t MAX_STRING = 8192;
constexpr std::size_t MAX_ITEMS = 8192;

const std::string_view TOP_MEMBERS[] = {"schema", "revision", "values", "routes", "coordinates", "fixed_targets"};
const std::string_view PATCH_MEMBERS[] = {"scene",   "role",     "when",   "rect",    "click_rect",
                                          "ocr_rect", "offset_ui", "size_ui", "visible", "enabled"};
const std::string_view FIXED_MEMBERS[] = {"id", "from", "to", "size"};
const std::string_view REGION_MEMBERS[] = {"from", "to", "size"};

[[noreturn]] void fail(std::string_view message) { throw ExecutionRuleError(std::string(message)); }
[[noreturn]] void fail(std::string_view message, std::string_view detail) {
    throw ExecutionRuleError(std::string(message) + std::string(detail));
}

// "number" never includes a boolean; nlohmann keeps booleans apart already.
bool is_number(const json& v) { return v.is_number(); }

// Unicode blanks too (an ideographic or no-break space is no revision).
bool blank_text(const std::string& s) { return base::trim(s).empty(); }

bool rule_key(std::string_view key) {
    if (key.empty() || key.size() > MAX_RULE_KEY_LENGTH) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == ':' || c == '-';
    });
}

// The general limits, depth first; an object's member count and keys come
// before its members, which are walked in the order the value holds them (a
// decoded document keeps the order it was written in, so the first fault
// reported is the first one in the text).
template <typename Json>
void check_limits(const Json& v, std::size_t depth) {
    using Type = typename Json::value_t;
    if (depth > MAX_DEPTH) fail(MSG_DEEP);
    switch (v.type()) {
        case Type::null:
        case Type::boolean:
            return;
        case Type::number_integer: {
            const std::int64_t n = v.template get<std::int64_t>();
            if (n < -1'000'000'000'000LL || n > 1'000'000'000'000LL) fail(MSG_NUMBER);
            return;
        }
        case Type::number_unsigned:
            if (v.template get<std::uint64_t>() > 1'000'000'000'000ULL) fail(MSG_NUMBER);
            return;
        case Type::number_float: {
            const double d = v.template get<double>();
            if (!std::isfinite(d) || std::fabs(d) > MAX_MAGNITUDE) fail(MSG_NUMBER);
            return;
        }
        case Type::string:
            if (base::utf8_length(v.template get_ref<const std::string&>()) > MAX_STRING) fail(MSG_STRING);
            return;
        case Type::array:
            if (v.size() > MAX_ITEMS) fail(MSG_ARRAY);
            for (const Json& item : v) check_limits(item, depth + 1);
            return;
        case Type::object:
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
        if (!base::is_finite_number(x)) return false;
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
        return base::is_integer(x) && (x.is_number_unsigned() ? x.get<std::uint64_t>() > 0 : x.get<std::int64_t>() > 0);
    });
}

void check_region_overrides(const json& values) {
    const auto it = values.find("ocr.region_overrides");
    if (it == values.end()) return;
    if (!it->is_array()) fail(MSG_REGIONS_LIST);
    for (const json& row : *it) {
        if (!row.is_object() || !base::only_members(row, REGION_MEMBERS)) fail(MSG_REGION_ROW);
        for (const char* end : {"from", "to"}) {
            if (!row.contains(end) || !normalized_box(row.at(end))) fail(MSG_REGION_BOX);
        }
        if (row.contains("size") && !screen_size(row.at("size"))) fail(MSG_REGION_SIZE);
    }
}

void check_patch(const json& row) {
    if (!row.is_object() || !base::only_members(row, PATCH_MEMBERS)) fail(MSG_PATCH_ROW);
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
    if (!row.is_object() || !base::only_members(row, FIXED_MEMBERS) || !row.contains("from") || !row.contains("to")) {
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
    const auto unreadable = [](const base::JsonError& e) -> ExecutionRuleError {
        switch (e.fault()) {
            case base::JsonFault::duplicate_key:
                return ExecutionRuleError(std::string(MSG_JSON), std::string(CAUSE_DUPLICATE) + e.detail());
            case base::JsonFault::non_finite: return ExecutionRuleError(std::string(MSG_JSON), std::string(CAUSE_NONFINITE));
            default: return ExecutionRuleError(std::string(MSG_JSON), e.what());
        }
    };
    nlohmann::ordered_json written;
    try {
        written = base::parse_strict_ordered(raw, {MAX_RULE_DOCUMENT_BYTES, 512, true});
    } catch (const base::JsonError& e) {
        if (e.fault() != base::JsonFault::integer_range) throw unreadable(e);
        // An integer wider than 64 bits is well-formed JSON: read as the
        // float it denotes, it meets the number rule in its place.
        try {
            written = base::parse_strict_ordered(raw, {MAX_RULE_DOCUMENT_BYTES, 512, true, true});
        } catch (const base::JsonError& again) {
            throw unreadable(again);
        }
    }
    check_limits(written, 0);
    json document(written);
    validate(document);
    return document;
}

const json& validate(const json& document) {
    check_limits(document, 0);
    if (!document.is_object() || !base::only_members(document, TOP_MEMBERS)) fail(MSG_UNKNOWN_MEMBER);
    const auto schema = document.find("schema");
    const auto revision = document.find("revision");
    if (schema == document.end() || !base::is_integer(*schema) || schema->get<std::int64_t>() != 1 ||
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
        if (it != values.end() && !(base::is_finite_number(*it) && it->get<double>() > 0)) fail(MSG_FOCUS, key);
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
}  // namespace mini_torvek
