// The read side of the acquisition tracker: the page record, the periods and
// the paged lists. Keywords reach SQL only as bound LIKE patterns; the sort
// column and direction are chosen from fixed SQL texts.
#include <algorithm>
#include <set>

#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/acquisition_state.hpp"

namespace mini_torvek {

namespace {

// Statements kept for reuse; keyword counts make the texts vary, so the set
// is emptied when it grows past this.
constexpr std::size_t LIST_STATEMENT_LIMIT = 256;

std::vector<std::string> parse_keywords(const std::string& text) {
    if (text.find('\0') != std::string::npos || !base::valid_utf8(text) ||
        base::utf8_length(text) > ACQ_KEYWORD_TEXT_MAX) {
        acq_refuse(MSG_ACQ_KEYWORD_TEXT);
    }
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        std::string part = base::trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!part.empty() && seen.insert(part).second) out.push_back(std::move(part));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (out.size() > ACQ_KEYWORD_MAX) acq_refuse(MSG_ACQ_KEYWORD_COUNT);
    return out;
}

// The LIKE pattern of one keyword: contained anywhere, wildcards literal.
std::string like_pattern(const std::string& keyword) {
    std::string out = "%";
    for (char c : keyword) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

int sort_index(const std::string& sort) {
    if (sort == "name") return 0;
    if (sort == "quantity") return 1;
    if (sort == "observed") return 2;
    acq_refuse(MSG_ACQ_SORT);
}

// ORDER BY texts by [sort][descending]: ties by name then category, or for
// the change log by event number, newest first.
const char* const ORDER_TOTALS[3][2] = {
    {" ORDER BY name ASC, category ASC", " ORDER BY name DESC, category ASC"},
    {" ORDER BY quantity ASC, name ASC, category ASC", " ORDER BY quantity DESC, name ASC, category ASC"},
    {" ORDER BY observed ASC, name ASC, category ASC", " ORDER BY observed DESC, name ASC, category ASC"},
};
const char* const ORDER_LOG[3][2] = {
    {" ORDER BY name ASC, id DESC", " ORDER BY name DESC, id DESC"},
    {" ORDER BY quantity ASC, id DESC", " ORDER BY quantity DESC, id DESC"},
    {" ORDER BY observed ASC, id DESC", " ORDER BY observed DESC, id DESC"},
};

void check_page(long long offset, long long limit) {
    if (offset < 0) acq_refuse(MSG_ACQ_OFFSET);
    if (limit < 1 || limit > ACQ_PAGE_MAX) acq_refuse(MSG_ACQ_LIMIT);
}

}  // namespace

// One list query: a fixed source text with the session, owner and one more
// value bound as ?1 to ?3, then keyword patterns, then limit and offset.
struct ListQuery {
    std::string where;  // "FROM … WHERE …" with ?1..?3
    std::vector<std::string> keywords;
    const char* order = "";
    std::string session, owner;
    long long third = 0;
    long long offset = 0, limit = 200;
};

namespace {

AcquisitionPage run_list(AcquisitionTracker::Impl& t, const ListQuery& q) {
    std::string filter = q.where;
    if (!q.keywords.empty()) {
        filter += " AND (";
        for (std::size_t i = 0; i < q.keywords.size(); ++i) {
            if (i) filter += " OR ";
            filter += "name LIKE ?" + std::to_string(4 + i) + " ESCAPE '\\'";
        }
        filter += ")";
    }
    const std::size_t n = q.keywords.size();
    const std::string page_sql = "SELECT name, quantity, observed, category " + filter + q.order + " LIMIT ?" +
                                 std::to_string(4 + n) + " OFFSET ?" + std::to_string(5 + n);
    const std::string count_sql = "SELECT COUNT(*) " + filter;
    auto bind = [&](base::SqliteStatement& st) {
        st.bind(1, q.session).bind(2, q.owner).bind(3, q.third);
        for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(4 + i), like_pattern(q.keywords[i]));
    };
    AcquisitionPage page;
    auto& count = t.db->cached(count_sql);
    bind(count);
    if (count.step()) page.total = count.integer(0);
    count.reset();
    auto& rows = t.db->cached(page_sql);
    bind(rows);
    rows.bind(static_cast<int>(4 + n), q.limit).bind(static_cast<int>(5 + n), q.offset);
    try {
        while (rows.step()) {
            page.rows.push_back({rows.text(0), rows.integer(1), rows.text(2), rows.text(3)});
        }
    } catch (...) {
        rows.reset();
        throw;
    }
    rows.reset();
    return page;
}

}  // namespace

