/*
 * Turns one parsed line of a Codex rollout into the messages, blocks and lookup facts that can be
 * worked out from that line alone, and leaves them in a Prebuilt for the state to take. The entry
 * is prebuild at the end: it fills the line's head, then picks a builder by the record's type and
 * the payload's type. Calls meet in build_model_call, outputs in build_call_output and completed
 * items in prebuild_item. Some results, such as the head's payload and a patch's changes, point
 * into the line's JSON, so that JSON has to stay in place while they are used.
 */
#include "agents/codex/rollout_builders.hpp"

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/codex/app_items.hpp"
#include "agents/codex/apply_patch.hpp"
#include "agents/codex/attachments.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_direct.hpp"
#include "agents/codex/rollout_line.hpp"
#include "agents/codex/rollout_state.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/tool_records.hpp"
#include "agents/json_fields.hpp"
#include "engine/memory.hpp"
#include "engine/ordered_lines.hpp"
#include "history/sandbox.hpp"
#include "transcript/msg_builders.hpp"
#include "util/flat_string_map.hpp"
#include "util/io.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex::rollout {

types::Msg message(std::string_view role, std::vector<types::Block> blocks) {
    types::Msg msg;
    msg.role = std::string(role);
    msg.blocks = std::move(blocks);
    return msg;
}

// Copies the viewed text, so that what is built does not depend on the JSON it was read from; an
// absent text stays absent rather than becoming an empty string.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

types::Msg build_reasoning(const Json* summary, std::optional<std::string_view> id) {
    types::Msg msg = message("assistant", {reader::reasoning_of_summary(summary)});
    msg.uuid = owned(id);
    return msg;
}

// The same from the summary's texts already joined, built in `msg`.
void build_reasoning(std::optional<std::string> summary, std::optional<std::string_view> id,
                     types::Msg& msg) {
    // Appends its block to `msg`, so the caller has to pass a message without blocks. A missing
    // summary is marked as unavailable thinking and gets no text, which keeps it apart from a
    // summary that is there but empty.
    msg.role = "assistant";
    types::Block& block = msg.blocks.emplace_back();
    block.kind = "thinking";
    if (summary) {
        block.text = std::move(summary);
    } else {
        block.thinking_unavailable = true;
    }
    msg.uuid = owned(id);
}

types::Msg build_reasoning(const Json& payload) {
    return build_reasoning(member(payload, "summary"), text_member(payload, "id"));
}

std::optional<types::Msg> build_feedback(const Json& payload) {
    auto block = reader::feedback(payload);
    if (!block) return std::nullopt;
    types::Msg msg = message("assistant", {std::move(*block)});
    msg.uuid = owned(text_member(payload, "id"));
    return msg;
}

types::Block tool_use(std::string name, std::string input, std::optional<std::string> id) {
    types::Block block;
    block.kind = "tool_use";
    block.tool_name = std::move(name);
    block.tool_input = std::move(input);
    block.tool_id = std::move(id);
    return block;
}

namespace {

// A member's text under either of its spellings.
std::optional<std::string_view> text_either(const Json& value, std::string_view snake,
                                            std::string_view camel) {
    if (auto text = text_member(value, snake)) return text;
    return text_member(value, camel);
}

std::optional<std::string_view> non_blank_member(const Json& value, std::string_view key) {
    auto text = text_member(value, key);
    if (!text || !non_blank(*text)) return std::nullopt;
    return text;
}

// The indented JSON of an object's members but its type and those cut away.
std::string members_but_type(const Json& value) {
    // Works on a copy, so the caller's value keeps its type member. An object with nothing else in
    // it gives an empty string, not "{}".
    Json shown = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "type" || it.key() == json::kCutMarker) continue;
        shown[it.key()] = it.value();
    }
    return shown.empty() ? std::string() : pretty_json(shown);
}

}  // namespace

std::string web_search_input(const Json* action) {
    // A "query" wins whatever the action's type is. Without one, a search (or an action with no
    // type) joins its "queries" by line, so ["a", "b"] gives "a\nb"; an opened page gives its URL;
    // anything else is shown as its remaining members.
    if (action == nullptr || !action->is_object()) return {};
    if (auto query = text_member(*action, "query")) return std::string(*query);
    const auto type = text_member(*action, "type");
    if (!type || *type == "search") {
        std::string joined;
        if (const Json* queries = member(*action, "queries"); queries && queries->is_array()) {
            std::size_t taken = 0;
            for (const Json& each : *queries) {
                // Counts each element looked at, strings or not, so the limit bounds the work and
                // not just the lines taken. What lies past it is dropped without a marker.
                if (++taken > json::kMaxParts) break;
                if (!each.is_string()) continue;
                if (!joined.empty()) joined.push_back('\n');
                joined += each.get_ref<const std::string&>();
            }
        }
        return joined;
    }
    // Both spellings of the type occur. A page action without a "url" falls through to the listing
    // of its members, so it still shows something.
    if (*type == "open_page" || *type == "openPage") {
        if (auto url = text_member(*action, "url")) return std::string(*url);
    }
    return members_but_type(*action);
}

types::Msg build_web_search(const Json& payload) {
    types::Msg msg = message("assistant", {});
    msg.blocks.push_back(tool_use("web_search", web_search_input(member(payload, "action")), {}));
    return msg;
}

// Rebuilds the call as JSON arguments of a tool named "shell", with "working_directory" renamed to
// "workdir", and hands it to build_model_call, so that it ends up in the same form as other model
// calls. The payload's "id" stands in when there is no call id.
void build_local_shell_call(const Json& payload, Prebuilt& pre) {
    auto call_id = text_member(payload, keys::call_id);
    if (!call_id) call_id = text_member(payload, "id");
    Json input = Json::object();
    if (const Json* action = member(payload, "action")) {
        if (const Json* command = member(*action, "command")) input["command"] = *command;
        if (const Json* dir = member(*action, "working_directory"); dir && !dir->is_null()) {
            input["workdir"] = *dir;
        }
        if (const Json* timeout = member(*action, "timeout_ms"); timeout && !timeout->is_null()) {
            input["timeout_ms"] = *timeout;
        }
    }
    build_model_call(pretty_json(input), call_id, "shell", std::nullopt, pre);
}

void build_tool_search_call(const Json& payload, Prebuilt& pre) {
    build_model_call(format_args(member(payload, "arguments")), text_member(payload, keys::call_id),
                     "tool_search", std::nullopt, pre);
}

