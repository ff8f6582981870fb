#include "mini_torvek/controller/self_test.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/coords/half_window_data.hpp"
#include "mini_torvek/coords/interaction_regions.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/gameio/server_event.hpp"
#include "mini_torvek/layout/gather_geometry.hpp"
#include "mini_torvek/observe/dungeon_routes.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/observe/ocr_pipeline.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/execution_rules.hpp"

namespace mini_torvek::self_test {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A check's own failure: its message is the record's `error` as it stands.
class CheckFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) { throw CheckFailed(message); }

// An image that failed its check, with the reason underneath.
class ImageFailed : public CheckFailed {
public:
    ImageFailed(const std::string& message, std::string why) : CheckFailed(message), cause(std::move(why)) {}
    std::string cause;
};

// Where the audit was when it failed, for the traceback.
struct Progress {
    int number = 0;
    std::string name;
    std::string cause;  // the failure under a check's own message, if any
};

// Runs check `number`; a failure that is not the check's own message
// becomes `message`, with the original kept for the traceback.
void run_check(Progress& progress, int number, const char* name, const std::string& message,
               const std::function<void()>& body) {
    progress.number = number;
    progress.name = name;
    try {
        body();
    } catch (const CheckFailed&) {
        throw;
    } catch (const std::exception& ex) {
        progress.cause = std::string(typeid(ex).name()) + ": " + ex.what();
        if (message.empty()) throw CheckFailed(ex.what());
        throw CheckFailed(message);
    }
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::set<std::string> keys_of(const OrderedJson& object) {
    std::set<std::string> out;
    if (object.is_object()) {
        for (auto it = object.begin(); it != object.end(); ++it) out.insert(it.key());
    }
    return out;
}

std::vector<std::string> node_ids(const Catalog& catalog) {
    std::vector<std::string> out;
    for (const auto& group : catalog.gather_catalog().at("groups")) {
        for (const auto& node : group.at("nodes")) out.push_back(node.at("id").get<std::string>());
    }
    return out;
}

std::vector<std::string> recipe_ids(const Catalog& catalog) {
    std::vector<std::string> out;
    for (const auto& recipe : catalog.processing_catalog().at("recipes")) out.push_back(recipe.at("id").get<std::string>());
    return out;
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

Point point_of(const OrderedJson& value) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) {
        throw std::runtime_error("control point is not two numbers");
    }
    return {value[0].get<double>(), value[1].get<double>()};
}

bool safe_and_allowed(const RuleSnapshot& rules, const NormalizedRegion& region) {
    const Point p = interaction_regions::safe_click_point(rules, std::span<const double>(region));
    return !interaction_regions::click_is_forbidden(rules, p);
}

cv::Mat filled(cv::Scalar rgb) { return cv::Mat(1080, 1920, CV_8UC3, rgb); }

GameFrame frame_of(const cv::Mat& rgb) {
    return GameFrame(rgb, json{{"game_frame_captured_at", 0.0}, {"game_layout_generation", 1}});
}

