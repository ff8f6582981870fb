#include "mini_torvek/store/log_labels.hpp"

#include <cstdio>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {
namespace {

struct Name {
    const char* key;
    const char* label;
};

constexpr Name JOB_NAMES[] = {
    {"dungeon", "던전 반복"},        {"gather", "채집"},          {"fishing", "현장 수동낚시"},
    {"processing", "가공"},          {"life_queue", "채집/가공 큐"}, {"bag_cleanup", "가방정리"},
    {"nightmare_drill", "나이트메어 드릴"}, {"multi_processing", "멀티 가공"}, {"music_queue", "악기연주 큐"},
    {"quest_queue", "퀘스트 자동화 큐"}, {"map_move", "지도 이동"},  {"quick", "커넥터 퀵버튼"},
    {"delay", "기다리기"},
};

constexpr Name DUNGEON_NAMES[] = {
    {"abyss", "어비스"}, {"deep", "심층"}, {"dungeon", "일반던전"}, {"hunt", "사냥터"}, {"vanguard", "뱅가드"},
};

const LogRow& get(const LogRow& value, const char* key) {
    static const LogRow null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

bool non_blank_string(const LogRow& value) { return value.is_string() && !base::trim(value.get<std::string>()).empty(); }

// Present and not false, zero, empty or null.
bool is_set(const LogRow& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

// An integer of a row, read as what it holds: above the largest long long it
// is held unsigned.
std::string thousands_of(const LogRow& integer) {
    return integer.is_number_unsigned() ? thousands(integer.get<unsigned long long>())
                                        : thousands(integer.get<long long>());
}

std::string as_text(const LogRow& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    return value.dump();
}

std::string general_number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

std::string join_parts(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += LABEL_SEPARATOR;
        out += part;
    }
    return out;
}

void gather_or_processing(const std::string& kind, const LogRow& p, const std::string& mode, const LogRow& goal,
                          std::vector<std::string>& parts) {
    const LogRow& id = get(p, kind == "gather" ? "node_id" : "recipe_id");
    if (is_set(id)) {
        const std::string text = as_text(id);
        std::optional<std::string> name;
        if (id.is_string()) {
            name = kind == "gather" ? shared_catalog().node_name(text) : shared_catalog().recipe_name(text);
        }
        parts.push_back(name ? *name : text);
    }
    if (mode == "register_only") {
        parts.push_back("등록만 하기");
    } else if (mode == "infinite") {
        parts.push_back("무한 반복");
    } else if (base::is_integer(goal)) {
        parts.push_back(thousands_of(goal) + (mode == "quantity" ? "개" : "회"));
    }
    if (kind == "processing" && mode != "register_only" && p.contains("shortage_gather")) {
        parts.push_back(is_set(p["shortage_gather"]) ? "부족분 보충" : "부족시 종료");
    }
    if (kind == "gather" && is_set(get(p, "output_item"))) parts.push_back(as_text(p["output_item"]));
}

std::string mode_of(const LogRow& p) {
    const LogRow& mode = is_set(get(p, "goal_kind")) ? get(p, "goal_kind") : get(p, "mode");
    return mode.is_string() ? mode.get<std::string>() : "";
}

std::string conditions_of(const std::string& label, const LogRow& job, const LogRow& p);

}  // namespace

std::string thousands(long long value) {
    const bool negative = value < 0;
    // The magnitude in unsigned arithmetic, which also holds that of the
    // smallest value (whose negation does not fit a long long).
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    return negative ? "-" + thousands(magnitude) : thousands(magnitude);
}

std::string thousands(unsigned long long value) {
    const std::string digits = std::to_string(value);
    std::string out;
    int count = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (count && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    return out;
}

std::string job_name(const std::string& kind) {
    for (const auto& n : JOB_NAMES) {
        if (kind == n.key) return n.label;
    }
    return kind;
}

std::optional<std::string_view> dungeon_name(std::string_view kind) {
    for (const auto& n : DUNGEON_NAMES) {
        if (kind == n.key) return n.label;
    }
    return std::nullopt;
}

bool json_nested_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

LogRow task_payload(const LogRow& row) {
    const LogRow& detail = get(row, "detail");
    if (detail.is_object()) return detail;
    if (detail.is_string() && !json_nested_deeper_than(detail.get_ref<const std::string&>(), ROW_MAX_DEPTH)) {
        LogRow parsed = LogRow::parse(detail.get<std::string>(), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) return parsed;
    }
    return LogRow::object();
}

std::string log_job_label(const LogRow& row) {
    const LogRow& stored = get(row, "job_label");
    if (non_blank_string(stored)) return stored.get<std::string>();
    const LogRow& job = get(row, "job");
    if (!job.is_string()) return "";
    const std::string kind = job.get<std::string>();
    const std::string base = job_name(kind);
    if (kind != "dungeon") return base;
    const LogRow p = task_payload(row);
    std::vector<std::string> parts{base};
    const LogRow& module = get(p, "module");
    if (module.is_string()) {
        if (const auto name = dungeon_name(module.get<std::string>())) parts.emplace_back(*name);
    }
    const LogRow& destination = get(p, "destination");
    if (destination.is_object()) {
        for (const char* key : {"name", "difficulty", "section"}) {
            const LogRow& v = get(destination, key);
            if (!v.is_string()) continue;
            const std::string t = base::trim(v.get<std::string>());
            if (t.empty() || v.get<std::string>() == "해당 없음") continue;
            parts.push_back(t);
        }
    }
    return join_parts(parts);
}

namespace {

std::string conditions_of(const std::string& label, const LogRow& job, const LogRow& p) {
    std::vector<std::string> parts{label};
    const std::string kind = job.is_string() ? job.get<std::string>() : "";
    const std::string mode = mode_of(p);
    const LogRow& goal = get(p, "goal").is_null() ? get(p, "repetitions") : get(p, "goal");
    if (!job.is_string()) {
        // no kind: only the label
    } else if (kind == "gather" || kind == "processing") {
        gather_or_processing(kind, p, mode, goal, parts);
    } else if (kind == "fishing") {
        parts.push_back("현장·수동 모드 준비 · 사용자 중지까지 반복");
    } else if (kind == "nightmare_drill") {
        parts.push_back("층마다 Space1회 · 성공 후 다음으로 · 도전 실패 시 종료");
    } else if (kind == "bag_cleanup") {
        if (get(p, "name").is_string()) parts.push_back(p["name"].get<std::string>());
        if (base::is_integer(get(p, "keep"))) parts.push_back("인벤토리 " + thousands_of(p["keep"]) + "개 보존");
    } else if (kind == "delay") {
        const LogRow& s = get(p, "seconds");
        if (s.is_number()) parts.push_back(general_number(s.get<double>()) + "초");
    } else if (kind == "dungeon") {
        const LogRow& destination = get(p, "destination");
        if (destination.is_object() && is_set(get(destination, "party"))) parts.push_back(as_text(destination["party"]));
        if ((mode == "count" || mode == "free_count") && base::is_integer(goal)) {
            parts.push_back(thousands_of(goal) + "회 반복");
        } else if (mode == "infinite" || mode == "free_infinite" || mode == "until_stopped") {
            parts.push_back("사용자 중지까지 반복");
        } else if (mode == "currency_exhausted") {
            parts.push_back("재화 소진까지 반복");
        }
        if (mode == "free_count" || mode == "free_infinite") parts.push_back("재화 미사용");
        if (is_set(get(p, "double_loot"))) parts.push_back("더블루팅");
        if (is_set(get(p, "abyss_reentry"))) {
            parts.push_back(get(p, "abyss_reentry") == "retry" ? "다시하기" : "다른 던전 가기");
        }
        if (is_set(get(p, "food")) || is_set(get(p, "abyss_food"))) {
            parts.push_back(is_set(get(p, "travel_snack")) ? "여행자 간식 자동 제작" : "기본 음식 사용");
        }
    } else if (kind == "life_queue") {
        parts.push_back(is_set(get(p, "repeat")) ? "목록 무한 반복" : "큐 순차진행");
    } else if (kind == "music_queue") {
        parts.push_back("악기 지정 · 큐 순차 연주");
    } else if (kind == "quest_queue") {
        parts.push_back("현재 캐릭터 퀘스트 · 큐 순차 진행");
    } else if (kind == "multi_processing") {
        const LogRow& tasks = get(p, "tasks");
        if (tasks.is_array()) {
            for (const auto& task : tasks) {
                if (!task.is_object() || !is_set(get(task, "enabled"))) continue;
                LogRow sub = LogRow::object();
                sub["recipe_id"] = get(task, "recipe_id");
                sub["goal_kind"] = get(task, "mode") == "count" ? LogRow("runs") : get(task, "mode");
                sub["goal"] = get(task, "target");
                sub["shortage_gather"] = get(task, "shortage") == "supply";
                parts.push_back(conditions_of(job_name("processing"), LogRow("processing"), sub));
            }
        }
    }
    const std::string joined = join_parts(parts);
    return joined.empty() ? std::string(NO_CONDITIONS) : joined;
}

}  // namespace

std::string log_task_conditions(const LogRow& row) {
    const LogRow& stored = get(row, "task_conditions");
    if (non_blank_string(stored)) return stored.get<std::string>();
    return conditions_of(log_job_label(row), get(row, "job"), task_payload(row));
}

TaskMetrics log_task_metrics(const LogRow& row) {
    TaskMetrics out;
    const LogRow& progress = get(row, "progress");
    if (!progress.is_object()) return out;
    const LogRow p = task_payload(row);
    std::string mode;
    const LogRow& pg = get(progress, "goal_kind");
    if (is_set(pg) && pg.is_string()) {
        mode = pg.get<std::string>();
    } else {
        mode = mode_of(p);
    }
    auto counter = [&](const char* key) -> std::optional<long long> {
        const LogRow& v = get(progress, key);
        if (!base::is_integer(v)) return std::nullopt;
        // A counter beyond what a count can hold is not a count the service recorded.
        if (v.is_number_unsigned()) {
            const unsigned long long n = v.get<unsigned long long>();
            if (n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
            return static_cast<long long>(n);
        }
        const long long n = v.get<long long>();
        if (n < 0) return std::nullopt;
        return n;
    };
    const LogRow& job = get(row, "job");
    const std::string kind = job.is_string() ? job.get<std::string>() : "";
    if (kind == "gather") {
        out.completed_count = counter("actions_completed");
        if (!out.completed_count && mode != "quantity") out.completed_count = counter("completed");
        out.acquired_count = mode == "quantity" ? counter("completed") : counter("produced");
    } else if (kind == "processing") {
        out.completed_count = mode == "register_only" ? counter("registered") : counter("target_collected");
        if (!out.completed_count && mode != "quantity") out.completed_count = counter("completed");
        if (mode == "quantity" || mode == "register_only" || get(progress, "produced_observed") == true) {
            out.acquired_count = counter("produced");
        }
    } else if (kind == "fishing" || kind == "nightmare_drill") {
        out.completed_count = counter("completed");
    } else if (kind == "dungeon" || kind == "multi_processing") {
        out.completed_count = counter("completed");
        out.acquired_count = counter("produced");
    }
    return out;
}

}  // namespace mini_torvek