std::string found_tools_text(const Json* tools) {
    // One line for each tool, with the namespace before the name: {"namespace":"a","name":"b"} and
    // {"name":"c"} give "a.b\nc". A tool without a usable name is shown as its compact JSON, and a
    // value that is no list goes through output_text.
    if (tools == nullptr || !tools->is_array()) return output_text(tools);
    std::string text;
    std::size_t taken = 0;
    for (const Json& tool : *tools) {
        if (!text.empty()) text.push_back('\n');
        // The line break is already written here, so the marker gets a line of its own. It stands
        // both for elements past the limit and for a place where the list had already been cut.
        if (++taken > json::kMaxParts || tool == cut_part()) {
            text += json::kCutMarker;
            break;
        }
        const auto name = non_blank_member(tool, "name");
        if (!name) {
            text += compact_json(tool);
            continue;
        }
        if (auto ns = non_blank_member(tool, "namespace")) {
            text += *ns;
            text.push_back('.');
        }
        text += *name;
    }
    return text;
}

void build_tool_search_output(const Json& payload, Prebuilt& pre) {
    // The text is always given, even when empty, so the output pointer is not looked at and
    // nullptr is enough.
    build_call_output(text_member(payload, keys::call_id), nullptr,
                      found_tools_text(member(payload, "tools")), pre);
}

types::Msg local_shell_call_message(const Json& payload) {
    Prebuilt pre;
    build_local_shell_call(payload, pre);
    // build_model_call fills pre.msg on every path, so it can be dereferenced without a test. Keep
    // that in mind when adding an early return there.
    return std::move(*pre.msg);
}

types::Msg tool_search_call_message(const Json& payload) {
    Prebuilt pre;
    build_tool_search_call(payload, pre);
    return std::move(*pre.msg);
}

std::optional<types::Msg> tool_search_output_message(const Json& payload) {
    Prebuilt pre;
    build_tool_search_output(payload, pre);
    // A blank list of tools produces no block, and then there is no message either.
    if (pre.blocks.empty()) return std::nullopt;
    return message("user", std::move(pre.blocks));
}

std::optional<std::string> generated_image_src(std::string_view result) {
    // A result that is already a data URL passes unchanged. Otherwise it is taken as bare base64
    // and its format is told from its start: "R0lGODlh" becomes "data:image/gif;base64,R0lGODlh",
    // and an unknown start is labelled png.
    if (!non_blank(result)) return std::nullopt;
    if (result.starts_with("data:")) return std::string(result);
    // The base64 of each format's first bytes.
    std::string_view type = "png";
    if (result.starts_with("/9j/")) {
        type = "jpeg";
    } else if (result.starts_with("R0lGOD")) {
        type = "gif";
    } else if (result.starts_with("UklGR")) {
        type = "webp";
    }
    std::string src = "data:image/";
    src += type;
    src += ";base64,";
    src += result;
    return src;
}

std::optional<std::string_view> image_generation_id(const Json& payload) {
    if (auto id = text_member(payload, "id")) return id;
    return text_member(payload, keys::call_id);
}

std::vector<types::Msg> build_image_generation(const Json& payload) {
    // Gives one or two messages: the call from the assistant, then a user message with the image
    // or, when there is none, with a status worth showing. Both sides carry the same id, which is
    // what ties the result to its call.
    const auto id = owned(image_generation_id(payload));
    std::vector<types::Msg> out;
    const auto prompt = text_either(payload, "revised_prompt", "revisedPrompt");
    // The reference is good only until the next push_back on `out`, which may move the elements.
    // That is why the call is finished here and the second message is reached through out.back().
    types::Msg& call = out.emplace_back(message("assistant", {}));
    call.blocks.push_back(tool_use("image_generation", std::string(prompt.value_or("")), id));
    std::optional<std::string> src;
    if (auto result = text_member(payload, "result")) src = generated_image_src(*result);
    if (src) {
        types::Block image;
        image.kind = "image";
        image.image_src = std::move(src);
        image.tool_id = id;
        out.push_back(message("user", {}));
        out.back().blocks.push_back(std::move(image));
        return out;
    }
    const auto status = non_blank_member(payload, "status");
    // Without an image, a missing or "completed" status adds nothing to the call. Another status,
    // such as "in_progress", becomes the result's text, and only "failed" marks it as an error.
    if (!status || *status == "completed") return out;
    types::Block result;
    result.kind = "tool_result";
    result.text = std::string(*status);
    result.tool_id = id;
    result.is_error = *status == "failed";
    out.push_back(message("user", {}));
    out.back().blocks.push_back(std::move(result));
    return out;
}

namespace {

// The values of a review request's target: its kind ("uncommitted", "branch", "commit") as
// "target", with the branch, or the commit's "sha" and "title", in the order of their names.
// None for a target that names none of them.
std::optional<std::vector<types::NoteValue>> review_target_values(const Json* target) {
    if (target == nullptr) return std::nullopt;
    const auto type = text_member(*target, "type");
    if (!type) return std::nullopt;
    const auto value = [](std::string_view name, std::string_view text) {
        return types::NoteValue{std::string(name), std::string(text)};
    };
    if (*type == "uncommittedChanges" || *type == "uncommitted_changes") {
        return std::vector{value("target", "uncommitted")};
    }
    if (*type == "baseBranch" || *type == "base_branch") {
        const auto branch = non_blank_member(*target, "branch");
        // A branch target that does not name its branch counts as no target, so the caller goes on
        // to the recorded hint instead of showing a note with a gap. The commit case below treats
        // a missing sha the same way.
        if (!branch) return std::nullopt;
        return std::vector{value("branch", *branch), value("target", "branch")};
    }
    if (*type == "commit") {
        const auto sha = non_blank_member(*target, "sha");
        if (!sha) return std::nullopt;
        // The names have to stay sorted: "sha", "target" and then the optional "title", which is
        // appended last for that reason.
        std::vector values{value("sha", *sha), value("target", "commit")};
        if (auto title = non_blank_member(*target, "title"))
            values.push_back(value("title", *title));
        return values;
    }
    return std::nullopt;
}

// A review's note, with its recorded text (none when blank).
types::Msg review_note(std::string_view kind, std::vector<types::NoteValue> values,
                       std::string_view text) {
    types::Msg msg = message("assistant", {});
    // A note can stand without blocks; blank text adds none.
    if (non_blank(text)) msg.blocks.push_back(transcript::text_block("text", text));
    msg.note = types::Note{std::string(kind), std::move(values)};
    return msg;
}

// A number as the file writes it.
std::string number_text(const Json* value) {
    return value != nullptr && value->is_number() ? compact_json(*value) : std::string();
}

}  // namespace

