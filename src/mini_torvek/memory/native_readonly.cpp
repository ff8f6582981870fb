#include "mini_torvek/memory/native_readonly.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t LOWEST_ADDRESS = 0x10000;
constexpr std::uint64_t ADDRESS_LIMIT = 0x800000000000ull;
constexpr std::size_t LARGEST_READ = 4u << 20;
constexpr std::size_t IDENTIFIER_READ = 192;
constexpr std::size_t LONGEST_IDENTIFIER = 180;
constexpr std::int32_t LONGEST_STRING = 8192;
constexpr std::size_t MODULE_TABLE = 4096;
constexpr std::size_t LARGEST_FIELD_COUNT = 256;

const char* denial_text(ReaderVariant v) {
    return v == ReaderVariant::Plain ? "현재 권한으로 게임 자료를 읽을 수 없습니다. 권한 변경/자동 재시도는 하지 않습니다."
                                     : "게임 읽기 권한이 없습니다. 관리자 읽기로 다시 불러와 주세요.";
}

std::string lower_ascii(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The last element of a Windows or POSIX path.
std::string file_name_part(const std::string& path) {
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Strict UTF-16LE: an unpaired surrogate is refused.
std::string utf16le_to_utf8(const std::string& units) {
    const std::string_view whole(units.data(), units.size() & ~std::size_t{1});
    auto text = base::utf16_bytes_to_utf8(whole, base::ByteOrder::little_endian);
    if (!text) throw MemoryDecodeError("Managed string holds an unpaired surrogate.");
    return std::move(*text);
}

}  // namespace

std::string strip_underscores(const std::string& name) {
    const auto first = name.find_first_not_of('_');
    return first == std::string::npos ? std::string() : name.substr(first);
}

std::string hex_address(std::uint64_t value) {
    // Lower-case hex without leading zeros ("0x0" for zero), written from the
    // last digit back: every record carries several of these.
    char buf[18];
    char* at = buf + sizeof buf;
    do {
        *--at = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    *--at = 'x';
    *--at = '0';
    return std::string(at, buf + sizeof buf);
}

const FieldLayout* ClassLayout::field(std::string_view field_name) const {
    for (const auto& f : fields) {
        if (f.name == field_name) return &f;
    }
    return nullptr;
}

std::vector<std::string> ClassLayout::field_names() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.name);
    return out;
}

json ClassLayout::to_json() const {
    json rows = json::array();
    for (const auto& f : fields) rows.push_back({{"name", f.name}, {"offset", f.offset}, {"type_code", f.type_code}});
    json out = json::object();
    out["klass"] = hex_address(klass);
    out["name"] = name;
    out["namespace"] = namespace_;
    out["instance_size"] = instance_size;
    out["element_size"] = element_size;
    out["parent_class"] = hex_address(parent_class);
    out["fields"] = std::move(rows);
    return out;
}

json DictionaryDescriptor::to_json() const {
    json out = json::object();
    if (manual_dense) {
        auto array = [](const DictionaryArray& a) {
            json v = {{"pointer", hex_address(a.pointer)}, {"name", a.name}, {"namespace", a.namespace_}, {"layout", a.layout.to_json()}};
            if (a.length) v["length"] = *a.length;
            if (a.stride) v["stride"] = *a.stride;
            if (a.element_layout) v["element_layout"] = a.element_layout->to_json();
            return v;
        };
        out["kind"] = "manual_dense";
        out["pointer"] = hex_address(pointer);
        out["count"] = count;
        out["version"] = version;
        out["layout"] = layout.to_json();
        out["count_offset"] = count_offset;
        out["version_offset"] = version_offset;
        out["arrays"] = {{"keys", array(keys)}, {"values", array(values)}};
        return out;
    }
    out["pointer"] = hex_address(pointer);
    out["layout"] = layout.to_json();
    out["used"] = used;
    out["free"] = free;
    out["count"] = count;
    out["version"] = version;
    out["entries"] = hex_address(entries);
    out["count_offset"] = count_offset;
    out["version_offset"] = version_offset;
    if (length) out["length"] = *length;
    if (stride) out["stride"] = *stride;
    if (entry_layout) out["entry_layout"] = entry_layout->to_json();
    return out;
}