nlohmann::json AcquisitionTracker::Impl::view() {
    std::lock_guard lock(mutex);
    const double now = mono();
    nlohmann::json characters = nlohmann::json::array();
    for (const auto& p : state.profiles) {
        AcqProfile shown = p;
        if (p.running) shown.elapsed = std::max(0.0, now - p.started.value_or(now));
        characters.push_back(nlohmann::json::parse(profile_json(shown).dump()));
    }
    nlohmann::json aliases = nlohmann::json::object();
    for (const auto& [from, to] : state.aliases) aliases[from] = to;
    return {
        {"characters", std::move(characters)},
        {"active", state.active ? nlohmann::json(*state.active) : nlohmann::json(nullptr)},
        {"status", state.status},
        {"revision", state.revision},
        {"aliases", std::move(aliases)},
        {"tracking_epoch", state.tracking_epoch},
        {"log_reset_event_id", state.log_reset_event_id},
        {"awaiting_baseline", state.baseline == nullptr},
        {"persistent", state.persistent},
        {"recovered", state.recovered},
        {"persistence_warning",
         state.persistence_warning ? nlohmann::json(*state.persistence_warning) : nlohmann::json(nullptr)},
        {"legacy_session_count", state.legacy_session_count},
    };
}

nlohmann::json AcquisitionTracker::view_state() { return impl_->view(); }

void AcquisitionTracker::start_period(const std::string& key) {
    std::lock_guard lock(impl_->mutex);
    impl_->mutate([&] {
        auto& s = impl_->state;
        const auto owner = impl_->resolve(key);
        if (!owner || !s.active || *owner != *s.active) acq_refuse(MSG_ACQ_SELECT_ACTIVE);
        AcqProfile& p = *impl_->find(*owner);
        if (p.running) acq_refuse(MSG_ACQ_ALREADY_RUNNING);
        p.period += 1;
        p.running = true;
        p.started = impl_->mono();
        p.stopped.reset();
        p.elapsed = 0;
        p.anchor = true;
        p.started_label = impl_->stamp();
        p.period_start_event_id = s.session_last_event;
        p.start_observation = s.observations;
        p.stopped_label.reset();
        p.stop_reason.reset();
        p.period_stop_event_id.reset();
        s.revision += 1;
    });
}

void AcquisitionTracker::stop_period(const std::string& key, const std::string& reason) {
    std::lock_guard lock(impl_->mutex);
    impl_->mutate([&] {
        const auto owner = impl_->resolve(key);
        if (!owner) acq_refuse(MSG_ACQ_SELECT_CHARACTER);
        impl_->stop_running(*impl_->find(*owner), reason);
    });
}

