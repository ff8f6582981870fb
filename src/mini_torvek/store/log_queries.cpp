#include "mini_torvek/store/log_queries.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/store/log_index.hpp"
#include "mini_torvek/store/log_streams.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;

namespace {

const char* const ENDING_EVENTS[] = {"job_error", "job_returned", "job_cancelled", "job_incomplete"};

bool has_event(const LogRow& row, const char* event) {
    auto it = row.find("event");
    return it != row.end() && it->is_string() && *it == event;
}

const LogRow& value_or_null(const LogRow& row, const char* key) {
    static const LogRow null_value;
    auto it = row.find(key);
    return it == row.end() ? null_value : *it;
}

struct Entry {
    std::size_t pos;
    LogRow row;  // with its label
    std::optional<std::string> search;

    const std::string& text() {
        if (!search) search = search_text_of_labelled(row);
        return *search;
    }
};

struct Parsed {
    std::vector<Entry> valid;
    long long invalid = 0;
};

Parsed parse_stream(const std::string& bytes) {
    Parsed out;
    const auto lines = split_lines(bytes);
    out.valid.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto row = parse_row(lines[i]);
        if (!row) {
            ++out.invalid;
            continue;
        }
        out.valid.push_back(Entry{i, with_label(std::move(*row)), std::nullopt});
    }
    return out;
}

// The newest `maximum` valid rows, oldest first.
std::vector<Entry> basic_view(Parsed& basic, long long maximum) {
    const std::size_t keep = std::min<std::size_t>(basic.valid.size(), static_cast<std::size_t>(maximum));
    return std::vector<Entry>(std::make_move_iterator(basic.valid.end() - static_cast<std::ptrdiff_t>(keep)),
                              std::make_move_iterator(basic.valid.end()));
}

std::size_t clamp_offset(long long offset) { return static_cast<std::size_t>(std::max(0LL, offset)); }

template <typename T>
std::vector<T> page_of(std::vector<T>& all, long long offset, long long limit) {
    std::vector<T> out;
    for (std::size_t i = clamp_offset(offset); i < all.size() && out.size() < static_cast<std::size_t>(limit); ++i) {
        out.push_back(std::move(all[i]));
    }
    return out;
}

}  // namespace

bool ending_event(const LogRow& row) {
    for (const char* e : ENDING_EVENTS) {
        if (has_event(row, e)) return true;
    }
    return false;
}