Reader::Reader(std::uint32_t pid, std::stop_token stop, ReaderVariant variant, platform::ProcessMemoryApi* api)
    : api_(api != nullptr ? api : &platform::system_process_memory()),
      pid_(pid),
      stop_(std::move(stop)),
      variant_(variant) {
    const auto opened = api_->open_process(pid, platform::PROCESS_READ_RIGHTS);
    if (opened.error != platform::ERROR_SUCCESS || opened.handle == 0) {
        throw MemoryOsError(opened.error, denial_text(variant));
    }
    handle_ = opened.handle;
    try {
        const auto image = api_->query_full_process_image_name(handle_);
        if (image.error != platform::ERROR_SUCCESS) {
            throw MemoryOsError(image.error, "Cannot confirm selected process image.");
        }
        if (lower_ascii(file_name_part(image.text)) != "mabinogimobile.exe") {
            throw MemoryRuntimeError("Selected process is not the requested game.");
        }
        image_ = image.text;
        const auto times = api_->get_process_times(handle_);
        if (times.error != platform::ERROR_SUCCESS) {
            throw MemoryOsError(times.error, "Cannot confirm game process creation time.");
        }
        started_at_ = platform::filetime_to_utc(times.creation);
        started_at_text_ = base::iso_utc(started_at_);
    } catch (...) {
        close();
        throw;
    }
}

Reader::~Reader() { close(); }

void Reader::close() {
    if (handle_ != 0) {
        api_->close_handle(handle_);
        handle_ = 0;
    }
}

void Reader::check_cancel(std::string_view message) const {
    if (stop_.stop_requested()) throw QuestReadCancelled(message);
}

void Reader::count_read(std::size_t copied, bool complete) {
    bytes_read_ += copied;
    if (!complete) ++failures_;
}

void ReadWindows::add(std::uint64_t address, std::string_view bytes) {
    const auto by_address = [](const Window& w, std::uint64_t a) { return w.address < a; };
    const Window added{address, bytes.size(), bytes_.size()};
    bytes_.append(bytes);
    last_.reset();
    const auto at = std::lower_bound(recent_.begin(), recent_.end(), address, by_address);
    if (at != recent_.end() && at->address == address) {
        *at = added;
        return;
    }
    recent_.insert(at, added);
    if (recent_.size() < RECENT) return;
    // Merged in address order; a recent window replaces a settled one at its start.
    merged_.clear();
    merged_.reserve(settled_.size() + recent_.size());
    auto s = settled_.begin();
    for (const Window& r : recent_) {
        while (s != settled_.end() && s->address < r.address) merged_.push_back(*s++);
        if (s != settled_.end() && s->address == r.address) ++s;
        merged_.push_back(r);
    }
    merged_.insert(merged_.end(), s, settled_.end());
    settled_.swap(merged_);
    recent_.clear();
}

std::optional<std::string_view> ReadWindows::find(std::uint64_t address, std::size_t size, std::uint64_t* start) const {
    const auto holds = [&](const Window& w) {
        return address >= w.address && address - w.address <= w.size && w.size - (address - w.address) >= size;
    };
    if (!last_ || !holds(*last_)) {
        // The window with the greatest start at or below the address, of
        // either list (the recent one where both start there).
        const auto below = [address](const std::vector<Window>& windows) -> const Window* {
            const auto it = std::upper_bound(windows.begin(), windows.end(), address,
                                             [](std::uint64_t a, const Window& w) { return a < w.address; });
            return it == windows.begin() ? nullptr : &*std::prev(it);
        };
        const Window* found = below(settled_);
        if (const Window* recent = below(recent_); recent != nullptr && (found == nullptr || recent->address >= found->address)) {
            found = recent;
        }
        if (found == nullptr || !holds(*found)) return std::nullopt;
        last_ = *found;
    }
    if (start != nullptr) *start = last_->address;
    return std::string_view(bytes_).substr(last_->at, last_->size);
}

bool ReadWindows::copy(std::uint64_t address, void* out, std::size_t size) const {
    std::uint64_t start = 0;
    const auto bytes = find(address, size, &start);
    if (!bytes) return false;
    std::memcpy(out, bytes->data() + (address - start), size);
    return true;
}

void Reader::read_into(std::uint64_t address, void* out, std::size_t size) {
    check_cancel();
    if (address < LOWEST_ADDRESS || address >= ADDRESS_LIMIT || size == 0 || size > LARGEST_READ) {
        throw MemoryValueError("Invalid bounded quest memory range.");
    }
    if (handle_ == 0) throw MemoryOsError(platform::ERROR_INVALID_HANDLE, "Requested readable quest range unavailable.");
    if (windows_ == nullptr || !windows_->copy(address, out, size)) {
        if (ahead_ != nullptr) ahead_->touched.emplace_back(address, size);
        if (ahead_ == nullptr || !ahead_->copy(address, out, size)) {
            const auto r = api_->read_process_memory(handle_, address, out, size);
            const bool complete = r.complete(size);
            count_read(r.copied, complete);
            if (!complete) {
                throw MemoryOsError(r.error == platform::ERROR_SUCCESS ? platform::ERROR_PARTIAL_COPY : r.error,
                                    "Requested readable quest range unavailable.");
            }
        }
    }
    if (read_log_ != nullptr) read_log_->emplace_back(address, std::string(static_cast<const char*>(out), size));
}