// The integrity of a PNG: the signature, every chunk inside the file with
// its CRC, a valid header first, image data that inflates to exactly the
// rows the header promises, and the end chunk last.
void check_png(std::string_view bytes) {
    constexpr std::string_view SIGNATURE = "\x89PNG\r\n\x1a\n";
    if (!bytes.starts_with(SIGNATURE)) throw std::runtime_error("no PNG signature");
    const auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3]));
    };
    std::size_t at = SIGNATURE.size();
    std::uint32_t width = 0, height = 0;
    unsigned depth = 0, colour = 0, interlace = 0;
    std::string data;
    bool header = false, end = false;
    while (!end) {
        if (bytes.size() - at < 12) throw std::runtime_error("PNG chunk truncated");
        const std::uint32_t length = be32(at);
        if (length > bytes.size() - at - 12) throw std::runtime_error("PNG chunk truncated");
        const std::string_view type = bytes.substr(at + 4, 4);
        const std::string_view body = bytes.substr(at + 8, length);
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data() + at + 4), length + 4);
        if (crc != be32(at + 8 + length)) throw std::runtime_error("PNG chunk CRC mismatch");
        if (!header && type != "IHDR") throw std::runtime_error("PNG header missing");
        if (type == "IHDR") {
            if (header || length != 13) throw std::runtime_error("PNG header invalid");
            header = true;
            width = be32(at + 8);
            height = be32(at + 12);
            depth = static_cast<std::uint8_t>(body[8]);
            colour = static_cast<std::uint8_t>(body[9]);
            interlace = static_cast<std::uint8_t>(body[12]);
            if (width == 0 || height == 0 || width > 16384 || height > 16384 || interlace > 1) {
                throw std::runtime_error("PNG header invalid");
            }
        } else if (type == "IDAT") {
            data += body;
        } else if (type == "IEND") {
            end = true;
        }
        at += 12 + length;
    }
    static const std::map<unsigned, unsigned> CHANNELS = {{0, 1}, {2, 3}, {3, 1}, {4, 2}, {6, 4}};
    const auto channels = CHANNELS.find(colour);
    if (channels == CHANNELS.end() || (depth != 8 && depth != 16 && (colour != 0 && colour != 3))) {
        throw std::runtime_error("PNG colour type invalid");
    }
    if (interlace != 0) return;  // the rows of an interlaced image are counted per pass; the CRCs stand
    const std::uint64_t row = (static_cast<std::uint64_t>(width) * channels->second * depth + 7) / 8 + 1;
    const std::uint64_t expected = row * height;
    std::string raw(static_cast<std::size_t>(expected) + 1, '\0');
    uLongf produced = static_cast<uLongf>(raw.size());
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &produced, reinterpret_cast<const Bytef*>(data.data()),
                   static_cast<uLong>(data.size())) != Z_OK ||
        produced != expected) {
        throw std::runtime_error("PNG image data does not match its header");
    }
}

// The icon container: a directory of images, each either a PNG or a
// device-independent bitmap, every one inside the file and decodable.
void check_icon(const std::string& bytes) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    };
    const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16); };
    if (bytes.size() < 6 || u16(0) != 0 || u16(2) != 1 || u16(4) == 0) throw std::runtime_error("not an icon file");
    const std::size_t count = u16(4);
    if (bytes.size() < 6 + 16 * count) throw std::runtime_error("icon directory truncated");
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        const std::uint32_t size = u32(entry + 8), offset = u32(entry + 12);
        if (size == 0 || offset < 6 + 16 * count || offset > bytes.size() || size > bytes.size() - offset) {
            throw std::runtime_error("icon image outside the file");
        }
        const std::string_view image(bytes.data() + offset, size);
        if (image.starts_with("\x89PNG\r\n\x1a\n")) {
            check_png(image);
            continue;
        }
        // A bitmap: its header, then colour rows and the mask rows.
        if (size < 40 || u32(offset) != 40) throw std::runtime_error("icon bitmap header invalid");
        const std::uint32_t width = u32(offset + 4), height2 = u32(offset + 8);
        const unsigned bits = u16(offset + 14);
        const unsigned listed_w = static_cast<std::uint8_t>(bytes[entry]);
        const unsigned listed_h = static_cast<std::uint8_t>(bytes[entry + 1]);
        if (width == 0 || height2 % 2 != 0 || (listed_w != 0 && listed_w != width) ||
            (listed_h != 0 && listed_h != height2 / 2) || (bits != 32 && bits != 24 && bits != 8 && bits != 4 && bits != 1)) {
            throw std::runtime_error("icon bitmap header invalid");
        }
        const std::uint64_t height = height2 / 2;
        const std::uint64_t colour_row = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
        const std::uint64_t mask_row = (static_cast<std::uint64_t>(width) + 31) / 32 * 4;
        const std::uint64_t palette = bits <= 8 ? (std::uint64_t{1} << bits) * 4 : 0;
        if (40 + palette + height * colour_row + height * mask_row > size) throw std::runtime_error("icon bitmap truncated");
    }
}

std::string brotli_round_trip(const std::string& input) {
    std::string compressed(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    std::size_t compressed_size = compressed.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const std::uint8_t*>(input.data()), &compressed_size,
                               reinterpret_cast<std::uint8_t*>(compressed.data()))) {
        throw std::runtime_error("compress failed");
    }
    std::string output(input.size() + 64, '\0');
    std::size_t output_size = output.size();
    if (BrotliDecoderDecompress(compressed_size, reinterpret_cast<const std::uint8_t*>(compressed.data()), &output_size,
                                reinterpret_cast<std::uint8_t*>(output.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
        throw std::runtime_error("decompress failed");
    }
    output.resize(output_size);
    return output;
}

std::string library_version(std::uint32_t packed) {
    return std::to_string(packed >> 24) + "." + std::to_string(packed >> 12 & 0xfff) + "." + std::to_string(packed & 0xfff);
}

}  // namespace

