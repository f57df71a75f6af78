// A prompt text through the files-block, placeholder and ordering rules, with blocks built
// from the placeholders it types (numbers of any size included).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/codex/attachments.hpp"
#include "agents/codex/format.hpp"
#include "agents/codex/user_text.hpp"

using namespace agents::codex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto [blocks, request] = extract_codex_files(text);
    (void)codex_subtitle_body(text);
    (void)clean_codex_title(text);
    (void)split_thinking_blocks(text);
    std::vector<types::Block> images;
    for (std::string_view token : image_tokens(text)) {
        (void)image_token_number(token);
        types::Block image;
        image.kind = "image";
        image.image_src = "/tmp/tolbrack-images/x.png";
        if (images.size() % 2 == 0) image.inline_placeholder = std::string(token);
        images.push_back(std::move(image));
        if (images.size() > 64) break;
    }
    bind_codex_pasted_file_placeholders(request, images);
    (void)order_codex_attachments(std::move(images), std::move(blocks));
    return 0;
}