std::string Reader::read(std::uint64_t address, std::size_t size) {
    std::string out(size, '\0');
    read_into(address, out.data(), size);
    return out;
}

void Reader::read_ranges(std::span<platform::ReadRange> ranges) {
    check_cancel();
    for (const auto& r : ranges) {
        if (r.address < LOWEST_ADDRESS || r.address >= ADDRESS_LIMIT || r.size == 0 || r.size > LARGEST_READ) {
            throw MemoryValueError("Invalid bounded quest memory range.");
        }
    }
    if (handle_ == 0) throw MemoryOsError(platform::ERROR_INVALID_HANDLE, "Requested readable quest range unavailable.");
    const std::uint32_t error = api_->read_process_memory_batch(handle_, ranges);
    for (const auto& r : ranges) {
        const bool complete = r.copied == r.size;
        count_read(r.copied, complete);
        if (!complete) {
            throw MemoryOsError(error == platform::ERROR_SUCCESS ? platform::ERROR_PARTIAL_COPY : error,
                                "Requested readable quest range unavailable.");
        }
    }
    if (error != platform::ERROR_SUCCESS) throw MemoryOsError(error, "Requested readable quest range unavailable.");
    if (read_log_ != nullptr) {
        for (const auto& r : ranges) read_log_->emplace_back(r.address, std::string(static_cast<const char*>(r.buffer), r.size));
    }
}

void Reader::read_ranges_ahead(std::span<platform::ReadRange> ranges) {
    if (ahead_ == nullptr) {
        read_ranges(ranges);
        return;
    }
    std::vector<platform::ReadRange> rest;
    std::vector<std::size_t> rest_of;  // the index in `ranges` of each range of `rest`
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        auto& r = ranges[i];
        if (r.address < LOWEST_ADDRESS || r.address >= ADDRESS_LIMIT || r.size == 0 || r.size > LARGEST_READ) {
            throw MemoryValueError("Invalid bounded quest memory range.");
        }
        ahead_->touched.emplace_back(r.address, r.size);
        if (ahead_->copy(r.address, r.buffer, r.size)) {
            r.copied = r.size;
        } else {
            rest.push_back(r);
            rest_of.push_back(i);
        }
    }
    if (rest.empty()) {
        check_cancel();
        if (read_log_ != nullptr) {
            for (const auto& r : ranges) read_log_->emplace_back(r.address, std::string(static_cast<const char*>(r.buffer), r.size));
        }
        return;
    }
    // The log keeps the caller's order: the rest is read unlogged and the
    // whole logged afterwards.
    ReadLog* log = std::exchange(read_log_, nullptr);
    try {
        read_ranges(rest);
    } catch (...) {
        read_log_ = log;
        throw;
    }
    read_log_ = log;
    for (std::size_t k = 0; k < rest.size(); ++k) ranges[rest_of[k]].copied = rest[k].copied;
    if (read_log_ != nullptr) {
        for (const auto& r : ranges) read_log_->emplace_back(r.address, std::string(static_cast<const char*>(r.buffer), r.size));
    }
}

void ReadAhead::load(Reader& reader, const std::vector<Range>& plan) {
    held_.clear();
    touched.clear();
    batch_calls = 0;
    last_ = 0;
    // A kept plan (plan() below) is ordered already.
    const std::vector<Range>* ordered = &plan;
    if (!std::is_sorted(plan.begin(), plan.end())) {
        if (&plan != &planned_) planned_.assign(plan.begin(), plan.end());
        std::sort(planned_.begin(), planned_.end());
        ordered = &planned_;
    }
    // Runs of adjacent or overlapping ranges, each at most one read's size.
    runs_.clear();
    for (const auto& [address, size] : *ordered) {
        if (address < LOWEST_ADDRESS || address >= ADDRESS_LIMIT || size == 0 || size > LARGEST_READ) continue;
        const std::uint64_t end = address + size;
        if (!runs_.empty() && address <= runs_.back().first + runs_.back().second &&
            std::max<std::uint64_t>(end, runs_.back().first + runs_.back().second) - runs_.back().first <= LARGEST_READ) {
            runs_.back().second = std::max<std::uint64_t>(end, runs_.back().first + runs_.back().second) - runs_.back().first;
        } else {
            runs_.emplace_back(address, size);
        }
    }
    if (runs_.empty()) return;
    std::size_t total = 0;
    for (const auto& run : runs_) total += run.second;
    bytes_.resize(total);
    ranges_.clear();
    std::size_t at = 0;
    for (const auto& [address, size] : runs_) {
        ranges_.push_back({address, bytes_.data() + at, size, 0});
        at += size;
    }
    // The system stops at the first range it cannot read: the ranges before
    // it are kept, it is skipped, and the rest is read again, a few times at
    // most (a plan whose objects are gone leaves them to the walk).
    constexpr int ATTEMPTS = 4;
    std::size_t first = 0;
    for (int attempt = 0; attempt < ATTEMPTS && first < ranges_.size(); ++attempt) {
        reader.check_cancel();
        const std::span<platform::ReadRange> left(ranges_.data() + first, ranges_.size() - first);
        reader.api().read_process_memory_batch(reader.handle(), left);
        ++batch_calls;
        std::size_t done = first;
        while (done < ranges_.size() && ranges_[done].copied == ranges_[done].size) ++done;
        first = done + 1;  // past the range that stopped the call (or the end)
        if (done == ranges_.size()) break;
    }
    at = 0;
    for (const auto& r : ranges_) {
        if (r.copied == r.size) held_.push_back({r.address, r.size, at});
        at += r.size;
    }
}

