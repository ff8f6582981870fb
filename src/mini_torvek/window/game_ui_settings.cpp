#include "mini_torvek/window/game_ui_settings.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <string_view>
#include <system_error>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using Text = std::u32string;
using TextView = std::u32string_view;


// A failure of the whole read, carried as its reason code.
struct Refused {
    std::string reason;
};

// --- decoding ---

Text utf16_text(std::string_view bytes, base::ByteOrder order) {
    auto text = base::decode_utf16(bytes, order);
    if (!text) throw Refused{"source_encoding_unsupported"};
    return std::move(*text);
}

Text decode_utf8(std::string_view bytes) {
    if (!base::valid_utf8(bytes)) throw Refused{"source_encoding_unsupported"};
    return base::utf8_to_utf32(bytes);
}

Text decode(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        return utf16_text(bytes.substr(2), base::ByteOrder::little_endian);
    }
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) {
        return utf16_text(bytes.substr(2), base::ByteOrder::big_endian);
    }
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return decode_utf8(bytes);
}

// --- lines ---

bool line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

bool space(char32_t c) { return base::is_unicode_space(c); }

TextView strip(TextView t) {
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    return t;
}

TextView skip_space(TextView t) {
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    return t;
}

std::vector<TextView> lines_of(const Text& text) {
    std::vector<TextView> out;
    const TextView all(text);
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!line_break(all[i])) continue;
        out.push_back(strip(all.substr(start, i - start)));
        if (all[i] == U'\r' && i + 1 < all.size() && all[i + 1] == U'\n') ++i;
        start = i + 1;
    }
    if (start < all.size()) out.push_back(strip(all.substr(start)));
    return out;
}

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::size_t digit_run(TextView t) {
    std::size_t n = 0;
    while (n < t.size() && ascii_digit(t[n])) ++n;
    return n;
}

// --- the two keys ---

struct Key {
    const char* name;     // the reason prefix
    Text text;            // the preference key
    std::vector<int> values;
};

const std::array<Key, 2>& keys() {
    static const std::array<Key, 2> k = [] {
        const auto widen = [](std::string_view s) { return Text(s.begin(), s.end()); };
        return std::array<Key, 2>{Key{"style", widen(GAME_PREFS_STYLE_KEY), {0, 1, 2}},
                                  Key{"scale", widen(GAME_PREFS_SCALE_KEY), {70, 80, 90, 100}}};
    }();
    return k;
}

// The line begins with the key, followed by its end, white space, ':' or '='.
bool begins_with_key(TextView line, const Key& key) {
    if (line.substr(0, key.text.size()) != key.text) return false;
    if (line.size() == key.text.size()) return true;
    const char32_t next = line[key.text.size()];
    return space(next) || next == U':' || next == U'=';
}

// Entry of one key: a value or a reason code.
struct Entry {
    int value = 0;
    std::string error;
};
using Table = std::map<const Key*, Entry>;

Entry failure(const Key& key, const char* what) { return Entry{0, std::string(key.name) + "_" + what}; }

Entry integer_value(TextView raw, const Key& key) {
    const TextView v = strip(raw);
    std::size_t sign = (!v.empty() && (v[0] == U'+' || v[0] == U'-')) ? 1 : 0;
    if (v.size() > 12 || v.size() == sign || digit_run(v.substr(sign)) != v.size() - sign) {
        return failure(key, "malformed");
    }
    long long n = 0;
    for (char32_t c : v.substr(sign)) n = n * 10 + static_cast<long long>(c - U'0');
    if (sign && v[0] == U'-') n = -n;
    if (std::find(key.values.begin(), key.values.end(), n) == key.values.end()) return failure(key, "unsupported");
    return Entry{static_cast<int>(n), {}};
}

