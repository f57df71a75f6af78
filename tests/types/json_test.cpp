#include "types/json.hpp"

#include <gtest/gtest.h>

namespace types {
namespace {

Block text_block(std::string kind, std::string text) {
    Block b;
    b.kind = std::move(kind);
    b.text = std::move(text);
    return b;
}

TEST(TranscriptJson, MinimalMessageWritesNullRuleKeysAndOmitsTheRest) {
    Msg m;
    m.role = "user";
    m.blocks.push_back(text_block("text", "hi"));
    EXPECT_EQ(to_json(m),
              R"({"msgId":"","uuid":null,"role":"user","timestamp":null,"model":null,)"
              R"("sidechain":false,"blocks":[{"blockId":"","kind":"text","text":"hi",)"
              R"("toolName":null,"toolInput":null,"toolId":null,"isError":false,)"
              R"("filePath":null,"diff":null,"imageSrc":null}]})");
}

}  // namespace
}  // namespace types