void ReadAhead::load(Reader& reader, const ReadPlans& plans, const std::string& started_at) {
    plans.plan(reader.pid(), started_at, planned_);
    load(reader, planned_);
}

bool ReadAhead::copy(std::uint64_t address, void* out, std::size_t size) const {
    // The run with the greatest start at or below the address, if it holds
    // the whole range (runs over one read's size may overlap the next).
    const auto holds = [&](const Held& h) { return address >= h.address && address - h.address <= h.size && h.size - (address - h.address) >= size; };
    if (held_.empty()) return false;
    if (last_ >= held_.size() || !holds(held_[last_])) {
        const auto it = std::upper_bound(held_.begin(), held_.end(), address, [](std::uint64_t a, const Held& h) { return a < h.address; });
        if (it == held_.begin()) return false;
        const auto found = static_cast<std::size_t>(std::prev(it) - held_.begin());
        if (!holds(held_[found])) return false;
        last_ = found;
    }
    const Held& h = held_[last_];
    std::memcpy(out, bytes_.data() + h.at + (address - h.address), size);
    return true;
}

ReadPlans::Ranges ReadPlans::plan(std::uint32_t pid, const std::string& started_at) const {
    Ranges out;
    plan(pid, started_at, out);
    return out;
}

void ReadPlans::plan(std::uint32_t pid, const std::string& started_at, Ranges& out) const {
    const std::lock_guard lock(mutex_);
    if (pid != pid_ || started_at != started_at_) {
        out.clear();
        return;
    }
    out.assign(ranges_.begin(), ranges_.end());
}

void ReadPlans::keep(std::uint32_t pid, const std::string& started_at, Ranges ranges) {
    const std::lock_guard lock(mutex_);
    pid_ = pid;
    started_at_ = started_at;
    ranges_ = std::move(ranges);
    touched_.clear();
    from_walk_ = false;
}

void ReadPlans::keep(std::uint32_t pid, const std::string& started_at, const ReadAhead& ahead) {
    const std::lock_guard lock(mutex_);
    // A steady walk touches the same ranges in the same order read after
    // read: then the plan kept is already theirs, sorted, and stays.
    if (from_walk_ && pid == pid_ && started_at == started_at_ && ahead.touched == touched_) return;
    pid_ = pid;
    started_at_ = started_at;
    touched_.assign(ahead.touched.begin(), ahead.touched.end());
    from_walk_ = true;
    ahead.plan(ranges_);
}

std::vector<ReadAhead::Range> ReadAhead::plan() const {
    std::vector<Range> out;
    plan(out);
    return out;
}

