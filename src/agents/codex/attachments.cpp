/*
 * Turns the images and files that come with a user's message into transcript blocks, ties them to
 * placeholders such as "[Image #2]" in the text, and puts them in order. Blocks come from two
 * sources: a list of paths written ahead of the request, and the message's content elements, which
 * pass through InputImages one after another. Ordering then merges images and other attachments,
 * with the numbers in the images' placeholders as slots. hydrate_codex_image_attachment works
 * later, on finished messages, and swaps a path for the picture's source in place.
 */
#include "agents/codex/attachments.hpp"

#include <sys/stat.h>

#include <limits>
#include <map>

#include "agents/json_fields.hpp"
#include "transcript/msg_builders.hpp"
#include "util/files.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace agents::codex {

namespace {

constexpr std::string_view kFilesHeader = "# Files mentioned by the user:";
constexpr std::string_view kRequestMarker = "## My request for Codex:";
constexpr std::string_view kPastedDir = "tolbrack-images";
// This form and the next are both eight bytes long, and the scanning and number parsing below rely
// on that equal length.
constexpr std::string_view kImageForm = "[Image #";
constexpr std::string_view kHashForm = "[#image ";

types::Block image_block(std::string src) {
    types::Block block;
    block.kind = "image";
    block.image_src = std::move(src);
    return block;
}

types::Block file_block(std::string path) {
    types::Block block;
    block.kind = "file";
    block.file_path = std::move(path);
    return block;
}

// Follows symbolic links and is true for directories too. A stat that fails for any reason counts
// as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Compares whole path components, so a directory whose name merely contains the expected one does
// not match.
bool is_pasted(std::string_view src) {
    for (const auto& c : util::path_components(src)) {
        if (c.kind == util::ComponentKind::normal && c.text == kPastedDir) return true;
    }
    return false;
}

// The placeholder in the token's own form, with the number in plain decimal.
std::optional<std::string> normalised_token(std::string_view token) {
    // Rewrites "[#image 007]" as "[#image 7]". A token whose number is zero or too large gives
    // nothing.
    const auto n = image_token_number(token);
    if (!n) return std::nullopt;
    const std::string_view form = token.starts_with(kImageForm) ? kImageForm : kHashForm;
    return std::string(form) + std::to_string(*n) + "]";
}

}  // namespace

std::pair<std::vector<types::Block>, std::string> extract_codex_files(std::string_view text) {
    const std::size_t header = text.find(kFilesHeader);
    const std::size_t marker = text.find(kRequestMarker);
    // Both headings must be present, in this order; otherwise the text is returned untouched, with
    // no blocks.
    if (header == std::string_view::npos || marker == std::string_view::npos || marker < header) {
        return {{}, std::string(text)};
    }
    const std::size_t region_start = std::min(header + kFilesHeader.size(), marker);
    std::string_view region = text.substr(region_start, marker - region_start);
    std::vector<types::Block> blocks;
    // The break comes after the line is handled, so a last line without a line feed is read as
    // well.
    for (;;) {
        const std::size_t lf = region.find('\n');
        std::string_view line = region.substr(0, lf);
        const std::string_view entry = util::trim(line);
        if (entry.starts_with("## ")) {
            const std::string_view rest = entry.substr(3);
            // An entry reads "## name: path" and is split at the first ": ", so "## a.png:
            // /tmp/a.png" gives "/tmp/a.png".
            const std::size_t sep = rest.find(": ");
            if (sep != std::string_view::npos) {
                const std::string path(util::trim(rest.substr(sep + 2)));
                // A path that is no longer on disk gets no block.
                if (!path.empty() && exists(path)) {
                    blocks.push_back(util::is_image_file(path) ? image_block(path)
                                                               : file_block(path));
                }
            }
        }
        if (lf == std::string_view::npos) break;
        region = region.substr(lf + 1);
    }
    // When no listed file was found, the full text is kept, so the reader still sees which files
    // were named. Otherwise only the request after the marker remains.
    if (blocks.empty()) return {{}, std::string(text)};
    return {std::move(blocks),
            std::string(util::trim(text.substr(marker + kRequestMarker.size())))};
}

namespace {

// The location an image element names: its "image_url" text, or that object's "url".
std::optional<std::string_view> image_location(const Json& item) {
    const Json* url = member(item, "image_url");
    if (url == nullptr) return std::nullopt;
    auto text = as_text(url);
    if (!text) text = text_member(*url, "url");
    return text;
}

}  // namespace

