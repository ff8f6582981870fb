// The bag observation of one captured frame: the HUD bag ring and warning
// texts, the bag window's heading and an owned search's result cells.

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/kept_values.hpp"
#include "base/digest.hpp"
#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/text/unicode_text.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/io/image_file.hpp"
#include "torvek2/planners/arbeit_targets.hpp"
#include "torvek2/planners/bag_recovery.hpp"

namespace torvek2::bag_recovery {

using json = nlohmann::json;

namespace {

constexpr const char* WARNING_PHRASES[] = {"가방이가득", "가방무게가초과", "가방의무게가초과", "소지무게를초과",
                                           "소지무게가초과", "가방공간이부족", "가방이무거워채집", "가방이가득차서채집"};
constexpr const char* QUEST_HUD_TEXTS[] = {"퀘스트", "퀘스트+", "퀘스트＋"};
constexpr double WARNING_MIN_SCORE = 0.9;
constexpr double HEADING_MIN_SCORE = 0.9;
constexpr double QUEST_HUD_MIN_SCORE = 0.7;
constexpr double GLYPH_MIN_SCORE = 0.82;
constexpr double RING_INNER = 65, RING_OUTER = 81;
constexpr double RING_CENTRE_X = 40, RING_CENTRE_Y = 48;
constexpr double VIVID_SHARE_MIN = 0.2;
constexpr double COLOUR_SHARE_MIN = 0.65;
constexpr std::size_t MAX_MANIFEST_BYTES = 64u * 1024u;

std::string bag_key_text(const json& text) { return text.is_string() ? base::without_spaces(base::nfc(text.get<std::string>())) : std::string(); }

std::array<double, 2> box_centre(const json& row) {
    const auto box = four_numbers(value_of(row, "box"));
    return {((*box)[0] + (*box)[2]) / 2, ((*box)[1] + (*box)[3]) / 2};
}

double row_score(const json& row) { return number_field(row, "score").value_or(0); }

// A glyph decoded, made grey and scaled, kept by file name for the file's
// digest and the scale: reading and hashing the few bytes is cheap, decoding
// and scaling them on every frame is not.
cv::Mat scaled_glyph(const std::filesystem::path& path, const json& manifest, double scale) {
    static base::StampedValues<std::string, std::pair<std::string, double>, cv::Mat> kept;
    const std::string bytes = base::read_file(path);
    const std::string digest = base::sha256_hex(bytes);
    const std::string name = path.filename().string();
    const json* row = nullptr;
    for (const json& r : array_or_empty(value_of(manifest, "rows"))) {
        const std::string copy = text_field(r, "copy").value_or("");
        if (copy.size() >= name.size() && copy.compare(copy.size() - name.size(), name.size(), name) == 0) row = &r;
    }
    std::string expected = row ? text_field(*row, "copy_sha256").value_or("") : "";
    std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (expected != digest) throw ValueRefusal("bag_glyph_source_hash_changed");
    return *kept.get(name, std::make_pair(digest, scale), [&bytes, scale] {
        DecodedRgb pixels = decode_png(bytes);
        cv::Mat grey, glyph;
        cv::cvtColor(cv::Mat(pixels.height, pixels.width, CV_8UC3, pixels.bytes.data()), grey, cv::COLOR_RGB2GRAY);
        cv::resize(grey, glyph, cv::Size(), scale, scale, cv::INTER_AREA);
        return glyph;
    });
}

json unknown(std::string_view basis, json missing) {
    return {{"bag_blocked", nullptr}, {"basis", basis}, {"missing", std::move(missing)}};
}

json measure_ring(const cv::Mat& image, const json& rows, const std::filesystem::path& data_root) {
    const int w = image.cols, h = image.rows;
    bool quest_hud = false;
    for (const json& row : rows) {
        const std::string text = bag_key_text(value_of(row, "text"));
        if (std::none_of(std::begin(QUEST_HUD_TEXTS), std::end(QUEST_HUD_TEXTS), [&](const char* t) { return text == t; })) continue;
        if (row_score(row) >= QUEST_HUD_MIN_SCORE && box_centre(row)[0] > 0.7 * w) quest_hud = true;
    }
    if (!quest_hud) return unknown("bag_indicator_unmeasured", {"current_quest_HUD_ring_context"});

    const int left = static_cast<int>(std::nearbyint(0.86 * w)), top = static_cast<int>(std::nearbyint(0.89 * h));
    const int right = static_cast<int>(std::nearbyint(0.923 * w)), bottom = static_cast<int>(std::nearbyint(0.984 * h));
    const cv::Rect area(left, top, right - left, bottom - top);
    const double scale = static_cast<double>(w) / 3840.0;
    cv::Mat crop_grey;
    cv::cvtColor(image(area), crop_grey, cv::COLOR_RGB2GRAY);

    const std::shared_ptr<const json> manifest = base::read_json_file_strict_kept(data_root / OBSERVATION_MANIFEST, {.max_bytes = MAX_MANIFEST_BYTES});
    struct Best {
        double score = -2;
        cv::Point at;
        std::string file;
    } best;
    for (const std::string_view file : {GLYPH_FILE, FULL_GLYPH_FILE}) {
        const cv::Mat glyph = scaled_glyph(data_root / BAG_SOURCE_FOLDER / "main" / file, *manifest, scale);
        if (glyph.cols < 2 || glyph.rows < 2 || crop_grey.cols < glyph.cols || crop_grey.rows < glyph.rows) {
            return unknown("bag_indicator_unmeasured", {"current_bag_glyph_match"});
        }
        cv::Mat scores;
        cv::matchTemplate(crop_grey, glyph, scores, cv::TM_CCOEFF_NORMED);
        double max_score = 0;
        cv::Point at;
        cv::minMaxLoc(scores, nullptr, &max_score, nullptr, &at);
        if (max_score > best.score) best = {max_score, at, std::string(file)};
    }
    if (!(best.score >= GLYPH_MIN_SCORE)) return unknown("bag_indicator_unmeasured", {"current_bag_glyph_match"});

    // The ring around the glyph, counted inside the crop.
    const double cx = left + best.at.x + RING_CENTRE_X * scale, cy = top + best.at.y + RING_CENTRE_Y * scale;
    const int x0 = std::max(0, static_cast<int>(std::floor(cx - RING_OUTER * scale))), x1 = std::min(w, static_cast<int>(std::ceil(cx + RING_OUTER * scale)) + 1);
    const int y0 = std::max(0, static_cast<int>(std::floor(cy - RING_OUTER * scale))), y1 = std::min(h, static_cast<int>(std::ceil(cy + RING_OUTER * scale)) + 1);
    cv::Mat hsv;
    cv::cvtColor(image(cv::Rect(x0, y0, x1 - x0, y1 - y0)), hsv, cv::COLOR_RGB2HSV);
    std::int64_t ring = 0, vivid = 0, red = 0, amber = 0;
    for (int y = y0; y < y1; ++y) {
        const cv::Vec3b* line = hsv.ptr<cv::Vec3b>(y - y0);
        for (int x = x0; x < x1; ++x) {
            const double d = std::hypot(x - cx, y - cy) / scale;
            if (d < RING_INNER || d > RING_OUTER) continue;
            ++ring;
            const cv::Vec3b& p = line[x - x0];
            if (!(p[1] > 140 && p[2] > 130)) continue;
            ++vivid;
            if (p[0] < 10 || p[0] > 173) ++red;
            if (p[0] >= 12 && p[0] < 40) ++amber;
        }
    }
    json out = {{"basis", "current_source_bag_glyph_and_ring"},
                {"glyph", best.file},
                {"match_score", best.score},
                {"supported_profile", "16:9/UI70 current field only"},
                {"source_ref", OBSERVATION_MANIFEST}};
    if (ring == 0 || static_cast<double>(vivid) < VIVID_SHARE_MIN * static_cast<double>(ring)) {
        out["bag_blocked"] = nullptr;
        out["red_fraction"] = 0.0;
        out["amber_fraction"] = 0.0;
        out["missing"] = json::array({"current_bag_capacity_ring_visible"});
        return out;
    }
    const double red_share = static_cast<double>(red) / static_cast<double>(vivid);
    const double amber_share = static_cast<double>(amber) / static_cast<double>(vivid);
    out["red_fraction"] = red_share;
    out["amber_fraction"] = amber_share;
    out["bag_blocked"] = red_share > COLOUR_SHARE_MIN ? json(true) : amber_share > COLOUR_SHARE_MIN ? json(false) : json(nullptr);
    if (out["bag_blocked"].is_null()) out["missing"] = json::array({"current_bag_capacity_indicator"});
    return out;
}

// OCR rows kept only when well formed and inside the frame.
json valid_rows(const std::vector<OcrTextRow>& rows, int width, int height) {
    json out = json::array();
    for (const OcrTextRow& row : rows) {
        const auto& [l, t, r, b] = row.box;
        if (!std::isfinite(row.score) || row.score < 0 || row.score > 1 || !std::isfinite(l) || !std::isfinite(t) || !std::isfinite(r) ||
            !std::isfinite(b)) {
            continue;
        }
        if (!(0 <= l && l < r && r <= width && 0 <= t && t < b && b <= height)) continue;
        out.push_back({{"text", row.text}, {"score", row.score}, {"box", row.box}});
    }
    return out;
}

[[noreturn]] void bag_reader_refuse(std::string_view reason) { throw ValueRefusal(std::string(reason)); }

json frame_id_of(const json& frame) { return is_present(frame, "frame_id") ? frame["frame_id"] : value_of(frame, "sha256"); }

// 1. The frame, its owner and its window: refused unless the frame is this
// character's and session's, of the window's size and identity.
void check_bag_frame(const json& window, const cv::Mat& image, const json& frame, const json& snapshot) {
    if (image.empty() || !is_present(frame, "captured_at") || !is_present(frame, "window_signature")) {
        bag_reader_refuse("supplied_current_bag_frame_required");
    }
    if (!has_text(snapshot, "character_id") || !has_text(snapshot, "session_id"))
        bag_reader_refuse("current_bag_owner_required");
    if (value_of(frame, "character_id") != snapshot["character_id"] ||
        value_of(frame, "session_id") != snapshot["session_id"]) {
        bag_reader_refuse("bag_frame_owner_mismatch");
    }
    if (window.is_object() && !window.empty()) {
        const auto rect = four_numbers(value_of(window, "client_rect"));
        if (!rect || (*rect)[2] - (*rect)[0] != image.cols || (*rect)[3] - (*rect)[1] != image.rows) {
            bag_reader_refuse("bag_frame_window_size_mismatch");
        }
        if (!text_is(frame, "window_signature",
                     base::dump_canonical(value_of(window, "identity"), {.compact = false, .ensure_ascii = true}))) {
            bag_reader_refuse("bag_frame_window_identity_mismatch");
        }
    }
}

// The canvas of a field HUD read on this frame: its safe area and the
// current style profile.
json field_canvas(const json& context, const cv::Mat& image, const json& frame) {
    const json& profile = value_of(context, "profile");
    if (value_of(context, "frame_observed_at") != frame["captured_at"])
        bag_reader_refuse("current_canvas_frame_binding_missing");
    const auto safe = four_numbers(value_of(context, "safe_rect"));
    if (!safe) bag_reader_refuse("current_canvas_frame_binding_missing");
    return {{"source", value_of(context, "source")},
            {"source_bound", true},
            {"viewport", {{"width", image.cols}, {"height", image.rows}}},
            {"safe_rect", {(*safe)[0], (*safe)[1], (*safe)[2] - (*safe)[0], (*safe)[3] - (*safe)[1]}},
            {"style", "pc"},
            {"pc_percent", value_of(profile, "percent")},
            {"orientation", value_of(profile, "orientation")},
            {"apply_style_scale", true},
            {"profile",
             {{"reference_width", value_of(profile, "reference_width")},
              {"reference_height", value_of(profile, "reference_height")},
              {"minimum_width", value_of(profile, "minimum_width")},
              {"provenance", value_text(value_of(profile, "source")) + "; current HUD glyph fit"},
              {"confirmed", true}}}};
}

}  // namespace

json read_bag_obstruction(const cv::Mat& image, const json& rows, bool field_confirmed, const json& ui_percent,
                          const std::filesystem::path& data_root) {
    try {
        const int w = image.cols, h = image.rows;
        // 1. A warning phrase in one of the game's notice bands.
        for (const json& row : array_or_empty(rows)) {
            if (row_score(row) < WARNING_MIN_SCORE || !four_numbers(value_of(row, "box"))) continue;
            const auto [x, y] = box_centre(row);
            const bool across = x >= 0.2 * w && x <= 0.85 * w;
            const bool band = (y >= 0.07 * h && y <= 0.32 * h) || (y >= 0.78 * h && y <= 0.94 * h);
            if (!across || !band) continue;
            const std::string text = bag_key_text(value_of(row, "text"));
            if (std::any_of(std::begin(WARNING_PHRASES), std::end(WARNING_PHRASES), [&](const char* p) { return text.find(p) != std::string::npos; })) {
                return {{"bag_blocked", true}, {"basis", "current_exact_bag_warning"}, {"observed", row}};
            }
        }
        // 2. The ring is only read on the one profile its geometry was taken on.
        if (!field_confirmed || ui_percent != json(70) || static_cast<std::int64_t>(w) * 9 != static_cast<std::int64_t>(h) * 16 || w < 640) {
            return unknown("bag_indicator_unmeasured", {"current_16_9_UI70_field_for_retained_bag_ring"});
        }
        return measure_ring(image, rows, data_root);
    } catch (const std::invalid_argument& e) {
        return unknown("bag_indicator_unmeasured", {e.what()});
    } catch (const std::out_of_range& e) {
        return unknown("bag_indicator_unmeasured", {e.what()});
    } catch (const std::runtime_error& e) {
        return unknown("bag_indicator_unmeasured", {e.what()});
    } catch (const cv::Exception& e) {
        return unknown("bag_indicator_unmeasured", {e.what()});
    }
}

CurrentBagReader::CurrentBagReader(BagReaderParts parts) : parts_(std::move(parts)) {}
CurrentBagReader::~CurrentBagReader() = default;

json CurrentBagReader::operator()(const json& window, const json&, const cv::Mat& image, const json& frame, const json& snapshot) {
    json missing = json::array();
    std::string input_source;
    try {
        json record = read(window, image, frame, snapshot, missing, input_source);
        return {{"ok", true}, {"snapshot", std::move(record)}, {"missing", missing}, {"live_verified", false}, {"input_source", input_source}};
    } catch (const std::exception& e) {
        missing.push_back(e.what());
        return {{"ok", false}, {"reason", "current_bag_observation_unavailable"}, {"missing", missing}, {"live_verified", false}};
    }
}

json CurrentBagReader::read(const json& window, const cv::Mat& image, const json& frame, const json& snapshot, json& missing,
                            std::string& input_source) {
    check_bag_frame(window, image, frame, snapshot);
    const json frame_id = frame_id_of(frame);

    // 2. Nothing known yet.
    json record = {{"source", OBSERVATION_SOURCE},
                   {"observed_at", frame["captured_at"]},
                   {"character_id", snapshot["character_id"]},
                   {"session_id", snapshot["session_id"]},
                   {"frame_id", frame_id},
                   {"window_signature", frame["window_signature"]},
                   {"certainty", "confirmed"},
                   {"stage", "unknown"},
                   {"bag_blocked", nullptr},
                   {"owned_bag", false},
                   {"search_results", json::array()},
                   {"scope", "pixel observation; no capacity count inference"},
                   {"game_input_sent", false},
                   {"layout", nullptr},
                   {"obstruction_observation", nullptr}};

    // 3. Whether an open bag window is this run's own.
    const std::optional<PendingInput> pending = parts_.receipt_reader ? parts_.receipt_reader() : std::nullopt;
    static const json no_receipt;
    const json& receipt = pending ? pending->receipt() : no_receipt;
    const bool sent = pending && (pending->status == PendingStatus::sent_unconfirmed ||
                                  (pending->status == PendingStatus::unknown && text_is(receipt, "phase", "dispose")));
    const json& owner = value_of(receipt, "owner");
    const bool owned = sent && value_of(owner, "character_id") == snapshot["character_id"] &&
                       value_of(owner, "session_id") == snapshot["session_id"] && value_of(receipt, "window_signature") == frame["window_signature"] &&
                       parts_.continuity_reader && parts_.continuity_reader();

    // 4. The canvas: the field HUD of this frame, else the owned bag's own.
    json canvas;
    const json& context = value_of(snapshot, "current_context");
    const json& profile = value_of(context, "profile");
    if (flag_is_true(context, "ok") && flag_is_true(context, "field_hud") && flag_is_true(profile, "visual_confirmed")) {
        canvas = field_canvas(context, image, frame);
        record["stage"] = "field";
    } else if (owned && value_of(receipt, "layout").is_object()) {
        canvas = receipt["layout"];
        const json& viewport = value_of(canvas, "viewport");
        if (value_of(viewport, "width") != json(image.cols) || value_of(viewport, "height") != json(image.rows)) {
            bag_reader_refuse("owned_bag_canvas_size_changed");
        }
    } else {
        missing.push_back("current_canvas_or_uninterrupted_owned_canvas");
    }
    record["layout"] = canvas;

    // 5. The OCR rows of this frame.
    BagOcr ocr = parts_.ocr;
    input_source = "injected-pixel-reader";
    if (!ocr) {
        if (!engine_ocr_) {
            auto reader = std::make_shared<OfflineOCR>();
            engine_ocr_ = [reader](const cv::Mat& frame_image) { return reader->read(frame_image); };
        }
        ocr = engine_ocr_;
        input_source = "actual-pixel-ocr";
    }
    const json rows = valid_rows(ocr(image), image.cols, image.rows);

    // 6. The bag window's heading and an owned search's result.
    if (!canvas.is_null()) {
        const json cleanup = bag_scene_rows(parts_.resources, canvas, "bag.cleanup");
        const auto header = four_numbers(value_of(value_of(cleanup, "bag.header"), "rect"));
        int headings = 0;
        for (const json& row : rows) {
            if (row_score(row) < HEADING_MIN_SCORE || bag_key_text(row["text"]) != BAG_HEADING || !header) continue;
            const auto [x, y] = box_centre(row);
            const auto& [l, t, hw, hh] = *header;
            if (x >= l && y >= t && x < l + hw && y < t + hh) ++headings;
        }
        if (headings == 1) {
            record["stage"] = "bag";
            record["owned_bag"] = owned;
            if (owned && pending->status == PendingStatus::sent_unconfirmed && text_is(receipt, "phase", "search")) {
                const json policy = normalize_policy(parts_.policy);
                if (!text_is(receipt, "policy_key", policy_key(policy))) bag_reader_refuse("owned_search_policy_changed");
                json results = json::array();
                for (const json& row : rows) {
                    const std::array<double, 4> box = four_numbers(row["box"]).value();
                    const auto& [l, t, r, b] = box;
                    results.push_back({{"text", row["text"]},
                                       {"box", {l / image.cols, t / image.rows, r / image.cols, b / image.rows}},
                                       {"score", row["score"]}});
                }
                record["search_results"] = results;
                if (matching_result_cells(policy["name"].get<std::string>(), results, cleanup).size() == 1) {
                    record["stage"] = "search_results";
                    record["search_name"] = policy["name"];
                    record["category"] = MATERIAL_CATEGORY;
                    record["search_binding"] = "sent owned material search tape plus exact source-cell label";
                } else {
                    missing.push_back("unique_exact_material_search_cell");
                }
            }
        } else if (headings > 1) {
            missing.push_back("unique_bag_header");
        }
    }

    // 7. The obstruction.
    const json obstruction = read_bag_obstruction(image, rows, text_is(record, "stage", "field"), value_of(canvas, "pc_percent"), parts_.data_root);
    record["obstruction_observation"] = obstruction;
    record["bag_blocked"] = value_of(obstruction, "bag_blocked");
    if (obstruction["bag_blocked"].is_boolean()) {
        record["obstruction_evidence"] = {{"source", value_of(obstruction, "basis")},
                                          {"observed_at", record["observed_at"]},
                                          {"character_id", record["character_id"]},
                                          {"session_id", record["session_id"]},
                                          {"frame_id", frame_id},
                                          {"bag_blocked", obstruction["bag_blocked"]},
                                          {"observation", obstruction}};
    } else {
        const json& gaps = value_of(obstruction, "missing");
        if (gaps.is_array() && !gaps.empty()) {
            for (const json& gap : gaps) missing.push_back(gap);
        } else {
            missing.push_back("current_bag_capacity_indicator");
        }
    }

    // 8. What is still unknown.
    if (text_is(record, "stage", "unknown")) missing.push_back("current_field_or_bag_header");
    if (parts_.input_interval_reader) {
        record["input_interval_seconds"] = parts_.input_interval_reader();
    } else {
        missing.push_back("current_user_input_interval");
    }
    return record;
}

BagRecoveryProvider::BagRecoveryProvider(BagReaderParts parts, BagReader reader) : policy_(parts.policy), reader_(std::move(reader)) {
    if (!reader_) {
        auto current = std::make_shared<CurrentBagReader>(std::move(parts));
        reader_ = [current](const json& window, const json& node, const cv::Mat& image, const json& frame, const json& snapshot) {
            return ProviderAnswer::from_json((*current)(window, node, image, frame, snapshot));
        };
    }
}

json BagRecoveryProvider::operator()(const json& window, const json& node, const cv::Mat& image, const json& frame, const json& snapshot) const {
    const ProviderAnswer read = reader_(window, node, image, frame, snapshot);
    if (!read.succeeded()) return read.to_json();
    json record = read.member("snapshot");
    if (!record.is_object()) record = json::object();
    record["policy"] = policy_;
    bool bound = true;
    for (const char* key : {"source", "observed_at", "character_id", "session_id", "frame_id", "certainty", "stage"}) {
        bound = bound && is_present(record, key);
    }
    if (!bound || record["frame_id"] != frame_id_of(frame)) {
        return {{"ok", false},
                {"reason", "current_bag_frame_binding_missing"},
                {"missing", {"source", "observed_at", "character_id", "session_id", "frame_id", "certainty", "stage"}},
                {"live_verified", false}};
    }
    const bool ready = !text_is(record, "stage", "unknown");
    return {{"ok", true},
            {"snapshot", std::move(record)},
            {"planner_ready", ready},
            {"missing", read.missing ? json(*read.missing) : json::array()},
            {"live_verified", false}};
}

}  // namespace torvek2::bag_recovery