AcquisitionPage AcquisitionTracker::rows(const std::string& key, const std::string& mode, const std::string& search,
                                         const std::string& sort, bool descending, long long offset, long long limit) {
    const bool log = mode == "log";
    if (mode != "period" && mode != "total" && mode != "losses" && !log) acq_refuse(MSG_ACQ_MODE);
    const int column = sort_index(sort);
    ListQuery q;
    q.keywords = parse_keywords(search);
    std::lock_guard lock(impl_->mutex);
    impl_->require_open();
    const auto owner = impl_->resolve(key);
    if (!owner) return {};
    const AcqProfile& p = *impl_->find(*owner);
    if (mode == "period" && p.period == 0) return {};
    q.session = impl_->state.session;
    q.owner = *owner;
    q.offset = offset;
    q.limit = limit;
    q.order = (log ? ORDER_LOG : ORDER_TOTALS)[column][descending ? 1 : 0];
    if (mode == "total") {
        q.where = "FROM acquisition_totals WHERE session = ?1 AND character = ?2 AND scope = ?3";
    } else if (mode == "losses") {
        q.where = "FROM acquisition_loss_totals WHERE session = ?1 AND character = ?2 AND scope = ?3";
    } else if (mode == "period") {
        q.where = "FROM acquisition_totals WHERE session = ?1 AND character = ?2 AND scope = ?3";
        q.third = p.period;
    } else {
        q.where = "FROM acquisition_events WHERE session = ?1 AND character = ?2 AND id > ?3";
        q.third = impl_->state.log_reset_event_id;
    }
    if (impl_->db->statement_count() > LIST_STATEMENT_LIMIT) impl_->db->forget_statements();
    return run_list(*impl_, q);
}

AcquisitionPage AcquisitionTracker::watch_rows(const std::string& key, const std::string& keywords,
                                               const std::string& sort, bool descending, long long offset,
                                               long long limit) {
    ListQuery q;
    q.keywords = parse_keywords(keywords);
    const int column = sort_index(sort);
    check_page(offset, limit);
    std::lock_guard lock(impl_->mutex);
    impl_->require_open();
    const auto owner = impl_->resolve(key);
    if (key.empty() || !owner) acq_refuse(MSG_ACQ_SELECT_PROFILE);
    q.session = impl_->state.session;
    q.owner = *owner;
    q.offset = offset;
    q.limit = limit;
    q.order = ORDER_TOTALS[column][descending ? 1 : 0];
    q.where = "FROM acquisition_totals WHERE session = ?1 AND character = ?2 AND scope = ?3 AND quantity > 0";
    if (impl_->db->statement_count() > LIST_STATEMENT_LIMIT) impl_->db->forget_statements();
    return run_list(*impl_, q);
}

AcquisitionPage AcquisitionTracker::item_events(const std::string& key, const std::string& category,
                                                const std::string& name, long long offset, long long limit) {
    if (base::trim(category).empty() || base::trim(name).empty()) acq_refuse(MSG_ACQ_ITEM);
    check_page(offset, limit);
    std::lock_guard lock(impl_->mutex);
    impl_->require_open();
    const auto owner = impl_->resolve(key);
    if (key.empty() || !owner) acq_refuse(MSG_ACQ_SELECT_PROFILE);
    const std::string where =
        "FROM acquisition_events WHERE session = ?1 AND character = ?2 AND tracking_epoch = ?3 AND category = ?4 "
        "AND name = ?5 AND quantity > 0";
    AcquisitionPage page;
    auto bind = [&](base::SqliteStatement& st) {
        st.bind(1, impl_->state.session).bind(2, *owner).bind(3, impl_->state.tracking_epoch);
        st.bind(4, category).bind(5, name);
    };
    auto& count = impl_->db->cached("SELECT COUNT(*) " + where);
    bind(count);
    if (count.step()) page.total = count.integer(0);
    count.reset();
    auto& rows = impl_->db->cached("SELECT name, quantity, observed, category " + where +
                                   " ORDER BY observed DESC, id DESC LIMIT ?6 OFFSET ?7");
    bind(rows);
    rows.bind(6, limit).bind(7, offset);
    try {
        while (rows.step()) page.rows.push_back({rows.text(0), rows.integer(1), rows.text(2), rows.text(3)});
    } catch (...) {
        rows.reset();
        throw;
    }
    rows.reset();
    return page;
}

}  // namespace mini_torvek
