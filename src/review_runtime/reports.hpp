#pragma once

// Records of the review stream: the frames the evidence service sends, one per line of
// newline-delimited JSON; the updates forwarded to the page's onAssessment channel; and the
// submission that opens the stream. Read leniently (unknown keys skipped) but strictly
// typed: a required key that is missing, given twice or of the wrong type (null included)
// fails the whole line; integers are unsigned 64-bit.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace review_runtime::reports {

struct Assessment {
    std::string dimension;
    std::string rating;
    std::string comment;
    std::vector<std::string> evidence_ids;
};

struct SegmentReview {
    std::uint64_t number = 0;
    std::uint64_t first_message = 0;
    std::uint64_t last_message = 0;
    std::vector<Assessment> assessments;
};

struct ProgressReference {
    std::string id;
    std::string label;
    std::uint64_t message_index = 0;
    std::uint64_t block_index = 0;
    std::optional<std::string> msg_id;
    std::optional<std::string> block_id;
    std::optional<std::uint64_t> trace_line;
    std::optional<std::string> call_id;
    std::optional<std::string> trace_path;
};

struct Extraction {
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::vector<SegmentReview> segments;
    std::vector<ProgressReference> evidence;
};

struct CompletedFrame {
    std::string request_id;
};
struct ErrorFrame {
    std::string code;
};

// One line of the stream: an object with exactly one of the keys "extraction",
// "assessment", "completed" or "error".
using ReviewFrame = std::variant<Extraction, Assessment, CompletedFrame, ErrorFrame>;

// The line's bytes, without or with its line feed (white space around the object is
// allowed); none for anything that is not a frame, an empty line included.
std::optional<ReviewFrame> parse_frame(std::string_view line);

// A message of the onAssessment channel: an assessment or an extraction, untagged.
using ReviewUpdate = std::variant<Assessment, Extraction>;
// Compact JSON in the records' key order; an extraction always has "segments" and has
// "evidence" only when that list is not empty; absent optional members are left out.
std::string to_json(const ReviewUpdate& update);

// The body of POST "/api/reviews/stream".
struct Submission {
    std::string capture_id;
    std::uint64_t model_version = 0;
    std::string prompt_version;
    std::string request_id;
    bool resume = false;
    std::optional<std::string> question;
    std::map<std::string, std::string> texts;
};
std::string to_json(const Submission& submission);

}  // namespace review_runtime::reports
