/*
 * Turns lines of the review stream into typed frames, and turns updates and submissions into
 * compact JSON text. On the way in, parse_frame chooses a reader by the object's single key; the
 * readers nest, and a bad field at any depth throws RecordError up to parse_frame, which then
 * answers "no frame" for the entire line. On the way out, each record has its own overload of
 * write that builds an ordered_json value, and dump makes the text. The functions share no state,
 * so calls need no particular order.
 */
#include "review_runtime/reports.hpp"

#include <nlohmann/json.hpp>

#include "review_runtime/record_json.hpp"
#include "types/json.hpp"

namespace review_runtime::reports {

namespace {

namespace rj = record_json;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Serves both as the reader of an "assessment" frame and as the element reader of a segment's
// list. An evidenceIds of [] gives an empty vector, while ["a", 1] throws at the second element
// and drops the record.
Assessment read_assessment(const json& value) {
    const json& obj = rj::object(value);
    return Assessment{
        .dimension = rj::required_text(obj, "dimension"),
        .rating = rj::required_text(obj, "rating"),
        .comment = rj::required_text(obj, "comment"),
        .evidence_ids = rj::list<std::string>(rj::required(obj, "evidenceIds"), rj::text),
    };
}

// One bad assessment throws through list and read_extraction as well, so a frame never arrives
// with some of its segments missing.
SegmentReview read_segment(const json& value) {
    const json& obj = rj::object(value);
    return SegmentReview{
        .number = rj::required_unsigned(obj, "number"),
        .first_message = rj::required_unsigned(obj, "firstMessage"),
        .last_message = rj::required_unsigned(obj, "lastMessage"),
        .assessments = rj::list<Assessment>(rj::required(obj, "assessments"), read_assessment),
    };
}

// The last five members may be absent or null, but a value that is present must still have the
// right type: "traceLine": null reads as none, while "traceLine": -1 throws because it is not an
// unsigned number.
ProgressReference read_reference(const json& value) {
    const json& obj = rj::object(value);
    return ProgressReference{
        .id = rj::required_text(obj, "id"),
        .label = rj::required_text(obj, "label"),
        .message_index = rj::required_unsigned(obj, "messageIndex"),
        .block_index = rj::required_unsigned(obj, "blockIndex"),
        .msg_id = rj::optional_text(obj, "msgId"),
        .block_id = rj::optional_text(obj, "blockId"),
        .trace_line = rj::optional_unsigned(obj, "traceLine"),
        .call_id = rj::optional_text(obj, "callId"),
        .trace_path = rj::optional_text(obj, "tracePath"),
    };
}

Extraction read_extraction(const json& value) {
    const json& obj = rj::object(value);
    Extraction out;
    out.completed = rj::required_unsigned(obj, "completed");
    out.total = rj::required_unsigned(obj, "total");
    // Absent means an empty list; a key given twice is present and fails as a list.
    if (const auto* segments = rj::member(obj, "segments"))
        out.segments = rj::list<SegmentReview>(*segments, read_segment);
    // Looked up with member, so null does not count as absent here: "evidence": null is no array
    // and fails the frame.
    if (const auto* evidence = rj::member(obj, "evidence"))
        out.evidence = rj::list<ProgressReference>(*evidence, read_reference);
    return out;
}

// The order of the assignments is the order of the keys in the text, because ordered_json keeps
// insertion order.
ordered write(const Assessment& a) {
    ordered out;
    out["dimension"] = a.dimension;
    out["rating"] = a.rating;
    out["comment"] = a.comment;
    out["evidenceIds"] = a.evidence_ids;
    return out;
}

ordered write(const SegmentReview& s) {
    ordered out;
    out["number"] = s.number;
    out["firstMessage"] = s.first_message;
    out["lastMessage"] = s.last_message;
    // Set before the loop so that a segment without assessments still carries the key, as [];
    // read_segment requires it.
    out["assessments"] = ordered::array();
    for (const auto& a : s.assessments) out["assessments"].push_back(write(a));
    return out;
}

ordered write(const ProgressReference& r) {
    ordered out;
    out["id"] = r.id;
    out["label"] = r.label;
    out["messageIndex"] = r.message_index;
    out["blockIndex"] = r.block_index;
    // The tests below ask whether a value is present, not what it is, so a trace_line of 0 is
    // still written.
    if (r.msg_id) out["msgId"] = *r.msg_id;
    if (r.block_id) out["blockId"] = *r.block_id;
    if (r.trace_line) out["traceLine"] = *r.trace_line;
    if (r.call_id) out["callId"] = *r.call_id;
    if (r.trace_path) out["tracePath"] = *r.trace_path;
    return out;
}

ordered write(const Extraction& e) {
    ordered out;
    out["completed"] = e.completed;
    out["total"] = e.total;
    out["segments"] = ordered::array();
    for (const auto& s : e.segments) out["segments"].push_back(write(s));
    // Leaving the key out loses nothing, since read_extraction takes an absent "evidence" as an
    // empty list.
    if (!e.evidence.empty()) {
        out["evidence"] = ordered::array();
        for (const auto& r : e.evidence) out["evidence"].push_back(write(r));
    }
    return out;
}

// Indent -1 puts everything on one line, and false leaves non-ASCII characters as UTF-8. With the
// replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw
// instead.
std::string dump(const ordered& value) {
    return value.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace

std::optional<ReviewFrame> parse_frame(std::string_view line) {
    auto parsed = types::parse_json_text(line);
    // Unknown keys are skipped inside records but not at this level: {"completed":"r1","x":1} has
    // size 2 and is no frame.
    if (!parsed || !parsed->is_object() || parsed->size() != 1) return std::nullopt;
    const auto member = parsed->begin();
    const std::string key = member.key();
    const nlohmann::json& value = member.value();
    try {
        if (key == "extraction") return read_extraction(value);
        if (key == "assessment") return read_assessment(value);
        if (key == "completed") return CompletedFrame{rj::text(value)};
        if (key == "error") return ErrorFrame{rj::text(value)};
    } catch (const rj::RecordError&) {
    } catch (const nlohmann::json::exception&) {
    }
    // Reached by an unknown key and, through the empty handlers, by a record that failed to read.
    return std::nullopt;
}

std::string to_json(const ReviewUpdate& update) {
    // The held type selects the overload of write, so a new alternative in ReviewUpdate needs its
    // own overload to compile.
    return std::visit([](const auto& record) { return dump(write(record)); }, update);
}

std::string to_json(const Submission& s) {
    ordered out;
    out["captureId"] = s.capture_id;
    out["modelVersion"] = s.model_version;
    out["promptVersion"] = s.prompt_version;
    out["requestId"] = s.request_id;
    out["resume"] = s.resume;
    if (s.question) out["question"] = *s.question;
    // Created up front so that an empty map is sent as {} and not left out. The map iterates in
    // key order, so the ids come out sorted.
    out["texts"] = ordered::object();
    for (const auto& [id, text] : s.texts) out["texts"][id] = text;
    return dump(out);
}

}  // namespace review_runtime::reports
