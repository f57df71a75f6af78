/*
 * Turns one item of the app server's thread history into at most one assistant message made of
 * call, result, text and image blocks. The item's "type" picks a builder, and a type that no
 * builder claims is still shown as shortened JSON rather than dropped. Tool calls go through two
 * steps, first a set of plain facts read from the JSON, then a message built from those facts.
 * File changes are gathered from several possible places in the item into entries, and each entry
 * becomes a call with its own result. Member names are tried in lists because the same fact
 * arrives under different spellings. Nothing is kept between calls, so the functions may be called
 * in any order.
 */
#include "agents/codex/agent_chat.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "agents/codex/app_items.hpp"
#include "agents/codex/tool_records.hpp"
#include "agents/json_fields.hpp"
#include "transcript/msg_builders.hpp"
#include "util/diff.hpp"
#include "util/text.hpp"

namespace agents::codex::agent_chat {

namespace {

using Names = std::span<const std::string_view>;

// In this and the following name lists the order is a priority, since the lookups stop at the
// first match. A value with both "path" and "name" therefore takes its path from "path".
constexpr std::string_view kPathNames[] = {"filePath", "path",         "filename",
                                           "name",     "absolutePath", "relativePath"};
constexpr std::string_view kChangeTypeNames[] = {"type", "operation", "changeType", "kind"};
constexpr std::string_view kDiffNames[] = {"unified_diff", "unifiedDiff", "diff", "patch"};
constexpr std::string_view kAddedContentNames[] = {"content", "newContent",   "new_content",
                                                   "after",   "afterContent", "after_content"};
constexpr std::string_view kDeletedContentNames[] = {"content", "oldContent",    "old_content",
                                                     "before",  "beforeContent", "before_content"};
constexpr std::string_view kSummaryNames[] = {"text", "summary", "message", "stdout"};
constexpr std::string_view kIdNames[] = {"id", "itemId", "callId", "call_id"};
constexpr std::string_view kInputNames[] = {"arguments", "input", "params"};
constexpr std::string_view kToolNameNames[] = {"name", "toolName", "tool"};

// The words in these three lists must stay lower case and must not overlap: they are compared with
// an already lowered word, and the first list that has it decides the change type.
constexpr std::array<std::string_view, 5> kAddWords = {"add", "new", "added", "create", "created"};
constexpr std::array<std::string_view, 5> kDeleteWords = {"del", "delete", "remove", "deleted",
                                                          "removed"};
constexpr std::array<std::string_view, 6> kUpdateWords = {"update",  "modify",  "change",
                                                          "updated", "changed", "modified"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The first of the members that is a JSON string.
std::optional<std::string_view> first_text(const Json& value, Names names) {
    for (std::string_view name : names) {
        if (auto text = text_member(value, name)) return text;
    }
    return std::nullopt;
}

// The first of the members that is present at all (null included).
const Json* first_present(const Json& value, Names names) {
    for (std::string_view name : names) {
        if (const Json* found = member(value, name)) return found;
    }
    return nullptr;
}

bool present_not_null(const Json* value) {
    return value != nullptr && !value->is_null();
}

types::Block block_of(std::string_view kind) {
    types::Block block;
    block.kind = std::string(kind);
    return block;
}

types::Msg assistant(std::vector<types::Block> blocks) {
    types::Msg msg;
    msg.role = "assistant";
    msg.blocks = std::move(blocks);
    return msg;
}

std::optional<std::string> optional_text(const Json& item, std::string_view key) {
    auto text = text_member(item, key);
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<std::int64_t> exit_code_of(const Json& item) {
    return tool_records::exit_code(member(item, "exitCode"));
}

// Blank text gives no message at all, so an agent message that has no words yet leaves no empty
// bubble.
std::optional<types::Msg> text_message(const Json& item) {
    const auto text = text_member(item, "text");
    if (!text || !non_blank(*text)) return std::nullopt;
    return assistant({transcript::text_block("text", *text)});
}

// A command without text gives nothing, whatever its output. The call and its result carry the
// same id, which is what ties the two blocks together.
std::optional<types::Msg> command_message(const Json& item) {
    const std::string_view command = text_member(item, "command").value_or("");
    if (!non_blank(command)) return std::nullopt;
    const std::string_view output = text_member(item, "aggregatedOutput").value_or("");
    const std::string_view status = text_member(item, "status").value_or("");
    const auto id = optional_text(item, "id");
    const auto exit_code = exit_code_of(item);

    std::vector<types::Block> blocks;
    types::Block use = block_of("tool_use");
    use.tool_name = "shell";
    use.tool_input = std::string(command);
    use.tool_id = id;
    blocks.push_back(std::move(use));
    // The result is left out while there is nothing to tell, as for a command just started. An
    // exit code alone is enough, so a silent command that ended with 0 still gets a result with
    // empty text, and so does a declined one, which has no output to show.
    if (non_blank(output) || exit_code || status == "declined") {
        types::Block result = block_of("tool_result");
        result.text = std::string(output);
        result.tool_id = id;
        // The status words win over the exit code. With "completed" and exit code 1 the second
        // branch gives an error, with exit code 0 it gives false, and with neither a failing
        // status nor a code the flag stays unset, meaning unknown.
        if (status == "failed" || status == "declined") {
            result.is_error = true;
        } else if (exit_code) {
            result.is_error = *exit_code != 0;
        }
        blocks.push_back(std::move(result));
    }
    return assistant(std::move(blocks));
}

// Reads the item without cutting any text; the limits are applied later by tool_call_message.
// Members that are missing or of another JSON type leave the defaults in place, so the name stays
// "tool" when none is given.
ToolCallFacts tool_call_facts(const Json& item) {
    ToolCallFacts f;
    if (auto title = text_at(item, {"arguments", "title"})) {
        f.name = std::string(*title);
    } else if (auto other = first_text(item, kToolNameNames)) {
        f.name = std::string(*other);
    }
    if (const Json* given = first_present(item, kInputNames)) {
        f.input = json_value_to_display_string(*given);
    }
    f.id = optional_text(item, "id");
    f.status = std::string(text_member(item, "status").value_or(""));
    const Json* is_error = member_at(item, {"result", "isError"});
    f.flagged = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
    // A dynamic tool reports failure by "success": false, an MCP tool by "isError": true. Either
    // one sets the flag, and "success": true does not clear a flag already set.
    if (const Json* success = member(item, "success"); success && success->is_boolean()) {
        f.flagged = f.flagged || !success->get<bool>();
    }
    // An error replaces the output: returning here leaves the parts, the images and the whole
    // result empty, even when the item has them. A null "error" counts as none.
    if (const Json* error_value = member(item, "error"); present_not_null(error_value)) {
        f.error = json_value_to_display_string(*error_value);
        return f;
    }
    // All texts pass through here, so blank ones never become parts and cannot leave stray empty
    // paragraphs when the parts are joined.
    const auto take = [&](std::string part) {
        if (non_blank(part)) f.parts.push_back(std::move(part));
    };
    // An element without a "text" string is shown as JSON instead of being lost; only null
    // elements are skipped.
    if (const Json* content = member_at(item, {"result", "content"});
        content != nullptr && content->is_array()) {
        for (const Json& element : *content) {
            if (auto text = text_member(element, "text")) {
                take(std::string(*text));
            } else if (!element.is_null()) {
                take(json_value_to_display_string(element));
            }
        }
    }
    if (const Json* items = member(item, "contentItems"); items != nullptr && items->is_array()) {
        for (const Json& element : *items) {
            const auto kind = text_member(element, "type");
            if (kind == "inputText" || kind == "input_text") {
                if (auto text = text_member(element, "text")) take(std::string(*text));
            } else if (kind == "inputImage" || kind == "input_image") {
                // The source is taken under either spelling. An image goes to its own list and not
                // to the parts, because it becomes a separate block after the result text.
                auto src = text_member(element, "imageUrl");
                if (!src) src = text_member(element, "image_url");
                if (src && non_blank(*src)) f.images.emplace_back(*src);
            } else if (!element.is_null()) {
                take(json_value_to_display_string(element));
            }
        }
    }
    if (const Json* structured = member_at(item, {"result", "structuredContent"});
        present_not_null(structured)) {
        take(json_value_to_display_string(*structured));
    }
    // The last resort, for a result in none of the forms above, such as a plain string or an
    // object with other members. Images do not count as parts, so a call that returned only images
    // can still have its "result" shown here.
    if (f.parts.empty()) {
        if (const Json* result = member(item, "result"); present_not_null(result)) {
            f.whole_result = json_value_to_display_string(*result);
        }
    }
    return f;
}

// Whether an object stands for one change rather than a map from paths to changes.
bool is_single_change(const Json& object) {
    // A path or diff member counts only when it is a string. In a map from paths to changes, a
    // file that happens to be called "name" has an object as its value and so is not mistaken for
    // the member.
    if (first_text(object, kPathNames) || first_text(object, kDiffNames)) return true;
    const bool has_content = first_present(object, kAddedContentNames) != nullptr ||
                             first_present(object, kDeletedContentNames) != nullptr;
    if (!has_content) return false;
    // Content alone does not settle it, since "content" or "before" may also be a file name in a
    // map. A string type beside it is required, as in {"type": "add", "content": "x"}.
    const Json* type = first_present(object, kChangeTypeNames);
    return type != nullptr && type->is_string();
}

// Appends the changes of one list, which may be an array of changes, a single change or a map such
// as {"src/a.cpp": {"type": "add", "content": "x"}}, where the key gives the path. Elements that
// yield no path are skipped, and any other JSON kind adds nothing.
void entries_of(const Json& list, std::vector<CodexFileChangeEntry>& entries) {
    if (list.is_array()) {
        for (const Json& element : list) {
            if (auto entry = codex_file_change_entry_from_value(std::nullopt, element)) {
                entries.push_back(std::move(*entry));
            }
        }
        return;
    }
    if (!list.is_object()) return;
    // An object that looks like one change but has no usable path does not return here; it is then
    // read as a map.
    if (is_single_change(list)) {
        if (auto entry = codex_file_change_entry_from_value(std::nullopt, list)) {
            entries.push_back(std::move(*entry));
            return;
        }
    }
    for (const auto& [name, value] : list.items()) {
        // Scalars in a map are not changes, so members such as a count or a status beside the
        // paths add no entry.
        if (!value.is_object() && !value.is_array()) continue;
        if (auto entry = codex_file_change_entry_from_value(name, value)) {
            entries.push_back(std::move(*entry));
        }
    }
}

// Always gives a message, because even an item without readable changes is shown as a bare call.
// The id is the first one present if it is a string, else the word "fileChange".
types::Msg file_change_message(const Json& item) {
    const std::string_view status = text_member(item, "status").value_or("");
    std::string call_id = "fileChange";
    if (const Json* id = first_present(item, kIdNames); id != nullptr && id->is_string()) {
        call_id = id->get<std::string>();
    }
    std::vector<CodexFileChangeEntry> entries;
    const std::initializer_list<std::string_view> lists[] = {
        {"changes"},
        {"fileChanges"},
        {"files"},
        {"result", "changes"},
        {"result", "fileChanges"},
        {"result", "structuredContent", "changes"},
        {"result", "structuredContent", "fileChanges"},
    };
    // Every place is read, not just the first that has something, and the entries are appended in
    // this order. Nothing merges entries that share a path.
    for (const auto& path : lists) {
        if (const Json* list = member_at(item, path)) entries_of(*list, entries);
    }
    // With no list at all, the item itself may describe the one changed file, with its path and
    // diff at the top level.
    if (entries.empty()) {
        if (auto entry = codex_file_change_entry_from_value(std::nullopt, item)) {
            entries.push_back(std::move(*entry));
        }
    }
    std::vector<types::Block> blocks;
    if (entries.empty()) {
        types::Block use = block_of("tool_use");
        use.tool_name = "fileChange";
        use.tool_input = codex_file_change_tool_input(std::nullopt, status);
        use.tool_id = call_id;
        blocks.push_back(std::move(use));
        return assistant(std::move(blocks));
    }
    const bool failed = one_of(status, {"failed", "canceled", "cancelled", "declined"});
    for (std::size_t k = 0; k < entries.size(); ++k) {
        CodexFileChangeEntry& entry = entries[k];
        // Each call needs an id of its own so that its result can be matched to it. An item "c1"
        // with two files gives "c1:1" and "c1:2"; with one file it stays "c1".
        const std::string id =
            entries.size() == 1 ? call_id : call_id + ":" + std::to_string(k + 1);
        types::Block use = block_of("tool_use");
        use.tool_name = "fileChange";
        use.tool_input = codex_file_change_tool_input(entry.path, status);
        use.tool_id = id;
        blocks.push_back(std::move(use));
        // A change still running shows its call only; a result here would present it as finished.
        if (status == "inProgress") continue;
        types::Block result = block_of("tool_result");
        result.tool_name = "fileChange";
        result.tool_id = id;
        result.text = std::move(entry.summary);
        if (entry.diff_left_out > 0) {
            // Said where the summary of a change without a diff would be.
            result.text = std::to_string(entry.diff_left_out) +
                          " more lines of the diff not shown" + "\n\n" +
                          std::string(agents::json::kCutMarker);
        }
        // The destination follows whatever text there is. Without a diff the text becomes "File
        // changed.", an empty line and "Moved to: b.cpp"; with a complete diff it is the last of
        // these alone.
        if (entry.moved_to) {
            std::string moved = result.text ? *result.text + "\n\n" : std::string();
            result.text = moved + "Moved to: " + *entry.moved_to;
        }
        // The entry is emptied from here on. The path must not be moved out earlier, because the
        // call's input above is built from it.
        result.file_path = std::move(entry.path);
        result.file_change_type = std::move(entry.change_type);
        result.diff = std::move(entry.diff);
        result.is_error = failed;
        blocks.push_back(std::move(result));
    }
    return assistant(std::move(blocks));
}

// Shows an unknown kind as its type and the start of its compact JSON. The cut counts characters
// and leaves no mark in the text.
types::Msg generic_message(const Json& item, std::string_view type) {
    types::Block use = block_of("tool_use");
    use.tool_name = std::string(type);
    use.tool_input = std::string(util::take_chars(compact_json(item), kGenericItemLimit));
    return assistant({std::move(use)});
}

}  // namespace

std::optional<types::Msg> codex_item_to_msg(const Json& item) {
    const auto type = text_member(item, "type");
    if (!type || type->empty()) return std::nullopt;
    const std::string_view t = *type;
    // These kinds are recognised and left out on purpose; without this line they would reach the
    // generic fallback and appear as tool calls.
    if (one_of(t, {"reasoning", "Reasoning", "userMessage"})) return std::nullopt;
    if (one_of(t, {"agentMessage", "plan", "Plan"})) return text_message(item);
    if (t == "commandExecution") return command_message(item);
    if (one_of(t, {"mcpToolCall", "McpToolCall", "dynamicToolCall"})) {
        return tool_call_message(tool_call_facts(item));
    }
    if (one_of(t, {"fileChange", "file_change", "patchApplyEnd", "patch_apply_end"})) {
        return file_change_message(item);
    }
    // Asked only after the kinds above, so a kind handled there never gets here. Of several
    // messages only the first is returned, and an empty list means the item is not shown.
    if (app_items::handles(t)) {
        auto msgs = app_items::item_msgs(item, t);
        if (msgs.empty()) return std::nullopt;
        return std::move(msgs.front());
    }
    return generic_message(item, t);
}

std::string truncate_for_chat_block(std::string_view text, std::size_t limit) {
    // No more characters than bytes: a text of at most `limit` bytes is never cut, and its
    // characters need not be counted.
    if (text.size() <= limit) return std::string(text);
    const std::size_t cut = util::char_offset(text, limit);
    // More bytes than the limit need not mean more characters: 15,000 characters of two bytes each
    // are 30,000 bytes, yet fit a limit of 20,000 and are returned whole, without the marker.
    if (cut >= text.size()) return std::string(text);
    std::string out(text.substr(0, cut));
    out += "\n\n[truncated]";
    return out;
}

// Takes the facts by value and moves their texts into the blocks. The error state is worked out
// once and set on both the call and its result, so the two always agree.
types::Msg tool_call_message(ToolCallFacts facts) {
    const bool error =
        facts.error.has_value() || facts.flagged ||
        one_of(facts.status, {"failed", "canceled", "cancelled", "declined", "interrupted"});
    std::vector<types::Block> blocks;
    types::Block use = block_of("tool_use");
    use.tool_name = std::move(facts.name);
    use.tool_input = truncate_for_chat_block(facts.input, kToolInputLimit);
    use.tool_id = facts.id;
    use.is_error = error;
    blocks.push_back(std::move(use));
    // Whatever output or images a running call already has are held back until its status changes.
    if (facts.status == "inProgress") return assistant(std::move(blocks));

    std::optional<std::string> output;
    if (facts.error) {
        // The error text is passed on whole; the length limit applies to the other two sources of
        // output.
        output = std::move(facts.error);
    } else if (facts.parts.empty()) {
        if (facts.whole_result)
            output = truncate_for_chat_block(*facts.whole_result, kToolResultLimit);
    } else {
        std::string joined;
        for (std::size_t i = 0; i < facts.parts.size(); ++i) {
            if (i) joined += "\n\n";
            joined += facts.parts[i];
        }
        // The parts are joined before the cut, so the limit holds for the whole text and not for
        // each part. Output that opens with this heading is replaced by a short notice.
        output = joined.starts_with("# Selected Browser\n")
                     ? std::string("Chrome connected.")
                     : truncate_for_chat_block(joined, kToolResultLimit);
    }
    // A call that ended without an error, parts or result gets no result block, but its images are
    // still added below.
    if (output) {
        types::Block result = block_of("tool_result");
        result.text = std::move(output);
        result.tool_id = facts.id;
        result.is_error = error;
        blocks.push_back(std::move(result));
    }
    for (std::string& src : facts.images) {
        types::Block image = block_of("image");
        image.image_src = std::move(src);
        image.tool_id = facts.id;
        blocks.push_back(std::move(image));
    }
    return assistant(std::move(blocks));
}

std::string json_value_to_display_string(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return pretty_json(value);
}

std::string codex_file_change_tool_input(std::optional<std::string_view> path,
                                         std::string_view status) {
    Json object = Json::object();
    if (path) object["filePath"] = std::string(*path);
    if (!status.empty()) object["status"] = std::string(status);
    return json_value_to_display_string(object);
}

// A non-empty path given by the caller wins over any in the value. Lack of a path is the only
// reason to return nothing: past that point there is always an entry, holding either a diff or a
// summary.
std::optional<CodexFileChangeEntry> codex_file_change_entry_from_value(
    std::optional<std::string_view> path, const Json& value) {
    CodexFileChangeEntry entry;
    if (path && !path->empty()) {
        entry.path = std::string(*path);
    } else {
        const auto found = first_text(value, kPathNames);
        if (!found || !non_blank(*found)) return std::nullopt;
        entry.path = std::string(*found);
    }
    // The app server names the kind as an object, {"type": "add" | "delete" | "update",
    // "move_path"} (earlier {"update": {"move_path"}} beside the words "add" and "delete"),
    // and keeps in "diff" the whole file of an added or deleted file and, for a moved one,
    // the unified diff followed by a line saying where the file went.
    const Json* kind = member(value, "kind");
    const Json* kind_fields = nullptr;
    // Only strings are found here, so an object under "kind" is passed over and examined next.
    std::optional<std::string_view> type_word = first_text(value, kChangeTypeNames);
    if (kind != nullptr && kind->is_object()) {
        kind_fields = kind;
        if (!type_word) type_word = text_member(*kind, "type");
        // Reads the earlier form: {"update": {"move_path": "b.cpp"}} gives the word "update" and
        // makes the inner object the place to look for the new path. The loop does nothing when a
        // word is already known.
        for (std::string_view word : {"add", "delete", "update"}) {
            if (type_word) break;
            if (const Json* fields = member(*kind, word)) {
                type_word = word;
                kind_fields = fields;
            }
        }
    }
    std::string lowered;
    // The word is lowered first, so "Created" becomes "add". A word in none of the lists leaves
    // the change type unset, and the file is then treated as neither added nor deleted.
    if (type_word && non_blank(*type_word)) {
        lowered = util::ascii_lower(*type_word);
        if (one_of(kAddWords, lowered)) {
            entry.change_type = "add";
        } else if (one_of(kDeleteWords, lowered)) {
            entry.change_type = "delete";
        } else if (one_of(kUpdateWords, lowered)) {
            entry.change_type = "update";
        }
    }
    if (kind_fields != nullptr) {
        if (auto moved = text_member(*kind_fields, "move_path"); moved && non_blank(*moved)) {
            entry.moved_to = std::string(*moved);
        }
    }
    const bool whole_file = entry.change_type && *entry.change_type != "update";
    std::optional<std::string> diff_text;
    const auto diff = first_text(value, kDiffNames);
    // An object under "kind" marks the form whose "diff" is the raw file, so it must not be parsed
    // as a diff: file lines that look like hunk headers would be misread. Blank content is
    // accepted too, which keeps a file made only of empty lines.
    if (whole_file && kind_fields != nullptr && diff) {
        diff_text = codex_generated_file_change_diff(*entry.change_type, *diff);
    } else if (diff && non_blank(*diff)) {
        std::string_view unified = *diff;
        if (entry.moved_to) {
            // The note is no part of the diff and would otherwise be read as lines of it. The
            // search runs from the end, so the same words inside the changed text stay.
            const std::size_t note = unified.rfind("\n\nMoved to: ");
            if (note != std::string_view::npos) unified = unified.substr(0, note);
        }
        auto hunks = util::parse_unified_diff(unified, util::kMaxDiffValues, entry.diff_left_out);
        if (!hunks.empty()) {
            entry.diff = std::move(hunks);
            return entry;
        }
        // An added or deleted file's content given where a diff is expected.
        if (whole_file) diff_text = codex_generated_file_change_diff(*entry.change_type, unified);
    } else if (!lowered.empty()) {
        const bool add = one_of(kAddWords, lowered);
        const bool del = one_of(kDeleteWords, lowered);
        // Without a usable diff, one can be made only when all lines are on one side. {"type":
        // "create", "content": "x\ny\n"} becomes "@@ -0,0 +1,2 @@" followed by "+x" and "+y"; an
        // update has no such form and goes on to the summary.
        if (add || del) {
            const auto content = first_text(value, add ? kAddedContentNames : kDeletedContentNames);
            if (content) {
                diff_text = codex_generated_file_change_diff(add ? "add" : "delete", *content);
            }
        }
    }
    if (diff_text) {
        // An earlier parse of the same value may have left a count here, which must not be added
        // to or reported for this diff.
        entry.diff_left_out = 0;
        auto hunks =
            util::parse_unified_diff(*diff_text, util::kMaxDiffValues, entry.diff_left_out);
        if (!hunks.empty()) {
            entry.diff = std::move(hunks);
            return entry;
        }
    }
    // An entry with a summary has no diff, so it must not claim left-out lines:
    // file_change_message would replace the summary with that notice.
    entry.diff_left_out = 0;
    const auto summary = first_text(value, kSummaryNames);
    entry.summary = summary && non_blank(*summary) ? std::string(*summary) : "File changed.";
    return entry;
}

// Writes a single hunk whose header counts must match the lines that follow, hence the counting
// pass first. Empty content gives a header with the count 0 and no lines.
std::string codex_generated_file_change_diff(std::string_view change_type,
                                             std::string_view content) {
    // Walked twice, to count the lines and then to write them, rather than kept as a list:
    // a file of millions of short lines made a list larger than the file.
    const auto each_line = [content](auto&& take) {
        std::string_view rest = content;
        while (!rest.empty()) {
            const std::size_t lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            // A carriage return is dropped only as part of a line ending. On a last line without a
            // line feed it belongs to the content and is kept.
            if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            take(line);
            // Ends after a last line without a line feed. When the content does end in one, the
            // rest becomes empty and the loop stops, so "a\nb" and "a\nb\n" both count 2 lines.
            if (lf == std::string_view::npos) break;
            rest = rest.substr(lf + 1);
        }
    };
    std::size_t lines = 0;
    each_line([&lines](std::string_view) { ++lines; });
    const bool add = change_type == "add";
    std::string out = add ? "@@ -0,0 +1," + std::to_string(lines) + " @@"
                          : "@@ -1," + std::to_string(lines) + " +0,0 @@";
    // Each line costs two bytes beyond its text, the line feed before it and its sign, so the
    // string need not grow while a large file is written.
    out.reserve(out.size() + content.size() + lines * 2);
    each_line([&out, add](std::string_view line) {
        out += '\n';
        out += add ? '+' : '-';
        out.append(line);
    });
    return out;
}

}  // namespace agents::codex::agent_chat