std::optional<std::string> run_id_of(const LogRow& row) {
    auto it = row.find("run_id");
    if (it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    return std::nullopt;
}

std::string group_digest(const LogRow& row) { return base::sha256_hex(row_identity(row)).substr(0, 24); }

LogRow task_group_record(const GroupPieces& p) {
    const LogRow* start = p.starts_latest_first.empty() ? nullptr : &p.starts_latest_first.front();
    std::string label;
    for (const auto& s : p.starts_latest_first) {
        label = log_job_label(s);
        if (!label.empty()) break;
    }
    if (label.empty()) label = log_job_label(p.first);
    if (label.empty()) label = NO_JOB_LABEL;
    LogRow out = LogRow::object();
    out["id"] = p.id;
    out["run_id"] = p.run_id ? LogRow(*p.run_id) : LogRow(nullptr);
    out["job"] = value_or_null(p.first, "job");
    out["job_label"] = label;
    out["started_at"] = value_or_null(start ? *start : p.first, "at");
    out["last_at"] = value_or_null(p.last, "at");
    out["start_recorded"] = start != nullptr;
    out["end_event"] = p.ending ? value_or_null(*p.ending, "event") : LogRow(nullptr);
    out["ended_at"] = p.ending ? value_or_null(*p.ending, "at") : LogRow(nullptr);
    out["end_reason"] = p.ending ? value_or_null(*p.ending, "message") : LogRow(nullptr);
    out["task_conditions"] = log_task_conditions(start ? *start : p.first);
    out["completed_count"] = p.completed ? LogRow(*p.completed) : LogRow(nullptr);
    out["acquired_count"] = p.acquired ? LogRow(*p.acquired) : LogRow(nullptr);
    out["count"] = p.count;
    return out;
}

// ---------------------------------------------------------------- scan path

std::unique_ptr<SourceSnapshot> ExecutionHistory::scan_frame(const std::vector<Stream>& modes) {
    auto frame = std::make_unique<SourceSnapshot>(*this, modes);
    for (Stream s : modes) {
        if (s == Stream::basic) continue;
        std::optional<Gap> gap;
        {
            std::lock_guard lock(writer_);
            auto it = gaps_.find(s);
            if (it != gaps_.end()) gap = it->second;
        }
        if (!gap) continue;
        if (auto content = rebuilt_content(*gap, s, *frame)) frame->replace(s, *content);
    }
    return frame;
}

Page ExecutionHistory::scan_read(Stream s, const std::string& query, long long offset, long long limit,
                                 long long maximum, const std::vector<std::string>& terms, SourceSnapshot* frozen) {
    std::unique_ptr<SourceSnapshot> own;
    if (!frozen) {
        std::vector<Stream> modes{Stream::basic};
        if (s != Stream::basic) modes.push_back(s);
        own = scan_frame(modes);
    }
    SourceSnapshot& frame = frozen ? *frozen : *own;
    Parsed basic = parse_stream(frame.content(Stream::basic));
    const long long stored = std::min<long long>(static_cast<long long>(basic.valid.size()), maximum);
    set_query_metadata(QueryMetadata{stored, maximum, false, {}});

    Page page;
    std::vector<Entry> view;
    if (s == Stream::basic) {
        view = basic_view(basic, maximum);
        std::reverse(view.begin(), view.end());
        page.invalid = basic.invalid;
    } else if (s == Stream::attention) {
        if (frame.present(Stream::attention)) {
            Parsed attention = parse_stream(frame.content(Stream::attention));
            view = std::move(attention.valid);
            page.invalid = attention.invalid;
        } else {
            for (auto& e : basic_view(basic, maximum)) {
                if (needs_attention(e.row)) view.push_back(std::move(e));
            }
            page.invalid = basic.invalid;
        }
        std::reverse(view.begin(), view.end());
    } else {
        if (terms.empty()) return page;
        Parsed tracking = parse_stream(frame.content(Stream::tracking));
        page.invalid = basic.invalid + tracking.invalid;
        std::map<std::string, long long> tracked;
        for (const auto& e : tracking.valid) ++tracked[row_identity(e.row)];
        struct Candidate {
            std::optional<double> time;
            int source;
            Entry entry;
        };
        std::vector<Candidate> candidates;
        for (auto& e : tracking.valid) candidates.push_back({row_time(e.row), 0, std::move(e)});
        std::map<std::string, long long> seen;
        for (auto& e : basic_view(basic, maximum)) {
            const std::string identity = row_identity(e.row);
            const long long occurrence = ++seen[identity];
            auto t = tracked.find(identity);
            if (occurrence > (t == tracked.end() ? 0 : t->second)) candidates.push_back({row_time(e.row), 1, std::move(e)});
        }
        const auto& cutoff = frame.cutoff();
        std::vector<Candidate> kept;
        for (auto& c : candidates) {
            if (cutoff && (!c.time || !(*c.time > *cutoff))) continue;
            const std::string& text = c.entry.text();
            if (!std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return text.find(t) != std::string::npos; })) {
                continue;
            }
            kept.push_back(std::move(c));
        }
        std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
            if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
            if (a.time && *a.time != *b.time) return *a.time > *b.time;
            if (a.source != b.source) return a.source > b.source;
            return a.entry.pos > b.entry.pos;
        });
        for (auto& c : kept) view.push_back(std::move(c.entry));
    }
    if (!query.empty()) {
        std::vector<Entry> filtered;
        for (auto& e : view) {
            if (e.text().find(query) != std::string::npos) filtered.push_back(std::move(e));
        }
        view = std::move(filtered);
    }
    page.total = static_cast<long long>(view.size());
    for (auto& e : page_of(view, offset, limit)) page.rows.push_back(std::move(e.row));
    return page;
}