void ReadAhead::plan(std::vector<Range>& out) const {
    out.assign(touched.begin(), touched.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

namespace {

// The unsigned little-endian integer of `width` bytes read at `a`: read into
// a buffer on the stack, a walk's tens of thousands of words each a copy.
template <int Width>
std::uint64_t le_word(Reader& reader, std::uint64_t a) {
    char bytes[Width];
    reader.read_into(a, bytes, Width);
    return little_endian(std::string_view(bytes, Width), 0, Width);
}

}  // namespace

std::uint8_t Reader::u8(std::uint64_t a) { return static_cast<std::uint8_t>(le_word<1>(*this, a)); }
std::uint16_t Reader::u16(std::uint64_t a) { return static_cast<std::uint16_t>(le_word<2>(*this, a)); }
std::uint32_t Reader::u32(std::uint64_t a) { return static_cast<std::uint32_t>(le_word<4>(*this, a)); }
std::int32_t Reader::i32(std::uint64_t a) { return static_cast<std::int32_t>(u32(a)); }
std::uint64_t Reader::u64(std::uint64_t a) { return le_word<8>(*this, a); }
std::int64_t Reader::i64(std::uint64_t a) { return static_cast<std::int64_t>(u64(a)); }

std::string Reader::ascii(std::uint64_t address, bool allow_empty) {
    const std::string raw = read(address, IDENTIFIER_READ);
    const auto nul = raw.find('\0');
    if (nul == std::string::npos || nul > LONGEST_IDENTIFIER || (nul == 0 && !allow_empty)) {
        throw MemoryValueError("Invalid bounded class/field identifier.");
    }
    std::string text = raw.substr(0, nul);
    for (unsigned char c : text) {
        if (c >= 0x80) throw MemoryDecodeError("Identifier is not ASCII.");
    }
    return text;
}

void Reader::share_class_facts(std::shared_ptr<ClassFacts> facts) {
    if (facts) {
        const std::lock_guard lock(facts->mutex_);
        if (facts->pid_ != pid_ || facts->started_at_ != started_at_ || facts->image_ != image_) {
            facts->pid_ = pid_;
            facts->started_at_ = started_at_;
            facts->image_ = image_;
            facts->class_slots_.clear();
            facts->names_.clear();
            facts->layouts_.clear();
            facts->field_counts_.clear();
            facts->entries_.clear();
            facts->modules_.clear();
            facts->proofs_.clear();
        }
    }
    facts_ = std::move(facts);
}

std::shared_ptr<const void> Reader::kept_proof(std::string_view key) const {
    if (!facts_) return nullptr;
    const std::lock_guard lock(facts_->mutex_);
    if (facts_->pid_ != pid_ || facts_->started_at_ != started_at_ || facts_->image_ != image_) return nullptr;
    const auto it = facts_->proofs_.find(key);
    return it == facts_->proofs_.end() ? nullptr : it->second;
}

void Reader::keep_proof(std::string key, std::shared_ptr<const void> proof) {
    if (!facts_) return;
    const std::lock_guard lock(facts_->mutex_);
    if (facts_->pid_ != pid_ || facts_->started_at_ != started_at_ || facts_->image_ != image_) return;
    facts_->proofs_[std::move(key)] = std::move(proof);
}

const std::pair<std::string, std::string>& Reader::class_name(std::uint64_t klass) {
    // A loaded class keeps its name for the life of the process, as its layout does.
    if (const auto it = class_names_.find(klass); it != class_names_.end()) return it->second;
    if (facts_) {
        const std::lock_guard lock(facts_->mutex_);
        if (const auto it = facts_->names_.find(klass); it != facts_->names_.end()) return class_names_[klass] = it->second;
    }
    std::string name = ascii(u64(klass + 16));
    std::string ns = ascii(u64(klass + 24), true);
    auto& kept = class_names_[klass] = {std::move(name), std::move(ns)};
    if (facts_) {
        const std::lock_guard lock(facts_->mutex_);
        facts_->names_.emplace(klass, kept);
    }
    return kept;
}

std::uint16_t Reader::field_count(std::uint64_t klass) {
    if (const auto it = field_counts_.find(klass); it != field_counts_.end()) return it->second;
    if (facts_) {
        const std::lock_guard lock(facts_->mutex_);
        if (const auto it = facts_->field_counts_.find(klass); it != facts_->field_counts_.end()) return field_counts_[klass] = it->second;
    }
    const std::uint16_t count = u16(klass + 288);
    field_counts_[klass] = count;
    if (facts_) {
        const std::lock_guard lock(facts_->mutex_);
        facts_->field_counts_.emplace(klass, count);
    }
    return count;
}

FieldEntry Reader::field_entry(std::uint64_t klass, std::uint64_t index) {
    const auto key = std::make_pair(klass, index);
    if (const auto it = field_entries_.find(key); it != field_entries_.end()) return it->second;
    if (facts_) {
        const std::lock_guard lock(facts_->mutex_);
        if (const auto it = facts_->entries_.find(key); it != facts_->entries_.end()) return field_entries_[key] = it->second;
    }
    std::uint64_t table = 0;
    if (const auto it = field_tables_.find(klass); it != field_tables_.end()) {
        table = it->second;
    } else {
        table = field_tables_[klass] = u64(klass + 128);
    }
    const std::string entry = read(table + 32 * index, 32);
    FieldEntry out;
    out.name = ascii(little_endian(entry, 0, 8));
    out.owner = little_endian(entry, 16, 8);
    out.offset = static_cast<std::int32_t>(little_endian(entry, 24, 4));
    out.type = little_endian(entry, 8, 8);
    field_entries_[key] = out;
    if (facts_) {
        const std::lock_guard lock(facts_->mutex_);
        facts_->entries_.emplace(key, out);
    }
    return out;
}

std::optional<std::string> Reader::string(std::uint64_t pointer) {
    if (pointer == 0) return std::nullopt;
    const auto& [name, ns] = class_name(u64(pointer));
    if (name != "String" || ns != "System") throw MemoryValueError("Quest string object type not verified.");
    const std::int32_t length = i32(pointer + 16);
    if (length < 0 || length > LONGEST_STRING) throw MemoryValueError("Quest text length out of bounds.");
    if (length == 0) return std::string();
    return utf16le_to_utf8(read(pointer + 20, 2 * static_cast<std::size_t>(length)));
}

std::uint8_t Reader::field_type_code(std::uint64_t klass, std::uint64_t index) {
    FieldEntry entry = field_entry(klass, index);
    if (entry.type_code_known) return entry.type_code;
    entry.type_code = static_cast<std::uint8_t>((u32(entry.type + 8) >> 16) & 0xFF);
    entry.type_code_known = true;
    const auto key = std::make_pair(klass, index);
    field_entries_[key] = entry;
    if (facts_) {
        const std::lock_guard lock(facts_->mutex_);
        facts_->entries_[key] = entry;
    }
    return entry.type_code;
}

const ClassLayout& Reader::layout(std::uint64_t klass, const std::vector<std::string>* expected) {
    if (facts_ && !layout_cache_.contains(klass)) {
        const std::lock_guard lock(facts_->mutex_);
        if (const auto it = facts_->layouts_.find(klass); it != facts_->layouts_.end()) layout_cache_.emplace(klass, it->second);
    }
    if (auto it = layout_cache_.find(klass); it != layout_cache_.end()) {
        if (expected != nullptr && !expected->empty() && it->second.field_names() != *expected) {
            throw MemoryValueError("Class fields differ from current file metadata.");
        }
        return it->second;
    }
    ClassLayout out;
    out.klass = klass;
    std::tie(out.name, out.namespace_) = class_name(klass);
    const std::uint16_t count = u16(klass + 288);
    if (count > LARGEST_FIELD_COUNT || (expected != nullptr && count != expected->size())) {
        if (variant_ == ReaderVariant::Extended) throw MemoryValueError("Runtime class field count not verified.");
        throw MemoryValueError("Runtime class field count not verified: " + out.namespace_ + "." + out.name +
                               "; actual=" + std::to_string(count) +
                               ", expected=" + (expected != nullptr ? std::to_string(expected->size()) : std::string("none")) +
                               ", klass=" + hex_address(klass));
    }
    const std::uint64_t table = count > 0 ? u64(klass + 128) : 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::string entry = read(table + 32ull * i, 32);
        FieldLayout f;
        f.name = ascii(little_endian(entry, 0, 8));
        f.offset = static_cast<std::int32_t>(little_endian(entry, 24, 4));
        if (f.offset < -1 || f.offset > 65536) throw MemoryValueError("Runtime field offset not verified: " + out.name);
        const std::uint64_t owner = little_endian(entry, 16, 8);
        if (owner != klass && class_name(owner) != std::make_pair(out.name, out.namespace_)) {
            throw MemoryValueError("Runtime field ownership not verified: " + out.name);
        }
        if (expected != nullptr && (*expected)[i] != f.name) {
            throw MemoryValueError("Runtime field identifier not in the current quest plan.");
        }
        f.type_code = static_cast<std::uint8_t>((u32(little_endian(entry, 8, 8) + 8) >> 16) & 0xFF);
        out.fields.push_back(std::move(f));
    }
    out.instance_size = u32(klass + 248);
    out.element_size = u32(klass + 256);
    out.parent_class = u64(klass + 88);
    if (facts_) {
        const std::lock_guard lock(facts_->mutex_);
        facts_->layouts_.emplace(klass, out);
    }
    return layout_cache_[klass] = std::move(out);
}

std::pair<std::uint64_t, std::string> Reader::known_module(std::string_view key, ModuleLookup find) {
    if (facts_) {
        const std::lock_guard lock(facts_->mutex_);
        if (const auto it = facts_->modules_.find(key); it != facts_->modules_.end()) return it->second;
    }
    auto found = find(*this);
    if (facts_) {
        const std::lock_guard lock(facts_->mutex_);
        facts_->modules_.emplace(std::string(key), found);
    }
    return found;
}

std::uint64_t Reader::kept_class_slot(std::uint64_t address) const {
    if (!facts_) return 0;
    const std::lock_guard lock(facts_->mutex_);
    const auto it = facts_->class_slots_.find(address);
    return it == facts_->class_slots_.end() ? 0 : it->second;
}

void Reader::keep_class_slot(std::uint64_t address, std::uint64_t klass) {
    if (!facts_ || klass == 0) return;
    const std::lock_guard lock(facts_->mutex_);
    facts_->class_slots_.emplace(address, klass);
}

std::pair<std::uint64_t, std::string> Reader::module_base() {
    return known_module("GameAssembly", [](Reader& reader) { return reader.find_module_base(); });
}

std::pair<std::uint64_t, std::string> Reader::find_module_base() {
    std::vector<std::uint64_t> table(MODULE_TABLE);
    const auto list = api_->enum_process_modules_ex(handle_, table, platform::LIST_MODULES_ALL);
    if (list.error != platform::ERROR_SUCCESS) throw MemoryOsError(list.error, "Read-only game module query failed.");
    if (list.bytes_needed > MODULE_TABLE * sizeof(std::uint64_t)) {
        throw MemoryRuntimeError("Module query exceeded its bounded buffer.");
    }
    const std::size_t count = list.bytes_needed / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < count; ++i) {
        const auto name = api_->get_module_file_name_ex(handle_, table[i]);
        if (name.error != platform::ERROR_SUCCESS) continue;
        if (lower_ascii(file_name_part(name.text)) == "gameassembly.dll") return {table[i], name.text};
    }
    throw MemoryRuntimeError("GameAssembly module not found in the selected game.");
}