void parse_base(const Text& text, Table& table) {
    static const Text sections[] = {U"STRING", U"INT", U"FLOAT", U"BOOL"};
    TextView section;
    for (TextView line : lines_of(text)) {
        if (std::find(std::begin(sections), std::end(sections), line) != std::end(sections)) {
            section = line;
            continue;
        }
        for (const Key& key : keys()) {
            if (!begins_with_key(line, key)) continue;
            if (section != U"INT") {
                table[&key] = failure(key, "type_unsupported");
                continue;
            }
            const std::size_t colon = line.find(U':');
            if (colon == TextView::npos || strip(line.substr(0, colon)) != key.text) {
                table[&key] = failure(key, "malformed");
            } else {
                table[&key] = integer_value(line.substr(colon + 1), key);
            }
        }
    }
}

// Whether a journal line speaks about `key` (also in a damaged form).
bool journal_about(TextView line, const Key& key) {
    if (begins_with_key(line, key)) return true;
    if (line.empty()) return false;
    if (line[0] == U'+' || line[0] == U'-' || ascii_digit(line[0])) {
        std::size_t colon = TextView::npos;
        if (line[0] == U'+' || line[0] == U'-') {
            colon = line.find(U':');
        } else {
            const TextView rest = skip_space(line.substr(digit_run(line)));
            if (!rest.empty() && rest[0] == U':') colon = line.size() - rest.size();
        }
        if (colon != TextView::npos && begins_with_key(skip_space(line.substr(colon + 1)), key)) return true;
    }
    // An optional sign and digits, white space, then the key, with no ':' at all.
    if (line.find(U':') == TextView::npos) {
        const std::size_t sign = (line[0] == U'+' || line[0] == U'-') ? 1 : 0;
        const std::size_t n = digit_run(line.substr(sign));
        const TextView after = line.substr(sign + n);
        if (n > 0 && !after.empty() && space(after[0]) && begins_with_key(skip_space(after), key)) return true;
    }
    return false;
}

Entry journal_entry(TextView line, const Key& key) {
    if (line[0] == U'-') return failure(key, "deleted");
    if (line[0] != U'+') return failure(key, "malformed");
    const std::size_t n = digit_run(line.substr(1));
    if (n == 0) return failure(key, "malformed");
    const TextView type = line.substr(1, n);
    TextView rest = skip_space(line.substr(1 + n));
    if (rest.empty() || rest[0] != U':') return failure(key, "malformed");
    rest = rest.substr(1);
    const std::size_t next = rest.find(U':');
    if (strip(rest.substr(0, next)) != key.text) return failure(key, "malformed");
    const TextView significant = type.substr(std::min(type.find_first_not_of(U'0'), type.size()));
    if (significant != U"2") return failure(key, "type_unsupported");
    if (next == TextView::npos) return failure(key, "malformed");
    return integer_value(rest.substr(next + 1), key);
}

void apply_journal(const Text& text, Table& table) {
    for (TextView line : lines_of(text)) {
        for (const Key& key : keys()) {
            if (journal_about(line, key)) table[&key] = journal_entry(line, key);
        }
    }
}

bool same_file(const platform::FileIdentity& a, const platform::FileIdentity& b) { return a == b; }

std::string settings_signature(const std::string& style, int percent) {
    return base::sha256_hex("game-ui-settings-v1:" + style + ":" + (style.empty() ? std::string() : std::to_string(percent)));
}

}  // namespace

std::optional<fs::path> default_game_prefs_folder() {
    const auto local = platform::get_env("LOCALAPPDATA");
    if (!local || local->empty()) return std::nullopt;
    const fs::path path(*local);
    if (!path.is_absolute()) return std::nullopt;
    return path.parent_path() / "LocalLow" / "devCAT" / "마비노기 모바일";
}

GameUiSettingsReader::GameUiSettingsReader(std::optional<fs::path> root, base::Clock& clock, ReadHook after_read)
    : root_(std::move(root)), clock_(clock), after_read_(std::move(after_read)) {
    if (root_) {
        paths_[0] = *root_ / GAME_PREFS_BASE_FILE;
        paths_[1] = *root_ / GAME_PREFS_JOURNAL_FILE;
    }
}

