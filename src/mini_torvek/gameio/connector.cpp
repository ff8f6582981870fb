#include "mini_torvek/gameio/connector.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/thread_name.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/game_input_scope.hpp"
#include "platform/process.hpp"

namespace mini_torvek {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::set<std::string> READS = {
    "status",          "capabilities",        "get_activity",       "get_items",       "get_inventory",
    "get_currencies",  "get_quests",          "get_my_info",        "get_instruments", "get_music_scores",
    "get_altering_works", "get_alterable_items", "get_craftable_items", "get_gatherable_items"};
const std::set<std::string> QUICK_ACTIONS = {"execute_gathering", "complete_altering_work"};
const std::set<std::string> CHAT_ACTIONS = {"write_chat"};
const std::set<std::string> MUSIC_ACTIONS = {"change_instrument", "play_music_score"};

namespace {

constexpr auto STEP = 100ms;
constexpr const char* WINGS = "정령의 날개";
// A child that has ended closes its pipes at once; this only bounds a
// stray grandchild that kept them open.
constexpr auto PIPE_DRAIN = 5s;

bool allowed_command(const std::string& command) {
    return READS.contains(command) || QUICK_ACTIONS.contains(command) || CHAT_ACTIONS.contains(command) ||
           MUSIC_ACTIONS.contains(command) || command == "stop_action";
}

std::string render(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool text_member(const json& row, const char* key, bool non_blank) {
    if (!row.is_object() || !row.contains(key) || !row[key].is_string()) return false;
    return !non_blank || !base::trim_ascii(row[key].get_ref<const std::string&>()).empty();
}

// The rows of an answer that is a list or an object with a list `items`.
const json* listed_rows(const json& answer) {
    if (answer.is_array()) return &answer;
    if (answer.is_object() && answer.contains("items") && answer["items"].is_array()) return &answer["items"];
    return nullptr;
}

// The structure a bound worker's read must have before it counts.
bool expected_shape(const std::string& command, const json& a) {
    if (command == "status") return a.is_object() && a.contains("pipe") && a["pipe"] == "connected";
    if (command == "capabilities") {
        if (!a.is_object() || !a.contains("commands") || !a["commands"].is_array()) return false;
        return std::all_of(a["commands"].begin(), a["commands"].end(),
                           [](const json& row) { return text_member(row, "Command", false); });
    }
    if (command == "get_activity") {
        if (!a.is_object()) return false;
        for (const char* key : {"Dungeon", "combatState", "autoPlay", "autoTravel", "dialogue", "Mode"}) {
            if (a.contains(key) && !a[key].is_object()) return false;
        }
        return true;
    }
    if (command == "get_items") {
        const json* rows = listed_rows(a);
        return rows != nullptr && std::all_of(rows->begin(), rows->end(), [](const json& row) {
                   return text_member(row, "DisplayName", true) && text_member(row, "Location", true);
               });
    }
    if (command == "get_gatherable_items") return listed_rows(a) != nullptr;
    if (command == "get_altering_works") return a.is_object() && a.contains("works") && a["works"].is_array();
    if (command == "get_craftable_items") return a.is_object() && a.contains("items") && a["items"].is_array();
    if (command == "get_currencies" || command == "get_instruments" || command == "get_music_scores") {
        return a.is_array();
    }
    return true;
}

double spacing_of(const std::string& command) {
    if (command == "get_items" || command == "get_inventory") return 3.0;
    if (command == "get_activity") return 1.0;
    return 0.0;
}

// Case folding of the path for the read key (ASCII; the path is the
// program's own setting, not outside text).
std::string folded(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// ---- process-wide read state ----

struct PendingRead {
    bool started = false;
    bool done = false;
    int waiters = 0;
    std::optional<json> answer;
};

struct ReadTable {
    std::mutex mutex;  // guards reads and every PendingRead in it
    std::condition_variable finished;
    std::map<std::string, std::shared_ptr<PendingRead>> reads;
};

ReadTable& read_table() {
    static ReadTable table;
    return table;
}

// One read process at a time in the engine process. Nothing under it reads
// again: the bound check it runs is the job's own, which never calls the tool.
std::timed_mutex& read_lock() {
    static std::timed_mutex lock;
    return lock;
}

}  // namespace

// ---- argument and decoding ----

CliArgument CliArgument::object(const nlohmann::ordered_json& value) {
    CliArgument a;
    a.present_ = true;
    a.text_ = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    return a;
}

CliArgument CliArgument::text(std::string value) {
    CliArgument a;
    a.present_ = true;
    a.text_ = std::move(value);
    return a;
}

std::string CliArgument::encoded() const { return "base64:" + base::base64_encode(text_); }

json decode_answer(int exit_code, const std::string& output, bool allow_error) {
    std::string_view text = output;
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    json answer = json::parse(text, nullptr, false);
    if (text.empty() || answer.is_discarded()) throw MiniError("커넥터 응답을 해석하지 못했습니다.");
    if (!answer.is_object() && !answer.is_array()) throw MiniError("커넥터 응답 형식이 변경되었습니다.");
    if (answer.is_object() && answer.contains("status")) {
        json body = answer.contains("body") ? answer["body"] : json::object();
        if (body.is_string()) {
            const std::string& raw = body.get_ref<const std::string&>();
            json parsed = json::parse(raw, nullptr, false);
            body = parsed.is_discarded() ? json{{"message", raw}} : std::move(parsed);
        }
        const json& status = answer["status"];
        if (status != "accepted") {
            if (allow_error && body.is_object()) {
                body["status"] = status;
                return body;
            }
            std::string reason;
            if (body.is_object()) {
                if (body.contains("message") && body["message"].is_string()) reason = body["message"].get<std::string>();
                else if (body.contains("message") && !body["message"].is_null()) reason = render(body["message"]);
            } else {
                reason = render(body);
            }
            if (reason.empty()) reason = status.is_string() ? status.get<std::string>() : render(status);
            throw MiniError("커넥터가 명령을 실행하지 않았습니다: " + reason);
        }
        answer = std::move(body);
        // An accepted body must still be an answer a caller can read.
        if (!answer.is_object() && !answer.is_array()) throw MiniError("커넥터 응답 형식이 변경되었습니다.");
    }
    if (exit_code != 0) {
        if (allow_error && answer.is_object()) return answer;
        throw MiniError("커넥터 실행 실패: " + render(answer));
    }
    if (failing_error_member(answer)) {
        if (allow_error) return answer;
        throw MiniError("커넥터 오류: " + render(answer));
    }
    return answer;
}

bool usable_cli_path(const fs::path& path) {
    if (folded(path.filename().string()) != folded(CLI_FILE_NAME)) return false;
    std::error_code ec;
    // symlink_status: a link is not the tool itself.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool failing_error_member(const json& answer) {
    if (!answer.is_object() || !answer.contains("error")) return false;
    const json& e = answer["error"];
    if (e.is_null()) return false;
    if (e.is_boolean()) return e.get<bool>();
    if (e.is_number()) return e.get<double>() != 0.0;
    if (e.is_string()) return !e.get_ref<const std::string&>().empty();
    return !e.empty();
}

std::optional<double> stated_wing_cost(const std::string& note) {
    static const std::string LEAD = "Running this command consumes ";
    static const std::string TAIL = " " + std::string(WINGS) + ".";
    std::optional<double> cost;
    int statements = 0;
    for (std::size_t at = note.find(LEAD); at != std::string::npos; at = note.find(LEAD, at + 1)) {
        std::size_t p = at + LEAD.size();
        const std::size_t digits = p;
        while (p < note.size() && note[p] >= '0' && note[p] <= '9') ++p;
        if (p == digits) continue;
        if (p + 1 < note.size() && note[p] == '.' && note[p + 1] >= '0' && note[p + 1] <= '9') {
            ++p;
            while (p < note.size() && note[p] >= '0' && note[p] <= '9') ++p;
        }
        if (note.compare(p, TAIL.size(), TAIL) != 0) continue;
        ++statements;
        cost = std::stod(note.substr(digits, p - digits));
    }
    if (statements != 1) return std::nullopt;
    return cost;
}

// ---- Connector ----

namespace {

std::atomic<std::uint64_t> next_connector_serial{1};

// The calling thread's bindings, per Connector serial.
std::map<std::uint64_t, Connector::Binding>& thread_bindings() {
    thread_local std::map<std::uint64_t, Connector::Binding> bindings;
    return bindings;
}

}  // namespace

Connector::Connector(fs::path path, ConnectorOptions options)
    : path_(std::move(path)),
      clock_(options.clock ? *options.clock : base::system_clock()),
      termination_grace_(options.termination_grace),
      serial_(next_connector_serial.fetch_add(1)),
      commands_(std::make_unique<json>(json::object())) {}

Connector::~Connector() { thread_bindings().erase(serial_); }

Connector::Binding& Connector::own_binding() { return thread_bindings()[serial_]; }

Connector& Connector::bind_observation(Check check, Status status) {
    Binding& b = own_binding();
    b.check = std::move(check);
    b.status = b.check ? std::move(status) : Status{};
    return *this;
}

Connector& Connector::bind_input_guard(Check guard) {
    own_binding().input_guard = std::move(guard);
    return *this;
}

void Connector::bind_quick_dispatch(QuickDispatch dispatch) { own_binding().quick_dispatch = std::move(dispatch); }

std::optional<Connector::Binding> Connector::binding() {
    auto& bindings = thread_bindings();
    auto it = bindings.find(serial_);
    if (it == bindings.end() || !it->second.check) return std::nullopt;
    return it->second;
}

Connector::Binding Connector::binding_or_empty() {
    auto& bindings = thread_bindings();
    auto it = bindings.find(serial_);
    return it == bindings.end() ? Binding{} : it->second;
}

void Connector::run_check() {
    if (auto b = binding()) b->check();
}

void Connector::wait(base::Duration total) {
    if (total <= base::Duration::zero()) return;
    auto bound = binding();
    if (!bound) {
        clock_.sleep_for(total);
        return;
    }
    const auto end = clock_.monotonic_now() + total;
    bound->check();
    for (;;) {
        const auto left = end - clock_.monotonic_now();
        if (left <= base::Duration::zero()) return;
        clock_.sleep_for(std::min<base::Duration>(left, STEP));
        bound->check();
    }
}

json Connector::call(const std::string& command, const CliArgument& argument, std::chrono::milliseconds timeout,
                     bool allow_error) {
    if (!allowed_command(command)) throw MiniError("허용되지 않은 미니 커넥터 명령");
    if (!READS.contains(command)) return run_acting(command, argument, timeout, allow_error);
    return coalesced_read(command, argument, timeout, allow_error);
}

json Connector::coalesced_read(const std::string& command, const CliArgument& argument,
                               std::chrono::milliseconds timeout, bool allow_error) {
    std::string key = folded(fs::absolute(path_).lexically_normal().string());
    key += '\n' + command + '\n' + (argument.present() ? argument.encoded() : std::string("-")) + '\n' +
           std::to_string(timeout.count()) + '\n' + (allow_error ? "1" : "0");

    ReadTable& table = read_table();
    for (;;) {
        run_check();
        std::shared_ptr<PendingRead> record;
        bool owner = false;
        {
            std::lock_guard lock(table.mutex);
            auto it = table.reads.find(key);
            if (it == table.reads.end() || it->second->started) {
                record = std::make_shared<PendingRead>();
                table.reads[key] = record;
                owner = true;
            } else {
                record = it->second;
                ++record->waiters;
            }
        }
        if (!owner) {
            std::unique_lock lock(table.mutex);
            while (!record->done) {
                table.finished.wait_for(lock, STEP);
                if (!record->done && binding()) {
                    lock.unlock();
                    run_check();
                    lock.lock();
                }
            }
            std::optional<json> answer = record->answer;  // a copy of its own
            lock.unlock();
            run_check();
            if (answer) return std::move(*answer);
            continue;  // the owner failed: read for ourselves
        }

        std::unique_lock<std::timed_mutex> process_lock(read_lock(), std::defer_lock);
        struct Finish {
            ReadTable& table;
            const std::string& key;
            std::shared_ptr<PendingRead>& record;
            ~Finish() {
                std::lock_guard lock(table.mutex);
                auto it = table.reads.find(key);
                if (it != table.reads.end() && it->second == record) table.reads.erase(it);
                record->done = true;
                table.finished.notify_all();
            }
        } finish{table, key, record};
        while (!process_lock.try_lock_for(STEP)) run_check();
        run_check();
        {
            std::lock_guard lock(table.mutex);
            record->started = true;
        }
        json answer = run_read_process(command, argument, timeout, allow_error);
        {
            std::lock_guard lock(table.mutex);
            if (record->waiters > 0) record->answer = answer;
        }
        return answer;
    }
}

std::unique_ptr<platform::ChildProcess> Connector::spawn_tool(const std::string& command, const CliArgument& argument,
                                                              bool piped) {
    platform::SpawnOptions options;
    options.arguments = {path_.string(), command};
    if (argument.present()) options.arguments.push_back(argument.encoded());
    options.environment = platform::current_environment();
    options.pipe_output = piped;
    return platform::ChildProcess::spawn(options);
}

void Connector::end_child(platform::ChildProcess& child) const {
    if (child.running()) {
        child.request_termination();
        if (!child.wait_for(termination_grace_)) {
            child.terminate();
            // Returns once the killed child has ended; the bound only covers
            // one held up in the kernel.
            child.wait_for(1s);
        }
    }
    child.close_pipes();
}

std::string Connector::finished_output(platform::ChildProcess& child, std::string_view prefix, bool observation) {
    const platform::PipedOutput out = child.output(PIPE_DRAIN);
    child.close_pipes();
    std::string failure;
    if (out.overflow) failure = "output too large";
    else if (!out.complete) failure = "output not closed";
    else if (!base::valid_utf8(out.output)) failure = "invalid UTF-8";
    if (failure.empty()) return out.output;
    if (observation) throw ObservationUnavailable(base::concat({prefix, failure}));
    throw MiniError(base::concat({prefix, failure}));
}

json Connector::run_read_process(const std::string& command, const CliArgument& argument,
                                 std::chrono::milliseconds timeout, bool allow_error) {
    if (!usable_cli_path(path_)) throw MiniError(CLI_MISSING_MESSAGE);
    auto bound = binding();
    if (bound) bound->check();

    std::unique_ptr<platform::ChildProcess> child;
    try {
        child = spawn_tool(command, argument, true);
    } catch (const std::exception& e) {
        throw ObservationUnavailable(std::string(CLI_RUN_FAILED_PREFIX) + e.what());
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    try {
        if (!bound) {
            ended = child->wait_for(timeout);
        } else {
            for (;;) {
                bound->check();
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left <= 0ms) break;
                if (child->wait_for(std::min<std::chrono::milliseconds>(left, 200ms))) {
                    ended = true;
                    bound->check();  // a stop after the end discards the answer
                    break;
                }
            }
        }
    } catch (...) {
        end_child(*child);
        throw;
    }
    if (!ended) {
        end_child(*child);
        throw ObservationUnavailable(CLI_TIMEOUT_MESSAGE);
    }
    const std::string output = finished_output(*child, CLI_RUN_FAILED_PREFIX, true);
    try {
        return decode_answer(child->exit_code().value_or(-1), output, allow_error);
    } catch (const MiniError& e) {
        throw ObservationUnavailable(e.message());
    }
}

json Connector::read(const std::string& command, const CliArgument& argument, base::Seconds recovery) {
    if (!READS.contains(command)) throw MiniError("조회 전용 명령만 재확인할 수 있습니다.");
    const double spacing = spacing_of(command);
    if (spacing > 0) {
        std::optional<base::MonoTime> last;
        {
            std::lock_guard lock(mutex_);
            if (auto it = last_read_.find(command); it != last_read_.end()) last = it->second;
        }
        if (last) {
            const double since = std::chrono::duration<double>(clock_.monotonic_now() - *last).count();
            if (since < spacing) wait(base::duration_of(base::Seconds{spacing - since}));
        }
    }
    const auto start = clock_.monotonic_now();
    double delay = 2.0;
    bool noted = false;
    for (;;) {
        auto bound = binding();
        try {
            if (bound) bound->check();
            json answer = call(command, argument);
            if (bound && !expected_shape(command, answer)) {
                throw ObservationUnavailable("커넥터 조회 응답을 아직 확인하지 못했습니다: " + command);
            }
            std::lock_guard lock(mutex_);
            last_read_[command] = clock_.monotonic_now();
            return answer;
        } catch (const MiniError& e) {
            if (bound) {
                if (dynamic_cast<const ObservationUnavailable*>(&e) == nullptr) throw;
                if (!noted) {
                    noted = true;
                    if (bound->status) bound->status("커넥터 조회 재확인 · " + command + " · 입력 없이 같은 작업 유지");
                }
            } else if (clock_.monotonic_now() - start >= recovery) {
                throw;
            }
        }
        wait(base::duration_of(base::Seconds{delay}));
        delay = std::min(15.0, delay * 1.7);
    }
}

json Connector::read_activity() { return read("get_activity"); }

std::vector<std::string> Connector::connect() {
    const json status = read("status", {}, base::Seconds::zero());
    if (!status.is_object() || !status.contains("pipe") || status["pipe"] != "connected") {
        throw MiniError("게임 AI 커넥터가 연결되지 않았습니다.");
    }
    const json capabilities = read("capabilities", {}, base::Seconds::zero());
    if (!capabilities.is_object() || !capabilities.contains("commands") || !capabilities["commands"].is_array()) {
        throw MiniError("게임 명령 목록을 읽지 못했습니다.");
    }
    json rows = json::object();
    for (const auto& row : capabilities["commands"]) {
        if (text_member(row, "Command", false)) rows[row["Command"].get<std::string>()] = row;
    }
    std::vector<std::string> names;
    for (const auto& [name, row] : rows.items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::lock_guard lock(mutex_);
    *commands_ = std::move(rows);
    return names;
}

json Connector::require_command(const std::string& command) {
    bool empty;
    {
        std::lock_guard lock(mutex_);
        empty = commands_->empty();
    }
    if (empty) connect();
    std::lock_guard lock(mutex_);
    if (!commands_->contains(command)) throw MiniError("현재 게임에서 지원하지 않는 명령: " + command);
    return (*commands_)[command];
}

json Connector::inventory() {
    require_command("get_items");
    const json answer = read("get_items");
    const json* rows = listed_rows(answer);
    if (rows == nullptr) throw MiniError("가방 재고 응답 형식이 변경되었습니다.");
    json out = json::array();
    for (const auto& row : *rows) {
        if (row.is_object()) out.push_back(row);
    }
    return out;
}

std::int64_t Connector::item_quantity(const json& display_name) {
    if (!display_name.is_string() || base::trim_ascii(display_name.get_ref<const std::string&>()).empty()) {
        throw MiniError("수량 확인 품목명이 필요합니다.");
    }
    const std::string name = display_name.get<std::string>();
    bool noted = false;
    for (;;) {
        run_check();
        const json rows = inventory();
        std::optional<json> category;
        bool categories_agree = true;
        bool counts_valid = true;
        std::int64_t total = 0;
        for (const auto& row : rows) {
            if (!row.contains("DisplayName") || row["DisplayName"] != name) continue;
            if (!row.contains("Location") || row["Location"] != "inventory") continue;
            const json row_category = row.contains("Category") ? row["Category"] : json();
            if (!category) category = row_category;
            else if (*category != row_category) categories_agree = false;
            // A non-negative integer only: no boolean, no fraction.
            const json count = row.contains("Count") ? row["Count"] : json();
            std::optional<std::uint64_t> n;
            if (count.is_number_unsigned()) n = count.get<std::uint64_t>();
            else if (count.is_number_integer() && count.get<std::int64_t>() >= 0) n = count.get<std::uint64_t>();
            if (!n || *n > static_cast<std::uint64_t>(INT64_MAX - total)) {
                counts_valid = false;
                continue;
            }
            total += static_cast<std::int64_t>(*n);
        }
        if (categories_agree && counts_valid) return total;
        const std::string message = !categories_agree ? "동일 이름의 서로 다른 품목 분류가 있습니다: " + name
                                                      : "수량 확인 품목의 재고 형식이 변경되었습니다: " + name;
        auto bound = binding();
        if (!bound) throw MiniError(message);
        if (!noted) {
            noted = true;
            if (bound->status) bound->status("품목 수량 재조회 · 확인된 진행 유지 · " + message);
        }
        wait(std::chrono::seconds(2));
    }
}

std::vector<std::string> Connector::gatherable_items() {
    require_command("get_gatherable_items");
    const json answer = read("get_gatherable_items");
    const json* rows = listed_rows(answer);
    if (rows == nullptr) throw MiniError("채집 가능 목록 형식이 변경되었습니다.");
    std::vector<std::string> names;
    for (const auto& row : *rows) {
        std::string name;
        if (row.is_string()) name = row.get<std::string>();
        else if (row.is_object() && row.contains("DisplayName") && row["DisplayName"].is_string()) {
            name = row["DisplayName"].get<std::string>();
        }
        name = std::string(base::trim_ascii(name));
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

json Connector::altering_works() {
    require_command("get_altering_works");
    json answer = read("get_altering_works");
    if (!answer.is_object() || !answer.contains("works") || !answer["works"].is_array()) {
        throw MiniError("가공 작업 목록 형식이 변경되었습니다.");
    }
    return answer;
}

json Connector::read_rows(const std::string& command, const char* key) {
    require_command(command);
    json answer = read(command, {}, base::Seconds::zero());
    const bool good = answer.is_array() && std::all_of(answer.begin(), answer.end(), [key](const json& row) {
                          return text_member(row, key, true);
                      });
    if (!good) throw MiniError("악기·악보 목록 응답 형식이 변경되었습니다.");
    return answer;
}

json Connector::instruments() { return read_rows("get_instruments", "Name"); }

json Connector::music_scores() { return read_rows("get_music_scores", "DisplayTitle"); }

json Connector::music_performance() {
    require_command("get_activity");
    const json answer = read("get_activity", {}, base::Seconds::zero());
    if (!answer.is_object() || !answer.contains("Performance") || !answer["Performance"].is_object() ||
        !answer["Performance"].contains("IsPlaying") || !answer["Performance"]["IsPlaying"].is_boolean()) {
        throw ObservationUnavailable("현재 악기연주 상태를 아직 확인하지 못했습니다.");
    }
    return answer["Performance"];
}


// ---- acting commands ----

json Connector::run_acting(const std::string& command, const CliArgument& argument, std::chrono::milliseconds timeout,
                           bool allow_error) {
    const Binding bound = binding_or_empty();
    const InputScope scope(bound.input_guard);
    if (!usable_cli_path(path_)) throw MiniError(CLI_MISSING_MESSAGE);
    if (bound.input_guard) bound.input_guard();
    std::unique_ptr<platform::ChildProcess> child;
    try {
        child = spawn_tool(command, argument, true);
    } catch (const std::exception& e) {
        throw MiniError(std::string(CLI_RUN_FAILED_PREFIX) + e.what());
    }
    // Once launched, an acting command runs to its end or to the timeout.
    if (!child->wait_for(timeout)) {
        end_child(*child);
        throw MiniError(CLI_TIMEOUT_MESSAGE);
    }
    const std::string output = finished_output(*child, CLI_RUN_FAILED_PREFIX, false);
    const int code = child->exit_code().value_or(-1);
    const bool tolerant = allow_error && !(command == "write_chat" && code != 0);
    return decode_answer(code, output, tolerant);
}

json Connector::stop_action() {
    require_command("stop_action");
    return call("stop_action", {}, std::chrono::seconds(30), true);
}

json Connector::write_chat(const json& text, bool confirmed, const std::function<void()>& before_send,
                           ChatConfirmation* confirmation) {
    if (!confirmed) throw MiniError("멘트 내용을 확인한 뒤 전송해 주세요.");
    const std::string line = validate_chat_text(text);
    require_command("write_chat");
    if (before_send) before_send();
    if (confirmation == nullptr) return call("write_chat", CliArgument::text(line), std::chrono::seconds(15), true);

    const Binding bound = binding_or_empty();
    const InputScope scope(bound.input_guard);
    if (!usable_cli_path(path_)) throw MiniError(CLI_MISSING_MESSAGE);
    if (bound.input_guard) bound.input_guard();
    static constexpr std::string_view FAILED = "채팅 승인 요청/응답 읽기 실패: ";
    std::unique_ptr<platform::ChildProcess> child;
    try {
        child = spawn_tool("write_chat", CliArgument::text(line), true);
    } catch (const std::exception& e) {
        throw MiniError(std::string(FAILED) + e.what());
    }
    struct Ender {
        const Connector& connector;
        platform::ChildProcess& child;
        ~Ender() { connector.end_child(child); }
    } ender{*this, *child};
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              confirmation->timeout());
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw MiniError("AI 채팅 승인/응답 시간이 끝났습니다. 자동 재전송하지 않습니다.");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (child->wait_for(std::min<std::chrono::milliseconds>(left, 100ms))) break;
        confirmation->poll([&child] { return child->running(); });
    }
    const std::string output = finished_output(*child, FAILED, false);
    const int code = child->exit_code().value_or(-1);
    return decode_answer(code, output, code == 0);
}

json Connector::music_action(const std::string& kind, const json& name, const std::function<void()>& before_send) {
    if (kind != "instrument" && kind != "score") throw MiniError("악기 교체 또는 악보 연주를 선택해 주세요.");
    if (!name.is_string() || base::trim_ascii(name.get_ref<const std::string&>()).empty()) {
        throw MiniError("악기·악보의 정확한 이름을 선택해 주세요.");
    }
    const bool instrument = kind == "instrument";
    require_command(instrument ? "change_instrument" : "play_music_score");
    const json rows = instrument ? instruments() : music_scores();
    const char* key = instrument ? "Name" : "DisplayTitle";
    const bool listed = std::any_of(rows.begin(), rows.end(), [&](const json& row) { return row[key] == name; });
    if (!listed) throw MiniError("현재 보유 목록에 같은 이름이 없습니다. 목록을 새로 조회해 주세요.");
    if (before_send) before_send();
    nlohmann::ordered_json body;
    body[instrument ? "name" : "title"] = name;
    return call(instrument ? "change_instrument" : "play_music_score", CliArgument::object(body));
}

void Connector::quick_gather(const std::string& display_name, const std::function<void()>& before_send) {
    const json row = require_command("execute_gathering");
    const std::string note = row.contains("Note") && row["Note"].is_string() ? row["Note"].get<std::string>() : "";
    if (stated_wing_cost(note) != 5.0) {
        throw MiniError("채집 명령의 날개 비용 명세가 변경되어 전송하지 않았습니다.");
    }
    require_command("get_currencies");
    const json currencies = read("get_currencies");
    if (!currencies.is_array()) throw MiniError("재화 목록 형식이 변경되었습니다.");
    std::vector<json> wings;
    for (const auto& c : currencies) {
        if (c.is_object() && c.contains("DisplayName") && c["DisplayName"] == WINGS) wings.push_back(c);
    }
    if (wings.size() != 1 || !wings[0].contains("Amount") || !wings[0]["Amount"].is_number_integer()) {
        throw MiniError("정령의 날개 수량을 확인하지 못했습니다.");
    }
    const json& amount = wings[0]["Amount"];
    const bool enough = amount.is_number_unsigned() ? amount.get<std::uint64_t>() >= 5 : amount.get<std::int64_t>() >= 5;
    if (!enough) throw MiniError("정령의 날개가 5개보다 적어 전송하지 않았습니다.");
    if (before_send) before_send();
    nlohmann::ordered_json body;
    body["displayName"] = display_name;
    quick_launch("execute_gathering", CliArgument::object(body));
}

void Connector::quick_collect_facility(const std::vector<std::string>& group_names,
                                       const std::function<void()>& before_send) {
    require_command("complete_altering_work");
    const json works = altering_works()["works"];
    std::set<std::string> facilities;
    for (const auto& w : works) {
        if (!w.is_object() || !w.contains("DisplayName") || !w["DisplayName"].is_string()) continue;
        const auto& name = w["DisplayName"].get_ref<const std::string&>();
        if (std::find(group_names.begin(), group_names.end(), name) == group_names.end()) continue;
        if (w.contains("FacilityName") && w["FacilityName"].is_string() && !w["FacilityName"].get<std::string>().empty()) {
            facilities.insert(w["FacilityName"].get<std::string>());
        }
    }
    if (facilities.size() > 1) throw MiniError("같은 분야의 가공 시설이 여러 개로 응답되었습니다.");
    if (facilities.empty()) throw MiniError("해당 가공 시설에 등록된 작업이 없습니다.");
    const std::string facility = *facilities.begin();
    const json* completed = nullptr;
    for (const auto& w : works) {
        if (w.is_object() && w.contains("FacilityName") && w["FacilityName"] == facility && w.contains("IsCompleted") &&
            w["IsCompleted"] == true && w.contains("DisplayName")) {
            completed = &w;
            break;
        }
    }
    if (completed == nullptr) throw MiniError("해당 시설에 받을 완료품이 없습니다.");
    if (before_send) before_send();
    nlohmann::ordered_json body;
    body["displayName"] = (*completed)["DisplayName"];
    quick_launch("complete_altering_work", CliArgument::object(body));
}

void Connector::quick_launch(const std::string& command, const CliArgument& argument) {
    const Binding bound = binding_or_empty();
    const InputScope scope(bound.input_guard);
    if (!QUICK_ACTIONS.contains(command)) throw MiniError("퀵버튼 행동 명령만 전달할 수 있습니다.");
    if (bound.quick_dispatch) {
        bound.quick_dispatch(command, argument);
        return;
    }
    if (!usable_cli_path(path_)) throw MiniError(CLI_MISSING_MESSAGE);
    if (bound.input_guard) bound.input_guard();
    std::shared_ptr<platform::ChildProcess> child;
    try {
        child = spawn_tool(command, argument, false);
    } catch (const std::exception& e) {
        throw MiniError(std::string("CLI를 실행하지 못해 퀵명령을 전달하지 않았습니다: ") + e.what());
    }
    // Only waits for the child, so that no finished child is left behind.
    std::thread([child] {
        base::set_current_thread_name("mini-quick-process-reaper");
        while (!child->wait_for(std::chrono::hours(1))) {
        }
    }).detach();
}

}  // namespace mini_torvek