DictionaryDescriptor Reader::dictionary(std::uint64_t pointer) {
    const std::uint64_t klass = u64(pointer);
    const ClassLayout own = layout(klass);
    DictionaryDescriptor d;
    d.pointer = pointer;
    if ((own.name == "MMDictionary`2" || own.name == "MMDerivedDictionary`2") && own.namespace_ == "Silvervine.ManualMemory") {
        d.manual_dense = true;
        std::vector<ClassLayout> chain{own};
        std::uint64_t parent = own.parent_class;
        for (int i = 0; i < 5 && parent != 0; ++i) {
            const ClassLayout& up = layout(parent);
            chain.push_back(up);
            if (up.name == "Object" && up.namespace_ == "System") break;
            parent = up.parent_class;
        }
        const auto common = std::find_if(chain.begin(), chain.end(), [](const ClassLayout& c) {
            return c.name == "CommonDictionary`2" && c.namespace_ == "Silvervine.ManualMemory.Internal";
        });
        if (common == chain.end()) throw MemoryValueError("Manual dictionary base not confirmed.");
        if (common->field_names() != std::vector<std::string>{"keys", "count", "values", "version", "hashTable"}) {
            throw MemoryValueError("Manual dictionary field names not verified.");
        }
        d.layout = *common;
        d.count_offset = common->field("count")->offset;
        d.version_offset = common->field("version")->offset;
        d.count = i32(pointer + static_cast<std::uint64_t>(d.count_offset));
        d.version = i32(pointer + static_cast<std::uint64_t>(d.version_offset));
        if (d.count < 0 || d.count > 20000) throw MemoryValueError("Manual quest dictionary count invalid.");
        for (auto [slot, field] : {std::pair{&d.keys, "keys"}, std::pair{&d.values, "values"}}) {
            DictionaryArray& a = *slot;
            a.pointer = u64(pointer + static_cast<std::uint64_t>(common->field(field)->offset));
            const std::uint64_t array_class = u64(a.pointer);
            std::tie(a.name, a.namespace_) = class_name(array_class);
            a.layout = layout(array_class);
            if (a.name.ends_with("[]")) {
                a.length = u64(a.pointer + 24);
                a.stride = a.layout.element_size;
                if (*a.length < static_cast<std::uint64_t>(d.count) || *a.length > 30000 || *a.stride < 1 || *a.stride > 4096) {
                    throw MemoryValueError("Manual quest array bounds not verified.");
                }
                a.element_layout = layout(u64(array_class + 64));
            }
        }
        return d;
    }
    if (own.name != "Dictionary`2" || own.namespace_ != "System.Collections.Generic") {
        throw MemoryValueError("Quest collection is " + own.namespace_ + "." + own.name);
    }
    d.layout = own;
    std::map<std::string, std::int32_t> by_name;
    for (const auto& f : own.fields) {
        const auto first = f.name.find_first_not_of('_');
        by_name[first == std::string::npos ? std::string() : f.name.substr(first)] = f.offset;
    }
    for (const char* needed : {"count", "freeCount", "entries", "version"}) {
        if (!by_name.contains(needed)) throw MemoryValueError("Dictionary field layout incomplete.");
    }
    d.count_offset = by_name["count"];
    d.version_offset = by_name["version"];
    d.used = i32(pointer + static_cast<std::uint64_t>(by_name["count"]));
    d.free = i32(pointer + static_cast<std::uint64_t>(by_name["freeCount"]));
    d.version = i32(pointer + static_cast<std::uint64_t>(by_name["version"]));
    if (d.free < 0 || d.free > d.used || d.used > 20000) throw MemoryValueError("Quest dictionary count out of bounds.");
    d.count = d.used - d.free;
    d.entries = u64(pointer + static_cast<std::uint64_t>(by_name["entries"]));
    if (d.entries != 0) {
        const std::uint64_t array_class = u64(d.entries);
        const ClassLayout array_layout = layout(array_class);
        const ClassLayout& element = layout(u64(array_class + 64));
        if (element.name != "Entry") throw MemoryValueError("Quest dictionary entry element class not verified.");
        d.entry_layout = element;
        d.length = u64(d.entries + 24);
        d.stride = array_layout.element_size;
        if (*d.length < static_cast<std::uint64_t>(d.used) || *d.length > 30000 || *d.stride < 8 || *d.stride > 4096) {
            throw MemoryValueError("Quest entry array length/stride invalid.");
        }
    } else if (d.used > 0) {
        throw MemoryValueError("Nonempty quest dictionary has no entries.");
    }
    return d;
}