types::Msg build_review_started(const Json& payload) {
    // The CLI's hint tells a target in its own words: the target is told in the page's.
    const Json* target = member(payload, "target");
    // The first source that says something wins: the target's values, the hint, a custom target's
    // instructions, the prompt, then the review text. If all are blank the result is still a note,
    // just without text.
    if (auto named = review_target_values(target)) {
        return review_note(kReviewStartedNote, std::move(*named), {});
    }
    std::optional<std::string_view> what = non_blank_member(payload, "user_facing_hint");
    // A custom target gets this far because review_target_values does not know its type. Its
    // instructions count only when the hint is missing or blank.
    if (!what && target != nullptr && text_member(*target, "type") == "custom") {
        what = non_blank_member(*target, "instructions");
    }
    if (!what) what = non_blank_member(payload, "prompt");
    if (!what) what = non_blank_member(payload, "review");
    return review_note(kReviewStartedNote, {}, what.value_or(""));
}

std::vector<types::NoteValue> review_verdict(const Json& output) {
    std::vector<types::NoteValue> values;
    // Each value is added only when it was recorded, so the list may be empty. The score keeps its
    // JSON spelling instead of being rounded for display.
    if (const std::string score = number_text(member(output, "overall_confidence_score"));
        !score.empty()) {
        values.push_back(types::NoteValue{"confidence", score});
    }
    if (auto verdict = non_blank_member(output, "overall_correctness")) {
        values.push_back(types::NoteValue{"verdict", std::string(*verdict)});
    }
    return values;
}

std::string review_output_text(const Json& output) {
    std::string text;
    if (auto explanation = non_blank_member(output, "overall_explanation")) text += *explanation;
    const Json* findings = member(output, "findings");
    if (findings == nullptr || !findings->is_array()) return text;
    std::size_t taken = 0;
    for (const Json& finding : *findings) {
        if (!finding.is_object()) continue;
        // `taken` is still 0 at the first finding, which puts a blank line between the explanation
        // and the list; later findings follow on the next line. Elements that are no objects were
        // skipped before this and neither count nor leave a gap.
        if (!text.empty()) text += taken == 0 ? "\n\n" : "\n";
        if (++taken > json::kMaxParts || finding == cut_part()) {
            text += std::string("- ") + std::string(json::kCutMarker);
            break;
        }
        // Remembers where this item starts, so that the body further down can tell whether
        // anything besides the dash was written.
        const std::size_t item = text.size();
        text += "-";
        const std::string priority = number_text(member(finding, "priority"));
        const auto title = non_blank_member(finding, "title");
        // A title that already begins with "[P" carries its own priority, and writing the number
        // as well would show it twice.
        if (!priority.empty() && !(title && title->starts_with("[P"))) {
            text += " [P" + priority + "]";
        }
        // A finding without a title is told by where it is and what it says.
        if (title) {
            text += " **";
            text += *title;
            text += "**";
        }
        if (const Json* where = member(finding, "code_location")) {
            if (auto path = non_blank_member(*where, "absolute_file_path")) {
                text += title ? " — `" : " `";
                text += *path;
                const std::string start = number_text(member_at(*where, {"line_range", "start"}));
                const std::string end = number_text(member_at(*where, {"line_range", "end"}));
                if (!start.empty()) text += ":" + start;
                // The end is shown only after a start and only when it differs: 3 to 5 gives
                // ":3-5", 3 to 3 gives ":3", and an end alone gives nothing.
                if (!start.empty() && !end.empty() && end != start) text += "-" + end;
                text += "`";
            }
        }
        if (auto body = non_blank_member(finding, "body")) {
            // Indented under its item, line by line; on the item's own line when nothing
            // else names it.
            const bool bare = text.size() == item + 1;
            std::string_view rest = *body;
            while (!rest.empty()) {
                const std::size_t cut = rest.find('\n');
                const std::string_view line = rest.substr(0, cut);
                // The size test holds only before the first body line is written. For a bare item
                // the body "x\ny" therefore becomes "- x" with "  y" below it, while an item that
                // has a title or a place starts its body on a new line.
                text += bare && text.size() == item + 1 ? " " : "\n  ";
                text += line;
                if (cut == std::string_view::npos) break;
                // Steps past the line break. A body that ends in one leaves `rest` empty here, so
                // the loop stops without adding an empty indented line.
                rest.remove_prefix(cut + 1);
            }
        }
    }
    return text;
}

std::optional<types::Msg> build_review_finished(const Json& payload) {
    // The structured output is preferred and gives a note even when it holds no findings or
    // explanation. The plain "review" text is used only without such an object, and with neither
    // there is no message.
    if (const Json* output = member(payload, "review_output"); output && output->is_object()) {
        return review_note(kReviewFinishedNote, review_verdict(*output),
                           review_output_text(*output));
    }
    if (auto review = non_blank_member(payload, "review")) {
        return review_note(kReviewFinishedNote, {}, *review);
    }
    return std::nullopt;
}

std::optional<types::Msg> build_hook_prompt(const Json& item) {
    // Joins the fragments that say something with a blank line between them, into one user message
    // marked "meta". Missing and blank texts are passed over, and if nothing remains there is no
    // message.
    const Json* fragments = member(item, "fragments");
    if (fragments == nullptr || !fragments->is_array()) return std::nullopt;
    std::string text;
    for (const Json& fragment : *fragments) {
        const auto said = text_member(fragment, "text");
        if (!said || !non_blank(*said)) continue;
        if (!text.empty()) text += "\n\n";
        text.append(*said);
    }
    if (text.empty()) return std::nullopt;
    types::Msg msg = message("user", {transcript::text_block("text", text)});
    msg.meta_kind = "meta";
    return msg;
}