Page ExecutionHistory::scan_tasks(const std::string& query, long long offset, long long limit, long long maximum,
                                  const std::optional<std::string>& task_id, SourceSnapshot* frozen) {
    std::unique_ptr<SourceSnapshot> own;
    if (!frozen) own = scan_frame({Stream::basic});
    SourceSnapshot& frame = frozen ? *frozen : *own;
    Parsed basic = parse_stream(frame.content(Stream::basic));
    const long long stored = std::min<long long>(static_cast<long long>(basic.valid.size()), maximum);
    set_query_metadata(QueryMetadata{stored, maximum, false, {}});
    std::vector<Entry> rows = basic_view(basic, maximum);

    struct Group {
        std::optional<std::string> run_id;
        std::string job;
        std::vector<std::size_t> members;  // indexes into rows
    };
    std::vector<Group> groups;
    std::map<std::string, std::size_t> by_run;
    std::optional<std::size_t> active;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const LogRow& row = rows[i].row;
        const auto run = run_id_of(row);
        const std::string job = value_or_null(row, "job").dump();
        std::optional<std::size_t> target;
        if (run) {
            auto it = by_run.find(*run);
            if (it != by_run.end()) target = it->second;
        } else if (active && !groups[*active].run_id && groups[*active].job == job && !has_event(row, "job_start")) {
            target = active;
        }
        if (!target) {
            groups.push_back(Group{run, job, {}});
            target = groups.size() - 1;
            if (run) by_run[*run] = *target;
        }
        groups[*target].members.push_back(i);
        active = ending_event(row) ? std::nullopt : target;
    }
    // Ids: legacy groups count their digest's occurrences in order of first rows.
    std::vector<std::string> ids(groups.size());
    std::map<std::string, long long> occurrences;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].run_id) {
            // still counts toward the digest's occurrences
            ++occurrences[group_digest(rows[groups[g].members.front()].row)];
            ids[g] = "run:" + *groups[g].run_id;
        } else {
            const std::string digest = group_digest(rows[groups[g].members.front()].row);
            ids[g] = "legacy:" + digest + ":" + std::to_string(++occurrences[digest]);
        }
    }
    Page page;
    page.invalid = basic.invalid;
    if (task_id) {
        for (std::size_t g = 0; g < groups.size(); ++g) {
            if (ids[g] != *task_id) continue;
            std::vector<LogRow> members;
            for (auto it = groups[g].members.rbegin(); it != groups[g].members.rend(); ++it) {
                members.push_back(rows[*it].row);
            }
            page.total = static_cast<long long>(members.size());
            page.rows = page_of(members, offset, limit);
        }
        return page;
    }
    std::vector<LogRow> records;
    for (std::size_t g = groups.size(); g-- > 0;) {
        const Group& group = groups[g];
        if (!query.empty() && std::none_of(group.members.begin(), group.members.end(), [&](std::size_t i) {
                return rows[i].text().find(query) != std::string::npos;
            })) {
            continue;
        }
        GroupPieces pieces;
        pieces.id = ids[g];
        pieces.run_id = group.run_id;
        pieces.first = rows[group.members.front()].row;
        pieces.last = rows[group.members.back()].row;
        pieces.count = static_cast<long long>(group.members.size());
        for (auto it = group.members.rbegin(); it != group.members.rend(); ++it) {
            const LogRow& row = rows[*it].row;
            if (has_event(row, "job_start")) pieces.starts_latest_first.push_back(row);
            if (!pieces.ending && ending_event(row)) pieces.ending = row;
            const auto metrics = log_task_metrics(row);
            if (!pieces.completed && metrics.completed_count) pieces.completed = metrics.completed_count;
            if (!pieces.acquired && metrics.acquired_count) pieces.acquired = metrics.acquired_count;
        }
        records.push_back(task_group_record(pieces));
    }
    page.total = static_cast<long long>(records.size());
    page.rows = page_of(records, offset, limit);
    return page;
}

// ---------------------------------------------------------------- choosing the path