std::optional<std::string> image_src(const Json& item) {
    // An absent type compares unequal as well, so this one test covers both cases.
    if (text_member(item, "type") != kInputImage) return std::nullopt;
    const auto text = image_location(item);
    if (!text || !non_blank(*text)) return std::nullopt;
    return std::string(*text);
}

std::optional<std::uint64_t> image_token_number(std::string_view token) {
    // Nine bytes are the two brackets and the seven-byte form between them. In "[Image #12]",
    // eleven bytes long, the digits start at 8 and number 11 - 9 = 2.
    if (token.size() < 9 || token.front() != '[' || token.back() != ']') return std::nullopt;
    const std::string_view form = token.substr(1, 7);
    if (form != "Image #" && form != "#image ") return std::nullopt;
    std::string_view digits = token.substr(8, token.size() - 9);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. 18446744073709551615 is still
        // accepted; with a final 6 instead of the 5 the limit drops by one and the number is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    // Numbers count from 1, and ordering relies on that when it subtracts positions.
    if (value == 0) return std::nullopt;
    return value;
}

// Returns views into the text in order of appearance, repeats included. The shape alone is
// checked: "[Image #0]" is returned here and only image_token_number turns it down.
std::vector<std::string_view> image_tokens(std::string_view text, bool both_forms) {
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    while ((pos = text.find('[', pos)) != std::string_view::npos) {
        const std::string_view at = text.substr(pos);
        if (at.starts_with(kImageForm) || (both_forms && at.starts_with(kHashForm))) {
            std::size_t end = kImageForm.size();
            while (end < at.size() && at[end] >= '0' && at[end] <= '9') ++end;
            if (end > kImageForm.size() && end < at.size() && at[end] == ']') {
                tokens.push_back(at.substr(0, end + 1));
                pos += end + 1;
                continue;
            }
        }
        // Moves on by a single byte after a failed match, so the token inside "[[Image #1]" is
        // still found.
        ++pos;
    }
    return tokens;
}

std::vector<types::Block> codex_input_images(const Json* content) {
    if (content == nullptr || !content->is_array()) return {};
    InputImages images;
    // The order of elements matters: a text that opens an image tag sets the placeholder for the
    // images after it, until a closing tag clears it.
    for (const Json& element : *content) {
        const auto type = text_member(element, "type");
        if (type == kInputImage) {
            images.image(image_location(element));
        } else if (type == kInputText) {
            images.text(text_member(element, "text").value_or(""));
        }
    }
    // A list the conversion cut (see cut_part) lost parts that may have been images.
    if (content->size() > json::kMaxParts && content->back() == cut_part()) images.cut();
    return images.take();
}

void InputImages::image(std::optional<std::string_view> url) {
    if (!url || !non_blank(*url)) return;
    // The list stops growing at the bound; further images only set the flag that makes take() add
    // a marker.
    if (images_.size() == json::kMaxParts) {
        cut_ = true;
        return;
    }
    types::Block block = image_block(std::string(*url));
    // Copied, not used up, so several images under one open tag share its placeholder.
    block.inline_placeholder = pending_;
    images_.push_back(std::move(block));
}

std::vector<types::Block> InputImages::take() {
    // The marker comes last, as a text block, so the result can hold one block more than the
    // bound.
    if (cut_) images_.push_back(transcript::text_block("text", json::kCutMarker));
    cut_ = false;
    return std::move(images_);
}

void InputImages::text(std::string_view text) {
    if (text.find("<image") != std::string_view::npos) {
        const auto tokens = image_tokens(text);
        // A new opening tag replaces the earlier placeholder even when it names none, so an old
        // number does not stick to a new image.
        pending_ = tokens.empty() ? std::nullopt : normalised_token(tokens.front());
    }
    // Runs after the opening test, so a text that holds both tags leaves nothing pending.
    if (text.find("</image>") != std::string_view::npos) pending_.reset();
}

void bind_codex_pasted_file_placeholders(std::string_view request,
                                         std::vector<types::Block>& blocks) {
    const auto tokens = image_tokens(request, /*both_forms=*/false);
    // Tokens are handed out in text order. Blocks that are skipped use up none, so with "[Image
    // #2] and [Image #1]" the first eligible pasted image gets number 2. Blocks left when the
    // tokens run out stay unbound.
    std::size_t next = 0;
    for (types::Block& block : blocks) {
        if (block.kind != "image" || block.inline_placeholder || !block.image_src ||
            !is_pasted(*block.image_src)) {
            continue;
        }
        if (next < tokens.size()) block.inline_placeholder = std::string(tokens[next++]);
    }
}