void check_static_resources(const fs::path& resources) {
    std::vector<std::string> missing;
    for (const auto name : STATIC_RESOURCES) {
        if (!is_file(resources / std::string(name))) missing.emplace_back(name);
    }
    if (!missing.empty()) fail("missing application resources: " + joined(missing));
}

void check_images(const fs::path& resources) {
    for (const char* name : {"mascot-ready-v1.png", "mascot-working-v1.png", "mascot-paused-v1.png"}) {
        try {
            check_png(base::read_file(resources / name));
        } catch (const std::exception& ex) {
            throw ImageFailed(std::string("image integrity check failed: ") + name, ex.what());
        }
    }
    try {
        check_icon(base::read_file(resources / "torvek-character.ico"));
    } catch (const std::exception& ex) {
        throw ImageFailed("image integrity check failed: torvek-character.ico", ex.what());
    }
}

namespace {

// The audit's checks in their order, each numbered as the failure report
// names it; later checks and the report read what earlier ones found.
class Audit {
public:
    Audit(const Options& options, Progress& progress)
        : options_(options), progress_(progress), res_(options.resources), models_(res_ / std::string(OCR_FOLDER)) {}

    json run() {
        runtime();
        resources();
        catalog_.emplace(res_);
        catalogs(*catalog_);
        // The shipped rules alone: a user's rule file is no packaged boundary.
        ExecutionRules shipped(res_ / "ui-rules" / ".self-test-none.json", res_ / "ui-rules" / "execution-default.json");
        const RuleSnapshotPtr rules_ptr = shipped.base();
        execution_rules::SnapshotScope scope(rules_ptr);
        const GameFrame green = frame_of(filled(cv::Scalar(10, 190, 120)));
        routes(*catalog_, *rules_ptr, green);
        programs(*catalog_, *rules_ptr, green);
        return report();
    }

private:
    // 1-2: the libraries the program links and the acquisition database.
    void runtime() {
        run_check(progress_, 1, "runtime libraries", "", [&] {
            versions_["brotli"] = library_version(BrotliDecoderVersion());
            versions_["opencv"] = cv::getVersionString();
            versions_["onnxruntime"] = onnx_runtime_version();
            // The pipeline is this program's own and carries no version of its own.
            versions_["ocr_pipeline"] = "unknown";
            versions_["zlib"] = zlibVersion();
        });

        run_check(progress_, 2, "acquisition database", "acquisition sqlite/runtime boundary failed", [&] {
            AcquisitionTracker tracker(":memory:", base::system_clock());
            const json owner = json::array({"검사용 서버", "검사용 캐릭터"});
            const auto row = [](int count) {
                return json::array({{{"DisplayName", "달걀"}, {"Category", "Ingredient"}, {"Location", "inventory"}, {"Count", count}}});
            };
            tracker.observe(owner, row(1));
            tracker.observe(owner, row(3));
            const json state = tracker.view_state();
            const AcquisitionPage page = tracker.rows(state.at("active").get<std::string>(), "total");
            const bool ok = !page.rows.empty() && page.rows.front().quantity == 2;
            tracker.close();
            if (!ok) fail("acquisition sqlite/runtime boundary failed");
        });
    }

    // 3-6: the files shipped beside the program.
    void resources() {
        run_check(progress_, 3, "static resources", "", [&] { check_static_resources(res_); });

        run_check(progress_, 4, "window profile", "measured window profile resource failed validation", [&] {
            HalfWindowData data(res_ / std::string(HALF_WINDOW_RESOURCE_NAME));
            const json document = data.half_data();
            if (!document.is_object() || document.empty()) fail("measured window profile resource failed validation");
        });

        run_check(progress_, 5, "OCR pipeline files", "", [&] {
            std::vector<std::string> missing;
            for (const auto name : OCR_PIPELINE_FILES) {
                if (!is_file(models_ / std::string(name))) missing.emplace_back(name);
            }
            if (!missing.empty()) fail("missing OCR pipeline files: " + joined(missing));
        });

        run_check(progress_, 6, "OCR models", "OCR model manifest unreadable", [&] {
            const json manifest = base::read_json_file_strict(models_ / "manifest.json");
            for (const auto& [name, entry] : manifest.at("models").items()) {
                const fs::path file(name);
                if (name.empty() || file.filename() != file || name == "." || name == ".." || !is_file(models_ / file)) {
                    fail("missing OCR model: " + name);
                }
                const std::string bytes = base::read_file(models_ / file);
                const json& size = entry.at("bytes");
                if (!size.is_number_integer() || size.get<std::int64_t>() < 0 ||
                    bytes.size() != static_cast<std::uint64_t>(size.get<std::int64_t>())) {
                    fail("OCR model size mismatch: " + name);
                }
                if (!entry.at("sha256").is_string() || base::sha256_hex(bytes) != entry["sha256"].get<std::string>()) {
                    fail("OCR model hash mismatch: " + name);
                }
            }
        });
    }

