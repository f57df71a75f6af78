#pragma once

// Images and files attached to a Codex prompt: the files block the CLI puts in front of a
// request ("# Files mentioned by the user:" ... "## My request for Codex:"), the image
// items of the prompt's model input with the "[Image #N]" placeholders their tags name,
// pasted images (files under a "tolbrack-images" directory), their order, and the picture
// an image viewer later showed for an attached file. Pure computations, except that
// extract_codex_files asks the file system whether each listed path exists. None fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/codex/format.hpp"
#include "types/transcript.hpp"

namespace agents::codex {

// The file and image blocks of a prompt's files block (existing paths only, in entry order)
// and its request text; with no such block, or none of its paths existing, no blocks and
// the whole text unchanged.
std::pair<std::vector<types::Block>, std::string> extract_codex_files(std::string_view text);

// The location of an "input_image" content item (a non-blank "image_url" text, or the
// "url" of an "image_url" object).
std::optional<std::string> image_src(const Json& item);

// The number of a placeholder token ("[Image #N]" or "[#image N]", N >= 1, one leading "+"
// and leading zeros allowed).
std::optional<std::uint64_t> image_token_number(std::string_view token);

// Every placeholder token in a text, left to right; `both_forms` false looks for
// "[Image #N]" only.
std::vector<std::string_view> image_tokens(std::string_view text, bool both_forms = true);

// The image blocks of a prompt's model input, each with the placeholder of the image tag
// around it.
std::vector<types::Block> codex_input_images(const Json* content);

// The same, built element by element by a reader that has no JSON value of the content.
class InputImages {
  public:
    // An "input_image" element with this location (see image_src; none when it has none).
    void image(std::optional<std::string_view> url);
    // An "input_text" element with this text ("" when it has none).
    void text(std::string_view text);
    // The images, at most json::kMaxParts of them; when there were more, a text block holding
    // json::kCutMarker follows them.
    std::vector<types::Block> take();
    // Parts were left out before they came here.
    void cut() { cut_ = true; }

  private:
    std::vector<types::Block> images_;
    bool cut_ = false;
    std::optional<std::string> pending_;
};

// Gives pasted images without a placeholder the "[Image #N]" tokens of the request in
// order.
void bind_codex_pasted_file_placeholders(std::string_view request,
                                         std::vector<types::Block>& blocks);

// Images and files in the order of the images' placeholder numbers, the files filling the
// numbers no image takes. Costs nothing in proportion to the numbers themselves.
std::vector<types::Block> order_codex_attachments(std::vector<types::Block> images,
                                                  std::vector<types::Block> attachments);

// The placeholder tokens in the text blocks of a message, in order.
std::vector<std::string> image_tokens_in_message(const types::Msg& message);

// Turns the latest attachment of `path` (a file or image block) into an image showing
// `source`, giving it the placeholder of its position when it has none. False when no
// message has one.
bool hydrate_codex_image_attachment(std::span<types::Msg> messages, std::string_view path,
                                    std::string source);

}  // namespace agents::codex