nlohmann::json load_layout(const ReadSources& sources, const std::string& file_name) {
    const fs::path root = sources.resources.empty() ? resource_dir() : sources.resources;
    return base::read_json_file_strict(root / "ui-rules" / file_name);
}

std::filesystem::path metadata_path_for(const std::string& image) {
    // Every session opening asks it of the same image; the path arithmetic
    // is kept for the last image this thread asked about.
    thread_local std::string last_image;
    thread_local std::optional<fs::path> last_path;
    if (last_path && image == last_image) return *last_path;
    const auto cut = image.find_last_of("\\/");
    const fs::path folder = cut == std::string::npos ? fs::path(".") : fs::path(image.substr(0, cut));
    fs::path path = folder / "MabinogiMobile_Data" / "il2cpp_data" / "Metadata" / "global-metadata.dat";
    last_path.reset();  // a failed copy below leaves nothing kept
    last_image = image;
    last_path = path;
    return path;
}

namespace {

struct DigestEntry {
    std::string path;   // resolved
    std::string asked;  // as the caller named it, made absolute
    platform::FileIdentity identity;
    std::string digest;
};

std::mutex digest_mutex;                         // guards the three below
std::deque<DigestEntry> digest_cache;            // oldest first, at most 16
std::uint64_t digest_hashes = 0;
std::function<void(const fs::path&)> digest_observer;

constexpr std::size_t DIGEST_CACHE_SIZE = 16;

platform::FileIdentity identity_of(const fs::path& path) {
    const auto id = platform::file_identity(path);
    if (!id || !id->is_regular) throw MemoryOsError(2, "Cannot read client file: " + path.string());
    return *id;
}

}  // namespace

