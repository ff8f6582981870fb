#pragma once
// The quest engine's developer command line (the program torvek-quest):
// sub-commands that inspect the engine's data and code without touching
// the game, run the synthetic executor on fixture scenarios, and drive the
// real preparation session and continuous runner with game input off.
//
// `main` parses (a usage error ends with status 2 before anything runs),
// loads and verifies the definition catalog snapshot for every command but
// `--version`, dispatches, and writes each result as UTF-8 JSON indented by
// two spaces (`arbeit-run`: one compact line per report, flushed). A
// failure no command turns into a result ends with status 1 and its message
// on the error stream, nothing on standard output.
//
// Threads: the caller's; `arbeit-run` adds the runner's worker and a
// watcher of the interrupt signal.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {
class Mat;
}

namespace torvek2 {
struct PreparationOptions;
}

namespace torvek2::cli {

inline constexpr std::string_view MSG_QUEST_NOT_PRESENT = "Quest ID not present in observed Arbeit definitions";
inline constexpr std::string_view MSG_NO_WORKBENCH = "workbench not present";

inline constexpr std::string_view MSG_NO_OCR_READER = "offline OCR reader not present";
inline constexpr std::string_view SMOKE_CAPTION = "수락";

// The engine's OCR reader as `ocr-smoke` uses it: the rows it reads in an
// RGB image, [{text, score, box}].
class CaptionReader {
public:
    virtual ~CaptionReader() = default;
    virtual nlohmann::json read(const cv::Mat& image) = 0;
};

// The parts the command line uses that may be missing from a build.
struct Components {
    std::function<std::unique_ptr<CaptionReader>()> ocr;  // absent: `ocr-smoke` ends with status 1
    // Adjusts the options of the live session that `arbeit-prepare` and
    // `arbeit-run` open (a fixture game, say); absent: the live wiring as built.
    std::function<void(PreparationOptions&)> live_session;
};
// The engine's own: the offline OCR reader with its shipped models.
Components installed_components();

// `args`: the arguments after the program name. Returns the exit status.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const Components& components = installed_components());
// The same on the process's standard streams.
int main(int argc, char** argv);

}  // namespace torvek2::cli