    // 7-10: the catalogs and how they link.
    void catalogs(Catalog& catalog) {
        run_check(progress_, 7, "catalogs", "gather catalog count mismatch", [&] {
            nodes_ = node_ids(catalog);
            if (static_cast<int>(nodes_.size()) != GATHER_NODES) fail("gather catalog count mismatch");
            recipes_ = recipe_ids(catalog);
            if (static_cast<int>(recipes_.size()) != PROCESSING_RECIPES) fail("processing catalog count mismatch");
            if (keys_of(catalog.processing_coordinates()) != as_set(recipes_)) fail("processing coordinate catalog mismatch");
            if (keys_of(catalog.action_paths().at("gather_navigation").at("nodes")) != as_set(nodes_)) {
                fail("gather action path catalog mismatch");
            }
            if (catalog.dungeon_options().empty()) fail("dungeon catalog is empty");
        });

        run_check(progress_, 8, "life reference", "gather reference linkage mismatch", [&] {
            const OrderedJson& reference = catalog.life_reference();
            if (keys_of(reference.at("gather")) != as_set(nodes_)) fail("gather reference linkage mismatch");
            if (keys_of(reference.at("processing")) != as_set(recipes_)) fail("processing reference linkage mismatch");
            for (const auto& group : catalog.gather_catalog().at("groups")) {
                for (const auto& node : group.at("nodes")) {
                    const std::string id = node.at("id").get<std::string>();
                    const auto options_of = catalog.gather_output_options(node);
                    const OrderedJson& outputs = reference["gather"][id].at("outputs");
                    bool prefix = !options_of.empty() && outputs.size() <= options_of.size();
                    for (std::size_t i = 0; prefix && i < outputs.size(); ++i) prefix = outputs[i] == options_of[i];
                    if (!prefix) fail("quantity output linkage mismatch: " + id);
                }
            }
            const OrderedJson* policy = base::find_member(reference, "time_policy");
            const OrderedJson* given = policy ? base::find_member(*policy, "authority") : nullptr;
            if (!given || *given != TIME_AUTHORITY) fail("processing time authority missing");
            authority_ = given->get<std::string>();
            for (const auto& recipe : catalog.processing_catalog().at("recipes")) {
                const OrderedJson& entry = reference["processing"][recipe.at("id").get<std::string>()];
                const OrderedJson* observed = base::find_member(entry, "observed_processing_seconds");
                const OrderedJson* shown = base::find_member(recipe, "displayed_processing_seconds");
                if (!observed || !shown || *observed != *shown || entry.contains("processing_seconds")) {
                    fail("outdated processing time was restored");
                }
            }
        });

        run_check(progress_, 9, "quick button order", "quick button document order mismatch", [&] {
            const auto groups = catalog.group_gatherable({"사과", "거미줄", "달걀"});
            if (groups.size() != 1 || groups[0].first != "일상 채집" ||
                groups[0].second != std::vector<std::string>{"달걀", "거미줄", "사과"}) {
                fail("quick button document order mismatch");
            }
        });

        run_check(progress_, 10, "encyclopedia", "reference-only encyclopedia rows missing", [&] {
            const OrderedJson rows = catalog.encyclopedia_rows();
            if (static_cast<int>(rows.size()) != ENCYCLOPEDIA_ROWS) fail("reference-only encyclopedia rows missing");
            for (const auto& row : rows) {
                if (catalog.encyclopedia_detail(row).find("출처:") == std::string::npos) fail("encyclopedia detail source missing");
            }
        });
    }