std::optional<GameUiSettingsReader::Mark> GameUiSettingsReader::take_mark() const {
    if (!root_) return std::nullopt;
    try {
        auto base = platform::file_identity(paths_[0]);
        auto journal = platform::file_identity(paths_[1]);
        if (!base || !journal) return std::nullopt;
        return Mark{*base, *journal};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

GameUiSettingsPtr GameUiSettingsReader::read(bool force) {
    const auto mark = take_mark();
    if (!force && mark && cached_ && cached_mark_ == mark) return cached_;
    GameUiSettingsPtr fresh = observe();
    if (fresh->available() && mark && take_mark() == mark) {
        cached_ = fresh;
        cached_mark_ = mark;
    } else {
        cached_.reset();
        cached_mark_.reset();
    }
    return fresh;
}

GameUiSettingsPtr GameUiSettingsReader::observe() {
    auto out = std::make_shared<GameUiSettings>();
    out->observed_at = std::chrono::duration<double>(clock_.monotonic_now().time_since_epoch()).count();
    const auto finish = [&](std::string reason) {
        out->reason = std::move(reason);
        if (!out->available()) {
            out->style.clear();
            out->percent = 0;
        }
        out->signature = settings_signature(out->style, out->percent);
        return GameUiSettingsPtr(std::move(out));
    };
    if (!root_) return finish("profile_location_unavailable");
    const fs::path* const paths = paths_;
    out->source_paths = {paths[0].string(), paths[1].string()};

    try {
        // A stable snapshot of both files: identities equal before, during and
        // after reading, and every byte the size promised.
        std::optional<std::array<std::string, 2>> contents;
        bool missing = false;
        for (int attempt = 0; attempt < GAME_PREFS_ATTEMPTS && !contents; ++attempt) {
            missing = false;
            const auto first0 = platform::file_identity(paths[0]);
            const auto first1 = platform::file_identity(paths[1]);
            if (!first0 || !first1) {
                missing = true;
                continue;
            }
            const platform::FileIdentity first[2] = {*first0, *first1};
            if (first[0].size > GAME_PREFS_MAX_BYTES || first[1].size > GAME_PREFS_MAX_BYTES) {
                throw Refused{"source_too_large"};
            }
            std::array<std::string, 2> read;
            bool stable = true;
            for (int i = 0; i < 2 && stable && !missing; ++i) {
                try {
                    platform::ReadOnlyFile file(paths[i]);
                    if (!same_file(file.identity(), first[i])) {
                        stable = false;
                        break;
                    }
                    read[static_cast<std::size_t>(i)] = file.read_at_most(GAME_PREFS_MAX_BYTES + 1);
                    if (read[static_cast<std::size_t>(i)].size() > GAME_PREFS_MAX_BYTES) throw Refused{"source_too_large"};
                    if (after_read_) after_read_(i);
                    stable = same_file(file.identity(), first[i]) && read[static_cast<std::size_t>(i)].size() == first[i].size;
                } catch (const std::system_error& e) {
                    if (e.code() != std::errc::no_such_file_or_directory) throw;
                    missing = true;
                }
            }
            if (missing) continue;
            const auto again0 = platform::file_identity(paths[0]);
            const auto again1 = platform::file_identity(paths[1]);
            if (!again0 || !again1) {
                missing = true;
                continue;
            }
            if (stable && same_file(*again0, first[0]) && same_file(*again1, first[1])) contents = std::move(read);
        }
        if (!contents) return finish(missing ? "source_missing" : "source_changed_during_read");

        Table table;
        parse_base(decode((*contents)[0]), table);
        apply_journal(decode((*contents)[1]), table);
        int values[2] = {0, 0};
        for (std::size_t k = 0; k < 2; ++k) {
            const Key& key = keys()[k];
            const auto it = table.find(&key);
            if (it == table.end()) return finish(std::string(key.name) + "_missing");
            if (!it->second.error.empty()) return finish(it->second.error);
            values[k] = it->second.value;
        }
        static const char* const STYLES[] = {"auto", "pc", "mobile"};
        out->style = STYLES[values[0]];
        out->percent = out->style == "mobile" ? 100 : values[1];
        return finish("");
    } catch (const Refused& r) {
        return finish(r.reason);
    } catch (const std::exception&) {
        return finish("source_unreadable");
    }
}

}  // namespace mini_torvek
