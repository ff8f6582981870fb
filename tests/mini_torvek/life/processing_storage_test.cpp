// The storage question's grammar: which popup bodies ask to take a
// registration's materials from storage, and which only look alike.
#include <gtest/gtest.h>

#include <string>

#include "mini_torvek/life/processing_storage.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"

namespace mini_torvek::life {
namespace {

TEST(StorageQuestion, TheGrammarAcceptsOnlyTheStorageMaterialQuestion) {
    const std::string far(101, 'x');
    const std::string near(100, 'x');
    const struct {
        std::string text;
        bool question;
    } cases[] = {
        {"보관함에 있는 재료를 사용하여 가공하시겠습니까?", true},
        {"보관함에있는재료를사용하여가공하시겠습니까", true},
        {"재료를 전송하시겠습니까? 부족한 재료는 보관함에서 가져옵니다.", true},  // the fixed pair
        {"부족한 재료를 보관함에서 가져와 제작할까요?", true},
        {"보관함의 재료를 사용합니다", true},
        {"보관함에 있는 재료를 구매하여 가공하시겠습니까?", false},  // a forbidden term anywhere
        {"보관함 확장 후 재료를 사용하여 가공하시겠습니까?", false},  // "보관함확장" once normalised
        {"보관함" + far + "재료를 가져와 가공하시겠습니까", false},
        {"보관함" + near + "재료를 가져와 가공하시겠습니까", true},
        {"재료" + far + "보관함에서 가져와 가공하시겠습니까", false},
        {"보관함의 재료를 확인하시겠습니까?", false},  // neither transfer nor use
        {"보관함에서 재료를 가져옵니다", false},          // no processing word... nor use
        {"보관함에서 재료를 가져와 가공합니다", false},  // no question or announcement ending
        {"가공하시겠습니까?", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(storage_question(normalized(c.text)), c.question) << c.text;
}

}  // namespace
}  // namespace mini_torvek::life