namespace {

// `text` with the XML entities a serializer writes (the five named ones and character
// references) decoded; none when it holds markup or an entity it does not know.
std::optional<std::string> xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') return std::nullopt;
        if (c != '&') {
            out += c;
            continue;
        }
        const std::size_t end = text.find(';', i);
        // The longest references needed, "&#x10FFFF;" and "&#1114111;", have their semicolon 9
        // characters after the ampersand, so a limit of 10 takes them with one leading zero to
        // spare. A stray ampersand with no semicolon near it makes the whole text fail.
        if (end == std::string_view::npos || end - i > 10) return std::nullopt;
        const std::string_view name = text.substr(i + 1, end - i - 1);
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        bool known = false;
        for (const auto& [entity, ch] : kNamed) {
            if (name == entity) {
                out += ch;
                known = true;
            }
        }
        if (!known) {
            if (name.size() < 2 || name[0] != '#') return std::nullopt;
            const bool hex = name[1] == 'x' || name[1] == 'X';
            // For "&#x41;" the name is "#x41", the digits are "41" and the result is "A"; "&#65;"
            // gives the same through base 10.
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            const auto [ptr, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // The digits must be used up to the last one, which refuses trailing characters as
            // well as empty and overflowing numbers. Zero, values above 0x10FFFF and the
            // surrogates 0xD800 to 0xDFFF are refused too, since the last two have no valid UTF-8
            // form.
            if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
                cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return std::nullopt;
            }
            util::append_utf8(out, cp);
        }
        // Moves to the semicolon; the loop's own increment then steps over it.
        i = end;
    }
    return out;
}

// The text of one hook prompt fragment, none when `part` is not one: the run id must be
// named and not blank, as the CLI's own reading requires.
std::optional<std::string> hook_prompt_fragment(std::string_view part) {
    // Takes apart one element by hand: <hook_prompt hook_run_id="r1">Stop</hook_prompt> gives
    // "Stop". The head ends at the first '>', even one inside an attribute's value.
    part = util::trim(part);
    constexpr std::string_view kOpen = "<hook_prompt";
    constexpr std::string_view kClose = "</hook_prompt>";
    if (!part.starts_with(kOpen) || !part.ends_with(kClose)) return std::nullopt;
    const std::size_t head_end = part.find('>');
    // Makes sure the '>' found belongs to the opening tag and not to the closing one, as it would
    // in "<hook_prompt</hook_prompt>". The length computed in the last line relies on this and
    // would wrap around otherwise.
    if (head_end == std::string_view::npos || head_end + kClose.size() > part.size()) {
        return std::nullopt;
    }
    const std::string_view attributes = part.substr(kOpen.size(), head_end - kOpen.size());
    // The tag name has to end here, so that a longer name such as "<hook_prompts" is not taken for
    // this element.
    if (!attributes.empty() && attributes[0] != ' ' && attributes[0] != '\t' &&
        attributes[0] != '\n') {
        return std::nullopt;
    }
    const std::size_t name = attributes.find("hook_run_id=");
    // "hook_run_id=" is 12 characters long, so the quote is at name + 12 and the value begins at
    // name + 13. The size check guarantees that the quote can be read.
    if (name == std::string_view::npos || name + 13 > attributes.size()) return std::nullopt;
    const char quote = attributes[name + 12];
    if (quote != '"' && quote != '\'') return std::nullopt;
    // The value ends at the same kind of quote that opened it, so the other kind may occur inside.
    const std::size_t value_end = attributes.find(quote, name + 13);
    if (value_end == std::string_view::npos ||
        util::trim(attributes.substr(name + 13, value_end - name - 13)).empty()) {
        return std::nullopt;
    }
    return xml_text(part.substr(head_end + 1, part.size() - kClose.size() - head_end - 1));
}

}  // namespace

std::optional<types::Msg> build_hook_prompt_message(const Json* content) {
    // Every part has to be a hook prompt fragment. A single part that is not one gives up the
    // whole message, and prebuild then handles it as an ordinary user message.
    if (content == nullptr || !content->is_array() || content->empty()) return std::nullopt;
    Json fragments = Json::array();
    for (const Json& part : *content) {
        if (text_member(part, "type") != kInputText) return std::nullopt;
        auto text = hook_prompt_fragment(text_member(part, "text").value_or(""));
        if (!text) return std::nullopt;
        fragments.push_back(Json{{"text", std::move(*text)}});
    }
    // Wraps the decoded texts in the shape of a recorded item, so both forms are joined by the
    // same code. That code may still return nothing, when all fragments are blank.
    return build_hook_prompt(Json{{"fragments", std::move(fragments)}});
}

std::optional<types::Msg> build_spoken(const Json& payload) {
    if (text_member(payload, "type") != kTranscriptSegment) return std::nullopt;
    const auto role = text_member(payload, "role");
    // A missing role compares unequal to both names and is turned away here as well, which is why
    // `role` can be dereferenced below.
    if (role != std::string_view("user") && role != std::string_view("assistant")) {
        return std::nullopt;
    }
    const auto text = text_member(payload, "text");
    if (!text || !non_blank(*text)) return std::nullopt;
    types::Msg msg = message(*role, {transcript::text_block("text", *text)});
    msg.uuid = owned(text_member(payload, "id"));
    return msg;
}

std::optional<types::Msg> build_extension(const Json& item) {
    if (text_member(item, "kind") != kExtensionWebSearch) return std::nullopt;
    return build_web_search(app_items::web_search_payload(item));
}

std::optional<std::string> spawned_agent_id(std::string_view output) {
    // Looks for a JSON object with a valid "agent_id". The test for the opening brace spares
    // ordinary text outputs the parse, and an id that is no valid thread id is not passed on.
    const std::string_view trimmed = util::trim(output);
    if (!trimmed.starts_with('{')) return std::nullopt;
    const auto json = parse_json_lossy(trimmed);
    if (!json) return std::nullopt;
    const auto id = text_member(*json, "agent_id");
    if (!id || !reader::valid_thread_id(*id)) return std::nullopt;
    return std::string(*id);
}

// Into `out`, left empty when the reply shows nothing.
void build_reply(std::optional<std::string_view> text, std::optional<std::string_view> phase,
                 std::optional<types::Msg>& out) {
    if (!text || !non_blank(*text)) return;
    std::vector<types::Block> blocks = split_thinking_blocks(*text);
    if (blocks.empty()) return;
    // `out` is filled only after the blocks are known to exist. Callers read an empty `out` as a
    // reply with nothing to show.
    types::Msg& msg = out.emplace();
    msg.role = "assistant";
    msg.blocks = std::move(blocks);
    msg.phase = reader::normalized_phase(phase);
}

std::optional<types::Msg> build_reply(std::optional<std::string_view> text,
                                      std::optional<std::string_view> phase) {
    std::optional<types::Msg> msg;
    build_reply(text, phase, msg);
    return msg;
}

std::optional<types::Msg> build_reply(const Json& payload) {
    return build_reply(text_member(payload, "message"), text_member(payload, "phase"));
}