std::string file_sha256(const fs::path& path) {
    std::error_code ec;
    const fs::path asked = fs::absolute(path, ec);
    if (ec) throw MemoryOsError(2, "Cannot read client file: " + path.string());
    // Resolving the path costs a look-up per folder; the file the path leads
    // to now, found by one look-up, is enough to know a kept digest is its own.
    std::optional<platform::FileIdentity> now;
    try {
        now = platform::target_identity(asked);
    } catch (const std::system_error&) {
        // The full path below reports what is wrong.
    }
    if (now && now->is_regular) {
        std::lock_guard lock(digest_mutex);
        for (const auto& e : digest_cache) {
            if (e.asked == asked.string() && e.identity == *now) return e.digest;
        }
    }
    const fs::path resolved = fs::weakly_canonical(asked, ec);
    if (ec) throw MemoryOsError(2, "Cannot read client file: " + path.string());
    const platform::FileIdentity before = identity_of(resolved);
    {
        std::lock_guard lock(digest_mutex);
        for (const auto& e : digest_cache) {
            if (e.path == resolved.string() && e.identity == before) return e.digest;
        }
    }
    // Hash outside the lock: two threads may hash one file at once and both
    // store the same digest.
    std::string digest;
    try {
        digest = base::file_sha256(resolved);
    } catch (const std::system_error& e) {
        throw MemoryOsError(e.code() == std::errc::io_error ? 30 : 5, "Cannot read client file: " + path.string());
    }
    std::function<void(const fs::path&)> observer;
    {
        std::lock_guard lock(digest_mutex);
        ++digest_hashes;
        observer = digest_observer;
    }
    if (observer) observer(resolved);
    const auto after = platform::file_identity(resolved);
    if (!after || !(*after == before)) throw MemoryRuntimeError(MSG_CLIENT_FILE_CHANGED);
    std::lock_guard lock(digest_mutex);
    const bool known = std::any_of(digest_cache.begin(), digest_cache.end(), [&](const DigestEntry& e) {
        return e.path == resolved.string() && e.identity == before;
    });
    if (!known) {
        digest_cache.push_back({resolved.string(), asked.string(), before, digest});
        while (digest_cache.size() > DIGEST_CACHE_SIZE) digest_cache.pop_front();
    }
    return digest;
}

std::uint64_t file_sha256_hash_count() {
    std::lock_guard lock(digest_mutex);
    return digest_hashes;
}

void set_file_sha256_observer(std::function<void(const fs::path&)> observer) {
    std::lock_guard lock(digest_mutex);
    digest_observer = std::move(observer);
}

}  // namespace mini_torvek
