#pragma once
// `OcrTextRow`: one text an OCR read found, and `OcrReader`: the engine's
// OCR of one image crop as the observers call it, the crop's rows with
// their boxes in the crop's pixels.
//
// Threads: values; a reader runs on its caller's thread.

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace cv {
class Mat;
}  // namespace cv

namespace torvek2 {

// One text the reader found: its score from 0 to 1 and its axis-aligned box
// {left, top, right, bottom} in pixels of the image it was given.
struct OcrTextRow {
    std::string text;
    double score = 0;
    std::array<double, 4> box{};
};

using OcrReader = std::function<std::vector<OcrTextRow>(const cv::Mat& crop)>;

}  // namespace torvek2