    // 11-13: the shipped rules' keep-out regions, calibration and detectors.
    void routes(Catalog& catalog, const RuleSnapshot& rules, const GameFrame& green) {
        run_check(progress_, 11, "keep-out", "gather quit keep-out failed", [&] {
            const NormalizedRegion quit = interaction_regions::long_session_quit_region(rules);
            quit_region_ = json::array({quit[0], quit[1], quit[2], quit[3]});
            const OrderedJson& navigation = catalog.action_paths().at("gather_navigation");
            for (const auto& node : navigation.at("nodes")) {
                for (const auto& step : navigation.at("batches").at(node.at("batch").get<std::string>()).at("steps")) {
                    const OrderedJson* control = base::find_member(step, "control");
                    if (!control || !control->is_string()) continue;
                    const std::string id = control->get<std::string>();
                    if (!id.starts_with("gather.") || id == "gather.wheel") continue;
                    const Point point = point_of(navigation.at("controls").at(id).at("point"));
                    if (!safe_and_allowed(rules, interaction_regions::gather_control_region(rules, id, point))) {
                        fail("gather quit keep-out failed");
                    }
                }
            }
            try {
                for (const auto& item : catalog.processing_coordinates().items()) {
                    const Point point = point_of(item.value().at("point"));
                    if (!safe_and_allowed(rules, interaction_regions::processing_control_region(rules, "recipe", point))) {
                        fail("processing quit keep-out failed");
                    }
                }
            } catch (const CheckFailed&) {
                throw;
            } catch (const std::exception& ex) {
                progress_.cause = ex.what();
                fail("processing quit keep-out failed");
            }
        });

        run_check(progress_, 12, "gather detail calibration", "prepared gather detail catalog incomplete", [&] {
            const json calibration = load_detail_measurements(res_ / "gather-detail-calibration.json");
            std::set<std::string> ids;
            for (const auto& [id, item] : calibration.at("items").items()) ids.insert(id);
            if (ids != as_set(nodes_)) fail("prepared gather detail catalog incomplete");
            for (const auto& [id, item] : calibration["items"].items()) {
                const json* height = base::find_member(item, "frame_height_ui");
                if (!height || !height->is_number() || !(height->get<double>() > 0)) fail("prepared gather detail height invalid");
            }
        });

        run_check(progress_, 13, "detectors", "green background was falsely accepted as dungeon result", [&] {
            if (dungeon_routes::result_footer_buttons(rules, green)) fail("green background was falsely accepted as dungeon result");
            try {
                cv::Mat image = filled(cv::Scalar(12, 20, 28));
                const NormalizedRegion r = dungeon_profiles::region_for(rules, "CHALLENGE_REGION");
                const cv::Point a(static_cast<int>(std::lround(r[0] * 1920)), static_cast<int>(std::lround(r[1] * 1080)));
                const cv::Point b(static_cast<int>(std::lround(r[2] * 1920)), static_cast<int>(std::lround(r[3] * 1080)));
                image(cv::Rect(a, b)).setTo(cv::Scalar(46, 22, 113));
                if (dungeon_routes::entry_option_state(rules, frame_of(image), r) != std::optional<std::string>("selected")) {
                    fail("entry option capsule reader failed");
                }
            } catch (const CheckFailed&) {
                throw;
            } catch (const std::exception& ex) {
                progress_.cause = ex.what();
                fail("entry option capsule reader failed");
            }
        });
    }

    // 14-19: images, OCR, the Abyss routes, Brotli, the packet modules and
    // the data folder.
    void programs(Catalog& catalog, const RuleSnapshot& rules, const GameFrame& green) {
        run_check(progress_, 14, "images", "", [&] {
            try {
                check_images(res_);
            } catch (const ImageFailed& ex) {
                progress_.cause = ex.cause;
                throw;
            }
        });

        run_check(progress_, 15, "OCR run", "", [&] {
            reader_ = FocusedOCR::create(models_);
            cv::Mat image(180, 640, CV_8UC3, cv::Scalar(255, 255, 255));
            cv::putText(image, "TORVEK 123", cv::Point(40, 55 + 24), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 0, 0), 1,
                        cv::LINE_AA);
            (void)reader_->guarded_inference(image);
        });