std::vector<types::Block> order_codex_attachments(std::vector<types::Block> images,
                                                  std::vector<types::Block> attachments) {
    if (images.empty()) return attachments;
    bool any_placeholder = false;
    for (const auto& image : images) any_placeholder |= image.inline_placeholder.has_value();
    std::vector<types::Block> out;
    out.reserve(images.size() + attachments.size());
    // With no numbers to go by, images come first and attachments after them, each in their given
    // order.
    if (!any_placeholder) {
        for (auto& b : images) out.push_back(std::move(b));
        for (auto& b : attachments) out.push_back(std::move(b));
        return out;
    }
    // Only the occupied slots are stored; a run of empty slots is filled in one step.
    std::uint64_t slots = images.size() + attachments.size();
    std::map<std::uint64_t, std::size_t> placed;  // slot number -> image index
    std::vector<std::size_t> leftovers;
    for (std::size_t i = 0; i < images.size(); ++i) {
        std::optional<std::uint64_t> n;
        if (images[i].inline_placeholder) n = image_token_number(*images[i].inline_placeholder);
        // The highest number may exceed the count of blocks. Starting from that count means there
        // are enough slots for every block.
        if (n) slots = std::max(slots, *n);
        // The first image to claim a number keeps it; later claimants and images without a usable
        // number become leftovers.
        if (n && placed.emplace(*n, i).second) continue;
        leftovers.push_back(i);
    }
    std::size_t next_attachment = 0, next_leftover = 0;
    // Fills free slots with attachments first, then leftovers. It stops once both run out, so a
    // huge slot number costs no extra turns.
    const auto fill = [&](std::uint64_t empty_slots) {
        while (empty_slots > 0) {
            if (next_attachment < attachments.size()) {
                out.push_back(std::move(attachments[next_attachment++]));
            } else if (next_leftover < leftovers.size()) {
                out.push_back(std::move(images[leftovers[next_leftover++]]));
            } else {
                return;
            }
            --empty_slots;
        }
    };
    std::uint64_t pos = 1;
    for (const auto& [slot, index] : placed) {
        // The slots between the last placed image and this one are free. Given image X with number
        // 3, image Y without one and attachment A, two slots are filled with A and Y, and X
        // follows.
        fill(slot - pos);
        out.push_back(std::move(images[index]));
        pos = slot + 1;
    }
    if (pos <= slots) fill(slots - pos + 1);
    while (next_attachment < attachments.size()) {
        out.push_back(std::move(attachments[next_attachment++]));
    }
    while (next_leftover < leftovers.size())
        out.push_back(std::move(images[leftovers[next_leftover++]]));
    return out;
}

// Copies the tokens, so they stay valid when the message's blocks change later.
std::vector<std::string> image_tokens_in_message(const types::Msg& message) {
    std::vector<std::string> tokens;
    for (const auto& block : message.blocks) {
        if (block.kind != "text" || !block.text) continue;
        for (std::string_view token : image_tokens(*block.text)) tokens.emplace_back(token);
    }
    return tokens;
}

bool hydrate_codex_image_attachment(std::span<types::Msg> messages, std::string_view path,
                                    std::string source) {
    // Searches from the last message back and changes only the first block that matches.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        std::uint64_t position = 0;
        for (types::Block& block : it->blocks) {
            if (block.kind != "file" && block.kind != "image") continue;
            // Counts file and image blocks from 1 within the message, including those that do not
            // match, because the position is compared with placeholder numbers below.
            ++position;
            if (block.file_path != path && block.image_src != path) continue;
            block.kind = "image";
            block.file_path.reset();
            // Moving the source inside the loop is sound because the function returns before
            // another block could need it.
            block.image_src = std::move(source);
            if (!block.inline_placeholder) {
                // A block without a placeholder takes the token whose number equals its position:
                // the second attachment gets "[Image #2]" if the message's text contains it.
                // Otherwise it stays without one.
                for (const std::string& token : image_tokens_in_message(*it)) {
                    if (image_token_number(token) == position) {
                        block.inline_placeholder = token;
                        break;
                    }
                }
            }
            return true;
        }
    }
    return false;
}

}  // namespace agents::codex