namespace {

void hash_said(std::string_view text, Prebuilt& pre) {
    // The hash and the size are taken from the recorded text, before thinking is split off. A
    // reply event and an answer with the same text thus get the same pair and can be matched.
    pre.said_hash = util::string_hash(text);
    pre.said_size = text.size();
}

}  // namespace

// A reply event's message, with the hash of its text.
void prebuild_reply(std::optional<std::string_view> text, std::optional<std::string_view> phase,
                    Prebuilt& pre) {
    pre.kind = Prebuilt::Kind::message;
    build_reply(text, phase, pre.msg);
    // build_reply makes a message only from a text that is there, so `text` can be dereferenced
    // once pre.msg is set.
    if (pre.msg) hash_said(*text, pre);
}

// An assistant's message in the response items: its phase, which the reply event that
// repeats its text may lack. Nothing when it has no phase or no text.
void prebuild_answer(std::optional<std::string> text, std::optional<std::string_view> phase,
                     Prebuilt& pre) {
    pre.kind = Prebuilt::Kind::answer;
    if (!text) return;
    // For this kind `id` holds the normalized phase, not an identifier. The hash is stored only
    // along with a phase, because an answer without one has nothing to lend to its reply.
    pre.id = reader::normalized_phase(phase);
    if (pre.id) hash_said(*text, pre);
}

namespace {

// A completed item of these types is a message of its own, built from the item alone.
bool is_item_message(std::string_view type) {
    // Shared by item_kind and prebuild_item, which have to agree on these types. A type added here
    // also needs its branch in build_item, or it will be treated as a plan.
    return type == kItemSubAgentActivity || type == kItemReasoning || type == kItemAgentMessage ||
           type == "Plan" || type == "plan" || type == kItemEnteredReviewMode ||
           type == kItemExitedReviewMode || type == kItemHookPrompt || type == kItemExtension;
}

}  // namespace

// The message of such an item, without timestamp, model, turn and locator.
std::optional<types::Msg> build_item(const Json& item, std::string_view type) {
    const auto single = [&](types::Block block) {
        types::Msg msg = message("assistant", {});
        msg.blocks.push_back(std::move(block));
        msg.uuid = owned(text_member(item, "id"));
        return msg;
    };
    if (type == kItemSubAgentActivity) {
        if (auto block = reader::activity(item)) return single(std::move(*block));
        return std::nullopt;
    }
    if (type == kItemReasoning) return single(reader::reasoning(item));
    if (type == kItemEnteredReviewMode || type == kItemExitedReviewMode ||
        type == kItemHookPrompt || type == kItemExtension) {
        std::optional<types::Msg> built;
        if (type == kItemEnteredReviewMode) {
            built = build_review_started(item);
        } else if (type == kItemExitedReviewMode) {
            built = build_review_finished(item);
        } else if (type == kItemHookPrompt) {
            built = build_hook_prompt(item);
        } else {
            built = build_extension(item);
        }
        // The builders above serve event payloads too and do not know about items, so the item's
        // id is set here for all four.
        if (built) built->uuid = owned(text_member(item, "id"));
        return built;
    }
    if (type == kItemAgentMessage) {
        const auto text = content_text(member(item, "content"));
        if (!text) return std::nullopt;
        std::vector<types::Block> blocks = split_thinking_blocks(*text);
        if (blocks.empty()) return std::nullopt;
        types::Msg msg = message("assistant", std::move(blocks));
        msg.uuid = owned(text_member(item, "id"));
        msg.phase = reader::normalized_phase(text_member(item, "phase"));
        return msg;
    }
    // What is left are the plans in both spellings, told by their "text". Unlike the other
    // messages here, a plan's message gets no uuid.
    const auto text = text_member(item, "text");
    if (!text || !non_blank(*text)) return std::nullopt;
    return message("assistant", {transcript::text_block("text", *text)});
}

// `input` is the call's formatted "arguments" (else "input").
void build_model_call(std::string input, std::optional<std::string_view> call_id,
                      std::optional<std::string_view> name_text, std::optional<std::string_view> ns,
                      Prebuilt& pre) {
    // Fills both the message and the facts under which the state can find the call again. The path
    // is taken from the input as it was recorded, before an "exec" call may have its input
    // replaced by the patch, and only when there is a call id.
    pre.kind = Prebuilt::Kind::model_call;
    pre.call_id = owned(call_id);
    if (pre.call_id) pre.input_path = tool_input_path(input);
    std::string name(name_text.value_or("tool"));
    std::optional<std::string> service;
    if (auto identity = tool_records::mcp_identity(name, ns)) {
        // An MCP call shows the name made from its service and tool, and the service is kept for
        // the block. The tool name has to be built first, because the next line moves the service
        // out of the pair.
        name = tool_records::mcp_tool_name(identity->first, identity->second);
        service = std::move(identity->first);
    }
    // Keeps the name as it was before the step below may turn "exec" into "apply_patch";
    // `converted` records that this happened.
    pre.open_name = name;
    if (name == "exec") {
        if (auto patch = extract_exec_apply_patch(input)) {
            name = "apply_patch";
            input = std::move(*patch);
            pre.converted = true;
        }
    }
    // Built where it stays until the state takes it: a message is a large value.
    types::Msg& msg = pre.msg.emplace();
    msg.role = "assistant";
    types::Block& block = msg.blocks.emplace_back();
    block.kind = "tool_use";
    block.tool_name = std::move(name);
    block.tool_input = std::move(input);
    block.tool_id = pre.call_id;
    block.mcp_service = std::move(service);
}

void build_model_call(const Json& payload, Prebuilt& pre) {
    const Json* args = member(payload, "arguments");
    // An "arguments" member that is null counts as missing, so the "input" of the other kind of
    // call is still found.
    if (args == nullptr || args->is_null()) args = member(payload, "input");
    build_model_call(format_args(args), text_member(payload, "call_id"),
                     text_member(payload, "name"), text_member(payload, "namespace"), pre);
}