        run_check(progress_, 16, "Abyss routes", "Abyss list-start route missing", [&] {
            for (const auto& row : catalog.dungeon_options().at("abyss")) {
                for (const auto& party : row.at("party")) {
                    for (const auto& difficulty : row.at("difficulties")) {
                        const json destination = {{"name", row.at("name")}, {"party", party}, {"difficulty", difficulty}};
                        const auto tape = dungeon_profiles::abyss_tape(rules, destination);
                        if (tape.size() != 3) fail("Abyss list-start route missing");
                        for (const auto& step : tape) {
                            const auto* region = std::get_if<NormalizedRegion>(&step.value);
                            if (step.kind != dungeon_profiles::TapeAction::click || !region) fail("Abyss list-start route missing");
                            if (!safe_and_allowed(rules, *region)) fail("Abyss quit keep-out failed");
                        }
                    }
                }
            }
            std::vector<std::string> modes;
            for (const auto& mode : dungeon_profiles::modes_for("abyss")) modes.emplace_back(mode.id);
            if (modes != std::vector<std::string>{"count", "until_stopped"}) fail("Abyss goal policy missing");
            if (reader_->result_buttons(rules, green, "abyss")) fail("green world was falsely accepted as single Abyss exit");
        });

        run_check(progress_, 17, "Brotli", "brotli runtime failed", [&] {
            const std::string bytes = "torvek-mini-packet-runtime";
            if (brotli_round_trip(bytes) != bytes) fail("brotli runtime failed");
        });

        run_check(progress_, 18, "packet modules", "packet receiver modules failed to import", [&] {
            // Each piece answers an empty input without a capture running.
            std::set<Flow> (*owned)(std::uint32_t, platform::CaptureSystem&) = &owned_connections;
            if (!owned || tcp_packet(std::string_view(), 1)) fail("packet receiver modules failed to import");
            TcpStream stream;
            FrameDecoder decoder;
            if (!decoder.feed(std::string_view(), std::nullopt).empty()) fail("packet receiver modules failed to import");
        });

        run_check(progress_, 19, "data folder", "portable data directory is not writable", [&] {
            const fs::path probe = options_.data_root / std::string(WRITE_PROBE);
            const std::string bytes = "torvek self-test " + base::random_hex(16);
            base::write_file_atomic(plain_data_file(probe), bytes);
            const bool same = base::read_file(probe) == bytes;
            fs::remove(probe);
            if (!same) fail("portable data directory is not writable");
        });
    }

    json report() const {
        json ocr_files = json::array();
        for (const auto name : OCR_PIPELINE_FILES) ocr_files.push_back(std::string(OCR_FOLDER) + "/" + std::string(name));
        return {
            {"ok", true},
            {"frozen", options_.frozen},
            {"resources", std::size(STATIC_RESOURCES)},
            {"gather_nodes", nodes_.size()},
            {"quantity_output_nodes", nodes_.size()},
            {"gather_click_regions", nodes_.size()},
            {"processing_recipes", recipes_.size()},
            {"processing_click_regions", recipes_.size()},
            {"processing_time_authority", authority_},
            {"abyss_list_start_profiles", ABYSS_LIST_START_PROFILES},
            {"dungeon_ui_modules", {"abyss", "deep", "dungeon", "vanguard"}},
            {"long_session_quit_keep_out", quit_region_},
            {"ocr_pipeline_files", ocr_files},
            {"versions", versions_},
        };
    }

    const Options& options_;
    Progress& progress_;
    const fs::path& res_;
    const fs::path models_;
    json versions_ = json::object();
    std::optional<Catalog> catalog_;
    std::vector<std::string> nodes_, recipes_;
    std::string authority_;
    json quit_region_;
    std::unique_ptr<FocusedOCR> reader_;
};

json run_audit(const Options& options, Progress& progress) { return Audit(options, progress).run(); }

}  // namespace

json runtime_audit(const Options& options) {
    Progress progress;
    return run_audit(options, progress);
}

json audit_record(const Options& options) {
    Progress progress;
    try {
        return run_audit(options, progress);
    } catch (const std::exception& ex) {
        std::string traceback = "self-test check " + std::to_string(progress.number) + " of 19 (" + progress.name + ")\n";
        if (!progress.cause.empty()) traceback += "  caused by " + progress.cause + "\n";
        traceback += "  failed: " + std::string(ex.what());
        return {{"ok", false}, {"error", ex.what()}, {"traceback", traceback}};
    }
}

json audit_record_json(const json& options) {
    Options o;
    o.resources = options.at("resources").get<std::string>();
    o.data_root = options.at("data_root").get<std::string>();
    o.frozen = options.value("frozen", false);
    return audit_record(o);
}

}  // namespace mini_torvek::self_test