namespace {

long long clamp_limit(long long limit) { return std::clamp(limit, 1LL, 1000LL); }

}  // namespace

Page ExecutionHistory::read(std::string_view mode, std::string_view query, long long offset, long long limit,
                            const nlohmann::json& max_count, const std::vector<std::string>& terms) {
    const Stream s = stream_of(mode);
    const long long maximum = mini_torvek::limit(max_count);
    const std::string q = base::casefold(base::trim(query));
    offset = std::max(0LL, offset);
    limit = clamp_limit(limit);
    std::unique_lock lock(query_lock_);
    const bool pinned = frozen_owner_ == std::this_thread::get_id() && frozen_view_ == stream_name(s);
    if (s != Stream::basic && !pinned) ensure_copies();
    if (pinned && frozen_frame_) return scan_read(s, q, offset, limit, maximum, terms, frozen_frame_.get());
    if (!pinned) {
        std::error_code ec;
        const bool attention_missing =
            s == Stream::attention && !fs::exists(fs::symlink_status(path(Stream::attention), ec));
        if ((s != Stream::basic && has_gap(s)) || attention_missing) {
            last_index_.reset();
            return scan_read(s, q, offset, limit, maximum, terms, nullptr);
        }
    }
    const auto index = pinned ? frozen_index_ : index_for_query();
    try {
        Page page = index->read(s, q, offset, limit, maximum, terms);
        last_index_ = index;
        return page;
    } catch (const IndexError&) {
        if (pinned) throw;
        last_index_.reset();
        return scan_read(s, q, offset, limit, maximum, terms, nullptr);
    }
}

Page ExecutionHistory::read_tasks(std::string_view query, long long offset, long long limit,
                                  const nlohmann::json& max_count, const std::optional<std::string>& task_id) {
    const long long maximum = mini_torvek::limit(max_count);
    const std::string q = base::casefold(base::trim(query));
    offset = std::max(0LL, offset);
    limit = clamp_limit(limit);
    std::unique_lock lock(query_lock_);
    const bool pinned = frozen_owner_ == std::this_thread::get_id() && frozen_view_ == "tasks";
    if (pinned && frozen_frame_) return scan_tasks(q, offset, limit, maximum, task_id, frozen_frame_.get());
    const auto index = pinned ? frozen_index_ : index_for_query();
    try {
        Page page = index->read_tasks(q, offset, limit, maximum, task_id);
        last_index_ = index;
        return page;
    } catch (const IndexError&) {
        if (pinned) throw;
        last_index_.reset();
        return scan_tasks(q, offset, limit, maximum, task_id, nullptr);
    }
}

std::unique_ptr<ExecutionHistory::FrozenQueries> ExecutionHistory::frozen_queries(std::string_view mode,
                                                                                   const nlohmann::json& max_count,
                                                                                   const std::vector<std::string>& terms) {
    const bool tasks = mode == "tasks";
    const Stream s = tasks ? Stream::basic : stream_of(mode);
    std::unique_ptr<FrozenQueries> scope(new FrozenQueries(*this));
    scope->lock_ = std::unique_lock(query_lock_);
    if (tasks) {
        read_tasks("", 0, 1, max_count);
    } else {
        read(mode, "", 0, 1, max_count, terms);
    }
    if (last_index_) {
        frozen_index_ = last_index_;
        frozen_index_->frozen += 1;
    } else {
        std::vector<Stream> modes{Stream::basic};
        if (s != Stream::basic) modes.push_back(s);
        frozen_frame_ = scan_frame(modes);
    }
    frozen_owner_ = std::this_thread::get_id();
    frozen_view_ = tasks ? "tasks" : stream_name(s);
    return scope;
}

ExecutionHistory::FrozenQueries::~FrozenQueries() {
    history_.frozen_owner_ = std::thread::id{};
    history_.frozen_view_.clear();
    if (history_.frozen_index_) {
        history_.frozen_index_->frozen -= 1;
        history_.frozen_index_.reset();
    }
    history_.frozen_frame_.reset();
}

}  // namespace mini_torvek