namespace {

// An integer that fills `text` (a sign allowed).
std::optional<std::int64_t> integer_text(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // Only a minus sign is accepted by from_chars, not a plus. Trailing characters, an empty text
    // and a number that overflows all give nothing.
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
}

// The exit code the head of a command's output text names: its first line "Exit code: N",
// or, in the head of a command run through a terminal session (the lines before "Output:"),
// a line "Process exited with code N".
std::optional<std::int64_t> head_exit_code(std::string_view text) {
    constexpr std::string_view kExitCode = "Exit code: ";
    constexpr std::string_view kExited = "Process exited with code ";
    if (text.starts_with(kExitCode)) {
        // "Exit code: 2" followed by more lines gives 2. Without a line break find returns npos
        // and the whole text is the line.
        const std::string_view line = text.substr(0, text.find('\n'));
        return integer_text(line.substr(kExitCode.size()));
    }
    if (!text.starts_with("Chunk ID: ")) return std::nullopt;
    // The head is a few short lines.
    for (int lines = 0; lines < 8 && !text.empty(); ++lines) {
        const std::size_t cut = text.find('\n');
        const std::string_view line = text.substr(0, cut);
        // Everything after this line was printed by the command itself. Reading on could take an
        // exit message in that output for the command's own.
        if (line == "Output:") break;
        if (line.starts_with(kExited)) return integer_text(line.substr(kExited.size()));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return std::nullopt;
}

// The CLI's record of a command's output: `{"output": text, "metadata": {"exit_code": N,
// ...}}`, which a shell call, a local shell call and an applied patch answer with. Its
// output and exit code (one as tool_records::exit_code reads it); nothing for any other text.
// Read on demand: older rollouts answer most calls so.
std::optional<std::pair<std::string, std::optional<std::int64_t>>> command_output(
    std::string_view text) {
    // A cheap test that spares most other texts the parse. It accepts only the compact spelling
    // with "output" as the first member; a record written otherwise is treated as plain text.
    if (!text.starts_with(R"({"output":)") || !text.ends_with('}')) return std::nullopt;
    thread_local od::parser parser;
    thread_local std::string padded;
    // simdjson may read past the end of the JSON, so the text is copied into a buffer with the
    // padding it requires. The parser and the buffer are kept per thread, so that repeated calls
    // can reuse their memory.
    padded.assign(text);
    padded.append(simdjson::SIMDJSON_PADDING, ' ');
    std::optional<std::string> output;
    std::optional<std::int64_t> code;
    bool metadata = false;
    bool read = false;
    od::document doc;
    od::value top;
    od::object object;
    // A get that succeeds returns an error code of zero, so each "!" here means success. The steps
    // depend on each other and run in this order.
    if (!parser.iterate(padded.data(), text.size(), padded.size()).get(doc) &&
        !whole_line_value(doc, std::string_view(padded.data(), text.size()), top) &&
        !top.get_object().get(object)) {
        read = true;
        int members = 0;
        for (auto field : object) {
            std::string_view key;
            od::value value;
            // More than two members means some other object, and its text must then be shown
            // whole. The count also catches repeats: two "output" members use it up and leave no
            // room for "metadata".
            if (field.unescaped_key().get(key) || field.value().get(value) || ++members > 2) {
                read = false;
                break;
            }
            if (key == "output") {
                std::string_view said;
                read = !value.get_string().get(said);
                // Copied at once, because the view lies in memory of the parser, which is used
                // again by the next call and may be replaced below.
                if (read) output.emplace(said);
            } else if (key == "metadata") {
                od::object facts;
                read = !value.get_object().get(facts);
                metadata = read;
                for (auto fact : facts) {
                    if (!read) break;
                    od::value number;
                    od::json_type type;
                    od::number_type kind;
                    read = !fact.unescaped_key().get(key) && !fact.value().get(number) &&
                           !number.type().get(type);
                    if (!read || key != "exit_code") continue;
                    // When "exit_code" is repeated the last one counts, even if it is no integer.
                    // A value such as null or 1.5 leaves the code empty but does not make the
                    // record invalid.
                    code.reset();
                    std::int64_t n = 0;
                    if (type == od::json_type::number && !number.get_number_type().get(kind) &&
                        kind == od::number_type::signed_integer && !number.get_int64().get(n)) {
                        code = n;
                    }
                }
            } else {
                read = false;
            }
            if (!read) break;
        }
    }
    // One very large output would otherwise keep its memory for as long as the thread lives. The
    // document and its values refer to this parser and buffer, so they must not be read after this
    // point. Swapping with an empty string gives the buffer's memory back, which clear would not.
    if (parser.capacity() > kKeptParserCapacity) parser = od::parser();
    if (padded.capacity() > kKeptParserCapacity) std::string().swap(padded);
    // Both members are required: {"output":"hi","metadata":{"exit_code":1}} gives "hi" and 1,
    // while an object with only an "output" is left to the caller as it is.
    if (!read || !output || !metadata) return std::nullopt;
    return std::pair(std::move(*output), code);
}

}  // namespace

// A call output's blocks as if its result had not been given yet. `text` is the output when
// it is a text (then `output` is unused), else `output` is the member (nullptr: missing).
void build_call_output(std::optional<std::string_view> call_id, const Json* output,
                       std::optional<std::string> text, Prebuilt& pre, bool cut) {
    pre.kind = Prebuilt::Kind::call_output;
    pre.call_id = owned(call_id);
    // From here on exactly one source is in play: the text, a list of parts, or another value. The
    // branches below rely on it.
    if (text) output = nullptr;
    const bool parts = output != nullptr && output->is_array();
    const std::size_t kept = parts ? std::min(output->size(), json::kMaxParts) : 0;
    // The caller's `cut` says that a list was shortened earlier, so it counts only for lists. A
    // list longer than the limit sets it as well.
    cut = parts && (cut || output->size() > kept);
    bool flag = false;
    // A command's exit code, which says whether it failed.
    std::optional<std::int64_t> code;
    if (text) {
        if (auto command = command_output(*text)) {
            text = std::move(command->first);
            code = command->second;
        } else {
            code = head_exit_code(*text);
        }
        // A nonzero exit code means failure whatever the text says, but a zero code does not rule
        // out a text that reads as an error. For an unwrapped record the test sees the inner text.
        flag = (code && *code != 0) || text_indicates_tool_error(*text);
    } else if (parts) {
        // The call counts as failed as soon as one of its parts reads as an error; each part's
        // block gets its own mark further down.
        for (std::size_t i = 0; i < kept; ++i) {
            const Json& element = (*output)[i];
            std::optional<std::string_view> text =
                element.is_string() ? as_text(&element) : text_member(element, "text");
            if (text && text_indicates_tool_error(*text)) {
                flag = true;
                break;
            }
        }
    }
    pre.flag = flag;
    const auto result = [&](std::string text, bool error) {
        types::Block& block = pre.blocks.emplace_back();
        block.kind = "tool_result";
        block.text = std::move(text);
        block.tool_id = pre.call_id;
        block.is_error = error;
        // text_result runs parallel to pre.blocks, one entry for each block: true for text, false
        // for an image. Add to both together, or the positions no longer match.
        pre.text_result.push_back(true);
    };
    if (parts) {
        for (std::size_t i = 0; i < kept; ++i) {
            const Json& element = (*output)[i];
            if (auto src = image_src(element)) {
                types::Block& image = pre.blocks.emplace_back();
                image.kind = "image";
                image.image_src = std::move(src);
                image.tool_id = pre.call_id;
                pre.text_result.push_back(false);
                continue;
            }
            std::string text;
            if (element.is_string()) {
                text = element.get<std::string>();
            } else if (auto inner = text_member(element, "text")) {
                text = std::string(*inner);
            } else {
                text = compact_json(element);
            }
            if (!non_blank(text)) continue;
            // Worked out before the call on purpose: the order in which arguments are evaluated is
            // not fixed, so testing the text next to the move could look at an emptied string.
            const bool error = text_indicates_tool_error(text);
            result(std::move(text), error);
        }
        // The marker comes after the kept parts and is never an error, even when one of them is.
        if (cut) result(std::string(json::kCutMarker), false);
    } else {
        // An output that is one text part shows its text, as a list of them would.
        std::optional<std::string_view> part;
        if (!text && output != nullptr && output->is_object()) {
            const auto type = text_member(*output, "type");
            if (type == kInputText || type == kOutputText) part = text_member(*output, "text");
        }
        std::string shown = text   ? std::move(*text)
                            : part ? std::string(*part)
                                   : output_text(output);
        // Neither of the earlier checks looked at a single text part, so its error state is found
        // here and stored for the call as well as for the block.
        if (part) pre.flag = flag = text_indicates_tool_error(shown);
        // A command that printed nothing still gets a block when its exit code is known, since the
        // code would have no place otherwise. Blank output without a code adds none.
        if (non_blank(shown) || code) {
            result(std::move(shown), flag);
            pre.blocks.back().exit_code = code;
        }
    }
}

// The large output text is moved out of the payload, not copied.
void build_call_output(Json& payload, Prebuilt& pre) {
    // Only the "output" string is moved, so the call id read before it stays good. Afterwards the
    // payload's output no longer holds the text, and later code must not read it there.
    const auto call_id = text_member(payload, "call_id");
    Json* output = nullptr;
    if (payload.is_object()) {
        if (auto it = payload.find("output"); it != payload.end()) output = &*it;
    }
    std::optional<std::string> text;
    if (output != nullptr && output->is_string()) {
        text = std::move(output->get_ref<std::string&>());
    }
    build_call_output(call_id, output, std::move(text), pre);
}

void build_completed_tool(const Json& payload, Prebuilt& pre) {
    pre.kind = Prebuilt::Kind::completed_tool;
    const Json* found = member(payload, "item");
    // Stands in for a missing item. It is a named object because `item` refers to it until the end
    // of the function.
    const Json null;
    const Json& item = found != nullptr ? *found : null;
    pre.tool = tool_records::CompletedTool::read(item);
    // The kind is set even when the item cannot be read; an empty `tool` is how that shows.
    if (pre.tool) {
        pre.msg = pre.tool->message(item, std::nullopt);
        pre.wrapper_ids = tool_records::wrapper_candidates(item);
    }
}

bool is_completed_tool(std::string_view type) {
    return tool_records::is_mcp_type(type) || tool_records::is_command_type(type);
}

ItemKind item_kind(const Json& payload) {
    // Has to sort items the way prebuild_item builds them. A collab call gets its own kind here
    // although prebuild_item builds nothing for it.
    const Json* item = member(payload, "item");
    const auto type = text_at(payload, {"item", "type"});
    if (item == nullptr || !type) return ItemKind::ignored;
    if (is_completed_tool(*type)) return ItemKind::tool;
    if (*type == kItemCollabAgentToolCall) return ItemKind::collab;
    if (*type == kItemFileChange) return ItemKind::patch;
    if (is_item_message(*type)) {
        return *type == "Plan" || *type == "plan" ? ItemKind::plan : ItemKind::message;
    }
    if (*type == kItemUserMessage) return ItemKind::user;
    return ItemKind::ignored;
}

// The files a prompt lists, and its request without them.
std::pair<std::vector<types::Block>, std::string> prompt_files(std::string_view source) {
    // The first of the pair holds the files as blocks, the second the remaining request.
    return extract_codex_files(util::visible_deferred_follow_up(source));
}

// A prompt's blocks: the pending images, its attachments (pasted-file placeholders bound
// when no images are pending), then its text unless blank.
std::vector<types::Block> prompt_blocks(std::vector<types::Block> images,
                                        std::vector<types::Block> attachments,
                                        std::string request) {
    // Has to run before the request and the attachments are moved from, since it works on both.
    if (images.empty()) bind_codex_pasted_file_placeholders(request, attachments);
    std::vector<types::Block> blocks =
        order_codex_attachments(std::move(images), std::move(attachments));
    if (non_blank(request)) {
        types::Block text;
        text.kind = "text";
        text.text = std::move(request);
        blocks.push_back(std::move(text));
    }
    return blocks;
}

// The message of a prompt when no images are pending, the common case. The files are kept
// as they were for the state, which builds the message itself when images are pending.
void prebuild_prompt(Prebuilt& pre) {
    // Needs pre.files and pre.id to be set already. The files are copied into the call, which
    // leaves the originals for the state.
    std::vector<types::Block> blocks = prompt_blocks({}, pre.files.first, pre.files.second);
    if (blocks.empty()) return;
    pre.msg = message("user", std::move(blocks));
    pre.msg->uuid = pre.id;
}

namespace {

// The line's head from its JSON.
void json_head(ParsedLine& line) {
    Json& record = line.json;
    const auto found = record.find("payload");
    // A record without a payload gets no head at all, so a reader of `head` has to test for it.
    if (found == record.end()) return;
    Json& payload = *found;
    Head& head = line.head.emplace();
    head.type = text_member(record, "type");
    head.ptype = text_member(payload, "type");
    head.route = route_of(head.type, head.ptype);
    // Sorted only on this route, because other payloads have no "item" to look at.
    if (head.route == Route::item_completed) head.item = item_kind(payload);
    // Points into line.json. Moving or replacing that JSON while the head is in use would leave
    // the pointer dangling.
    head.payload = &payload;
    head.timestamp = owned(text_member(record, "timestamp"));
    head.explicit_turn = reader::explicit_turn_id(record, payload);
    const Json* id = member_at(payload, {"item", "id"});
    // The item's id goes first; the payload's own is used only when the item has no such member.
    if (id == nullptr) id = member(payload, "id");
    head.uuid = owned(as_text(id));
}

}  // namespace

// An applied patch: the call id and the payload's changes.
void prebuild_patch(std::optional<std::string_view> call_id, const Json& payload, Prebuilt& pre) {
    pre.kind = Prebuilt::Kind::patch;
    pre.call_id = owned(call_id);
    // This too points into the line's JSON. The sections are built only when there is both a call
    // id and a set of changes.
    pre.changes = member(payload, "changes");
    if (pre.call_id && pre.changes != nullptr) {
        pre.patch_sections = PatchSections::build(*pre.changes);
    }
}

// A completed item, from the payload's "item".
void prebuild_item(const Json& payload, Prebuilt& pre) {
    const Json* item = member(payload, "item");
    const auto item_type = text_at(payload, {"item", "type"});
    // An item without a type leaves `pre` as it was, and so does a type that none of the branches
    // below knows.
    if (item == nullptr || !item_type) return;
    if (is_completed_tool(*item_type)) {
        build_completed_tool(payload, pre);
    } else if (*item_type == kItemFileChange) {
        // Its id is the patch call's.
        prebuild_patch(text_member(*item, "id"), *item, pre);
    } else if (is_item_message(*item_type)) {
        pre.kind = Prebuilt::Kind::message;
        pre.msg = build_item(*item, *item_type);
    } else if (*item_type == kItemUserMessage) {
        pre.kind = Prebuilt::Kind::prompt;
        const auto text = content_text(member(*item, "content"));
        pre.files = prompt_files(text ? std::string_view(*text) : std::string_view());
        pre.id = owned(text_member(*item, "id"));
        prebuild_prompt(pre);
    }
}

// Builds what the line's handler would build from the line alone; the dispatch below takes
// the same branches.
void prebuild(ParsedLine& line) {
    // The head comes first because building a call output moves text out of the payload; here the
    // head still sees it whole.
    json_head(line);
    Json& record = line.json;
    const auto found = record.find("payload");
    if (found == record.end()) return;
    Json& payload = *found;
    const auto type = text_member(record, "type");
    const auto ptype = text_member(payload, "type");
    Prebuilt& pre = line.pre;
    // This record and the next are told by the record's type alone. They have to stay before the
    // test for both types, which would drop a payload that has no type of its own.
    if (type == kTurnContext) {
        pre.kind = Prebuilt::Kind::model;
        // An empty model name is treated like a missing one, so pre.id stays unset.
        if (auto model = text_member(payload, "model"); model && !model->empty()) {
            pre.id = std::string(*model);
        }
        return;
    }
    if (type == kInterAgentCommunication) {
        pre.kind = Prebuilt::Kind::message;
        pre.msg = build_feedback(payload);
        return;
    }
    if (!type || !ptype) return;
    if (*type == kRealtimeItem) {
        pre.kind = Prebuilt::Kind::message;
        pre.msg = build_spoken(payload);
        return;
    }
    if (*type == kResponseItem) {
        if (*ptype == kMessage) {
            const auto role = text_member(payload, "role");
            if (role == std::string_view("assistant")) {
                // An answer without a phase is left unbuilt, as it has nothing to add to the reply
                // event with the same text.
                if (const auto phase = text_member(payload, "phase")) {
                    prebuild_answer(content_text(member(payload, "content")), phase, pre);
                }
                return;
            }
            if (role != std::string_view("user")) return;
            const Json* content = member(payload, "content");
            // Tried before the images, because a hook prompt also arrives as a user message and
            // would otherwise be taken for one.
            if (auto note = build_hook_prompt_message(content)) {
                pre.kind = Prebuilt::Kind::message;
                pre.msg = std::move(note);
                return;
            }
            const Json null;
            pre.kind = Prebuilt::Kind::images;
            // Only the images and the id of a user message are kept here; its text is not stored.
            // Missing content is passed as a JSON null.
            pre.blocks = codex_input_images(content != nullptr ? content : &null);
            pre.id = owned(text_member(payload, "id"));
        } else if (*ptype == kReasoning) {
            pre.kind = Prebuilt::Kind::message;
            pre.msg = build_reasoning(payload);
        } else if (*ptype == kAgentMessage) {
            pre.kind = Prebuilt::Kind::message;
            pre.msg = build_feedback(payload);
        } else if (*ptype == kFunctionCall || *ptype == kCustomToolCall) {
            build_model_call(payload, pre);
        } else if (*ptype == kWebSearchCall) {
            pre.kind = Prebuilt::Kind::message;
            pre.msg = build_web_search(payload);
        } else if (*ptype == kFunctionCallOutput || *ptype == kCustomToolCallOutput) {
            build_call_output(payload, pre);
        } else if (*ptype == kLocalShellCall) {
            build_local_shell_call(payload, pre);
        } else if (*ptype == kToolSearchCall) {
            build_tool_search_call(payload, pre);
        } else if (*ptype == kToolSearchOutput) {
            build_tool_search_output(payload, pre);
        }
    } else if (*type == kEventMsg) {
        if (*ptype == kAgentMessage) {
            prebuild_reply(text_member(payload, "message"), text_member(payload, "phase"), pre);
        } else if (*ptype == kUserMessage) {
            pre.kind = Prebuilt::Kind::prompt;
            pre.files = prompt_files(text_member(payload, "message").value_or(std::string_view()));
            pre.id = owned(text_member(payload, "id"));
            prebuild_prompt(pre);
        } else if (*ptype == kPatchApplyEnd) {
            // In this event the payload itself holds the changes and the call id; a completed file
            // change passes its item to the same function instead.
            prebuild_patch(text_member(payload, "call_id"), payload, pre);
        } else if (*ptype == kItemCompleted) {
            prebuild_item(payload, pre);
        } else if (*ptype == kEnteredReviewMode) {
            pre.kind = Prebuilt::Kind::message;
            pre.msg = build_review_started(payload);
        } else if (*ptype == kExitedReviewMode) {
            pre.kind = Prebuilt::Kind::message;
            pre.msg = build_review_finished(payload);
        } else if (*ptype == kSubAgentActivity) {
            pre.kind = Prebuilt::Kind::message;
            // Here the payload takes the place of the item, so it is passed directly with the type
            // it would have as one.
            pre.msg = build_item(payload, kItemSubAgentActivity);
        }
    }
}

}  // namespace agents::codex::rollout
