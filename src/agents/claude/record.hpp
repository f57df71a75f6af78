#pragma once

// One line of a Claude Code session file, read in a single forward pass over
// its JSON (simdjson on-demand) into the few keys the readers use, and turned
// into at most one transcript message.
//
// The texts of a parsed record are views into the parser that read it (or
// into the line itself) and stay valid until that parser reads the next line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/transcript.hpp"
#include "util/diff.hpp"

namespace agents::claude {

using Text = std::optional<std::string_view>;

// How many hunks and lines of a recorded patch a record keeps, and how many the tool results
// of one message hold together (each tool result shows the record's patch): a patch of
// millions of empty lines would cost some hundred bytes a line. The largest edits real
// sessions record run to thousands of lines.
inline constexpr std::size_t kMaxPatchValues = util::kMaxDiffValues;

// An image "source" object of a content part.
struct ImageSource {
    Text type;
    Text url;
    Text media_type;
    Text data;
};

// What a content part (of a message, of a queued prompt) carries.
struct ContentPart {
    Text type;
    Text text;      // "text" when it is a string
    Text thinking;  // "thinking" when it is a string
    Text name;
    Text id;
    Text tool_use_id;
    std::optional<bool> is_error;
    // "input" written as indented JSON with sorted keys.
    std::optional<std::string> input;
    // The result text of "content" (a string as is, an array as lines,
    // anything else as compact JSON); absent when there is no "content".
    std::optional<std::string> result_text;
    bool content_object = false;        // "content" was an object
    std::optional<ImageSource> source;  // when "source" is an object
    Text title;                         // a document's
};

enum class ContentKind { absent, string, array, other };

struct MessageInfo {
    bool present = false;  // "message" is an object
    Text model;
    Text stop_reason;
    ContentKind content_kind = ContentKind::absent;
    std::string_view content_text;  // for a string content
    // For an array content, one entry per element in order (an element that
    // is not an object gives an empty part).
    std::vector<ContentPart> parts;
    // The array held more parts than a reader keeps (json::kMaxParts); `parts` has the first.
    bool cut = false;
};

struct ToolUseResultInfo {
    bool present = false;  // "toolUseResult" is an object
    Text file_path;
    std::optional<std::vector<types::DiffHunk>> structured_patch;  // a non-empty array
    // Its hunks and lines together, at most kMaxPatchValues: `patch_cut` when more were left
    // out.
    std::size_t patch_values = 0;
    bool patch_cut = false;
    Text agent_id;
    Text run_id;  // "runId": the workflow run a tool result started
};

struct AttachmentInfo {
    bool present = false;  // "attachment" is an object
    Text type;
    Text filename;
    bool content_is_object = false;
    bool content_has_file_path = false;  // "content" holds the key "filePath"
    Text content_file_path;              // ... and it is a string
    Text content_file_file_path;         // "content"."file"."filePath"
    Text command_mode;
    ContentKind prompt_kind = ContentKind::absent;
    std::string_view prompt_text;
    std::vector<ContentPart> prompt_parts;
    bool prompt_cut = false;  // as MessageInfo::cut
};

struct Record {
    bool is_object = false;
    Text type;
    Text subtype;
    Text content;  // top-level "content" when a string
    Text uuid;
    Text parent_uuid;
    Text timestamp;
    Text cwd;
    Text source_tool_use_id;
    Text origin_kind;
    Text prompt_source;
    Text session_id;
    Text agent_id;
    Text custom_title;                     // "customTitle"
    Text agent_name;                       // "agentName"
    bool is_sidechain = false;             // the boolean true
    std::optional<bool> is_sidechain_raw;  // the value when it is a boolean
    bool is_meta = false;
    bool is_compact_summary = false;
    MessageInfo message;
    ToolUseResultInfo tool_use_result;
    AttachmentInfo attachment;
};

// Reads lines of one file; reuses its buffers from line to line.
class RecordParser {
  public:
    RecordParser();
    ~RecordParser();
    RecordParser(const RecordParser&) = delete;
    RecordParser& operator=(const RecordParser&) = delete;

    // Parses one line. `capacity_after` is how many bytes may be read behind
    // the line's end (at least simdjson's padding; 0 makes a padded copy).
    // A line with ill-formed UTF-8 or unpaired surrogate escapes is read with
    // them replaced by U+FFFD. Nothing is returned for a line that is not one
    // complete JSON value. The record stays valid until the next call.
    // `tool_inputs` false leaves the "input" of every part unread, for readers
    // that only want texts.
    Record* parse(std::string_view line, std::size_t capacity_after = 0, bool tool_inputs = true);

    // Only the top-level "cwd" of a line that is one complete JSON object:
    // absent when the line is no such object or its "cwd" is not a string.
    // The text stays valid until the next call.
    enum class CwdResult { invalid, no_cwd, cwd };
    CwdResult parse_cwd(std::string_view line, std::size_t capacity_after, std::string_view& cwd);

    // Gives back what a long last line made the parser take (a parser kept on a thread may
    // not parse again for long); the record is no longer valid afterwards.
    void let_go_of_long_line();

  private:
    struct Impl;
    Impl* impl_;
};

// The image source of one content part: a "url" source's URL, or a "base64"
// source as "data:{media type};base64,{data}" (media type "image/png" when
// absent).
std::optional<std::string> image_src(const ContentPart& part);

// What stands for an attached document (a PDF) in a transcript: its kind, its title and
// its size, never its bytes. `source` is the part's "source", when it has one.
std::string document_marker(const std::optional<ImageSource>& source, Text title);

// The prompt text of a record: the string content of its message, or the
// text of the first text part.
Text user_text(const Record& record);

// The meta kind of a user-side message built from `record` with `blocks`.
std::optional<std::string> classify_meta_kind(const Record& record,
                                              const std::vector<types::Block>& blocks);

// The "file" block of a file attachment record.
std::optional<types::Block> file_attachment_block(const Record& record);

// The blocks of a queued-command attachment record (never an empty list); a prompt cut to
// json::kMaxParts parts ends with a text block of json::kCutMarker.
std::optional<std::vector<types::Block>> queued_command_blocks(const Record& record);

// At most one message per record, with `msgId` empty and the reader's fields
// (turn, parent, phase, locator) left absent. A message whose content or patch the record
// held more of than a reader keeps ends with a text block of json::kCutMarker. The texts the record
// owns (tool inputs and results) move into the message; the record is spent.
std::optional<types::Msg> record_to_msg(Record& record);

}  // namespace agents::claude
