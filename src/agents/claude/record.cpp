#include "agents/claude/record.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "agents/claude/prompt_refs.hpp"
#include "transcript/msg_builders.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace agents::claude {

namespace {

using simdjson::SUCCESS;
using simdjson::ondemand::json_type;
using simdjson::ondemand::value;
namespace od = simdjson::ondemand;

// Whether the whole line was one JSON value: nothing may follow it.
bool at_end(od::document& doc) {
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

#define FWK_TRY(expr)                                    \
    do {                                                 \
        if ((expr) != ::simdjson::SUCCESS) return false; \
    } while (0)

// Reads a value that is used only when it is a string; other types leave the
// slot absent (a later duplicate key overrides an earlier one).
bool read_text(value v, Text& out) {
    json_type t;
    FWK_TRY(v.type().get(t));
    if (t != json_type::string) {
        out.reset();
        return true;
    }
    std::string_view s;
    FWK_TRY(v.get_string().get(s));
    out = s;
    return true;
}

bool read_bool(value v, std::optional<bool>& out) {
    json_type t;
    FWK_TRY(v.type().get(t));
    if (t != json_type::boolean) {
        out.reset();
        return true;
    }
    bool b = false;
    FWK_TRY(v.get_bool().get(b));
    out = b;
    return true;
}

// A JSON string literal with the escapes of the transcript's JSON: the
// quote, the backslash and control characters; nothing else.
void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

// A number as the JSON writer writes numbers: integers as they are, anything
// else (fractions, exponents, integers beyond 64 bits) as the nearest double.
bool render_number(value v, std::string& out) {
    od::number n;
    auto err = v.get_number().get(n);
    util::json::Writer w(out);
    if (err == SUCCESS) {
        switch (n.get_number_type()) {
            case od::number_type::signed_integer:
                w.integer(n.get_int64());
                return true;
            case od::number_type::unsigned_integer:
                w.unsigned_integer(n.get_uint64());
                return true;
            default:
                w.floating(n.get_double());
                return true;
        }
    }
    // Integers too large for 64 bits: read the token as a double.
    std::string_view token = v.raw_json_token();
    while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' ||
                              token.back() == '\t' || token.back() == ',' || token.back() == '}' ||
                              token.back() == ']'))
        token.remove_suffix(1);
    std::string copy(token);
    char* end = nullptr;
    double d = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str()) return false;
    w.floating(d);
    return true;
}

void newline_indent(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

bool render(value v, bool pretty, int level, std::string& out) {
    json_type t;
    FWK_TRY(v.type().get(t));
    switch (t) {
        case json_type::object: {
            od::object obj;
            FWK_TRY(v.get_object().get(obj));
            std::vector<std::pair<std::string, std::string>> members;
            for (auto fr : obj) {
                od::field f;
                FWK_TRY(std::move(fr).get(f));
                std::string_view key;
                FWK_TRY(f.unescaped_key().get(key));
                std::string rendered;
                if (!render(f.value(), pretty, level + 1, rendered)) return false;
                members.emplace_back(std::string(key), std::move(rendered));
            }
            // A key given twice keeps its last value, as a map would.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<std::pair<std::string, std::string>> unique;
            unique.reserve(members.size());
            for (auto& m : members) {
                if (!unique.empty() && unique.back().first == m.first) {
                    unique.back() = std::move(m);
                } else {
                    unique.push_back(std::move(m));
                }
            }
            if (unique.empty()) {
                out += "{}";
                return true;
            }
            out.push_back('{');
            bool first = true;
            for (auto& [key, rendered] : unique) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) newline_indent(out, level + 1);
                write_string(out, key);
                out += pretty ? ": " : ":";
                out += rendered;
            }
            if (pretty) newline_indent(out, level);
            out.push_back('}');
            return true;
        }
        case json_type::array: {
            od::array arr;
            FWK_TRY(v.get_array().get(arr));
            bool first = true;
            bool any = false;
            std::size_t open = out.size();
            out.push_back('[');
            for (auto er : arr) {
                value e;
                FWK_TRY(std::move(er).get(e));
                if (!first) out.push_back(',');
                first = false;
                any = true;
                if (pretty) newline_indent(out, level + 1);
                if (!render(e, pretty, level + 1, out)) return false;
            }
            if (!any) {
                out.resize(open);
                out += "[]";
                return true;
            }
            if (pretty) newline_indent(out, level);
            out.push_back(']');
            return true;
        }
        case json_type::string: {
            std::string_view s;
            FWK_TRY(v.get_string().get(s));
            write_string(out, s);
            return true;
        }
        case json_type::number:
            return render_number(v, out);
        case json_type::boolean: {
            bool b = false;
            FWK_TRY(v.get_bool().get(b));
            out += b ? "true" : "false";
            return true;
        }
        case json_type::null: {
            bool is_null = false;
            FWK_TRY(v.is_null().get(is_null));
            if (!is_null) return false;
            out += "null";
            return true;
        }
    }
    return false;
}

// The result text of a tool result's "content".
bool read_result_text(value v, std::string& out) {
    json_type t;
    FWK_TRY(v.type().get(t));
    if (t == json_type::string) {
        std::string_view s;
        FWK_TRY(v.get_string().get(s));
        out.assign(s);
        return true;
    }
    if (t == json_type::array) {
        od::array arr;
        FWK_TRY(v.get_array().get(arr));
        bool first = true;
        for (auto er : arr) {
            value e;
            FWK_TRY(std::move(er).get(e));
            json_type et;
            FWK_TRY(e.type().get(et));
            if (et != json_type::object) continue;
            od::object item;
            FWK_TRY(e.get_object().get(item));
            Text type;
            Text text;
            for (auto fr : item) {
                od::field f;
                FWK_TRY(std::move(fr).get(f));
                std::string_view key;
                FWK_TRY(f.unescaped_key().get(key));
                if (key == "type") {
                    if (!read_text(f.value(), type)) return false;
                } else if (key == "text") {
                    if (!read_text(f.value(), text)) return false;
                }
            }
            std::string_view line;
            if (type == "image") {
                line = "[image]";
            } else if (type == "text" && text) {
                line = *text;
            } else {
                continue;
            }
            if (!first) out.push_back('\n');
            first = false;
            out.append(line);
        }
        return true;
    }
    return render(v, false, 0, out);
}

bool read_source(value v, std::optional<ImageSource>& out) {
    json_type t;
    FWK_TRY(v.type().get(t));
    if (t != json_type::object) {
        out.reset();
        return true;
    }
    od::object obj;
    FWK_TRY(v.get_object().get(obj));
    ImageSource src;
    for (auto fr : obj) {
        od::field f;
        FWK_TRY(std::move(fr).get(f));
        std::string_view key;
        FWK_TRY(f.unescaped_key().get(key));
        if (key == "type") {
            if (!read_text(f.value(), src.type)) return false;
        } else if (key == "url") {
            if (!read_text(f.value(), src.url)) return false;
        } else if (key == "media_type") {
            if (!read_text(f.value(), src.media_type)) return false;
        } else if (key == "data") {
            if (!read_text(f.value(), src.data)) return false;
        }
    }
    out = src;
    return true;
}

bool read_part(od::object obj, ContentPart& part) {
    for (auto fr : obj) {
        od::field f;
        FWK_TRY(std::move(fr).get(f));
        std::string_view key;
        FWK_TRY(f.unescaped_key().get(key));
        value v = f.value();
        bool ok = true;
        if (key == "type") {
            ok = read_text(v, part.type);
        } else if (key == "text") {
            ok = read_text(v, part.text);
        } else if (key == "thinking") {
            ok = read_text(v, part.thinking);
        } else if (key == "name") {
            ok = read_text(v, part.name);
        } else if (key == "id") {
            ok = read_text(v, part.id);
        } else if (key == "tool_use_id") {
            ok = read_text(v, part.tool_use_id);
        } else if (key == "is_error") {
            ok = read_bool(v, part.is_error);
        } else if (key == "input") {
            std::string rendered;
            ok = render(v, true, 0, rendered);
            part.input = std::move(rendered);
        } else if (key == "content") {
            std::string text;
            ok = read_result_text(v, text);
            part.result_text = std::move(text);
        } else if (key == "source") {
            ok = read_source(v, part.source);
        }
        if (!ok) return false;
    }
    return true;
}

// A string or an array of parts (the message content, a queued prompt).
bool read_content(value v, ContentKind& kind, std::string_view& text,
                  std::vector<ContentPart>& parts) {
    json_type t;
    FWK_TRY(v.type().get(t));
    parts.clear();
    text = {};
    if (t == json_type::string) {
        kind = ContentKind::string;
        FWK_TRY(v.get_string().get(text));
        return true;
    }
    if (t != json_type::array) {
        kind = ContentKind::other;
        return true;
    }
    kind = ContentKind::array;
    od::array arr;
    FWK_TRY(v.get_array().get(arr));
    for (auto er : arr) {
        value e;
        FWK_TRY(std::move(er).get(e));
        ContentPart& part = parts.emplace_back();
        json_type et;
        FWK_TRY(e.type().get(et));
        if (et != json_type::object) continue;
        od::object obj;
        FWK_TRY(e.get_object().get(obj));
        if (!read_part(obj, part)) return false;
    }
    return true;
}

bool read_message(value v, MessageInfo& m) {
    m = MessageInfo{};
    json_type t;
    FWK_TRY(v.type().get(t));
    if (t != json_type::object) return true;
    m.present = true;
    od::object obj;
    FWK_TRY(v.get_object().get(obj));
    for (auto fr : obj) {
        od::field f;
        FWK_TRY(std::move(fr).get(f));
        std::string_view key;
        FWK_TRY(f.unescaped_key().get(key));
        bool ok = true;
        if (key == "model") {
            ok = read_text(f.value(), m.model);
        } else if (key == "stop_reason") {
            ok = read_text(f.value(), m.stop_reason);
        } else if (key == "content") {
            ok = read_content(f.value(), m.content_kind, m.content_text, m.parts);
        }
        if (!ok) return false;
    }
    return true;
}

// "oldStart" / "newStart": a non-negative integer keeps its low 32 bits;
// anything else is 0.
bool read_line_start(value v, std::uint32_t& out) {
    out = 0;
    json_type t;
    FWK_TRY(v.type().get(t));
    if (t != json_type::number) return true;
    od::number n;
    if (v.get_number().get(n) != SUCCESS) return true;  // beyond 64 bits
    if (n.get_number_type() == od::number_type::unsigned_integer) {
        out = static_cast<std::uint32_t>(n.get_uint64());
    } else if (n.get_number_type() == od::number_type::signed_integer && n.get_int64() >= 0) {
        out = static_cast<std::uint32_t>(n.get_int64());
    }
    return true;
}

bool read_hunk(value v, types::DiffHunk& hunk) {
    json_type t;
    FWK_TRY(v.type().get(t));
    if (t != json_type::object) return true;
    od::object obj;
    FWK_TRY(v.get_object().get(obj));
    // "lines" may come before the starts, so keep them raw until the end.
    std::vector<std::optional<std::string_view>> lines;
    bool have_lines = false;
    for (auto fr : obj) {
        od::field f;
        FWK_TRY(std::move(fr).get(f));
        std::string_view key;
        FWK_TRY(f.unescaped_key().get(key));
        if (key == "oldStart") {
            if (!read_line_start(f.value(), hunk.old_start)) return false;
        } else if (key == "newStart") {
            if (!read_line_start(f.value(), hunk.new_start)) return false;
        } else if (key == "lines") {
            value lv = f.value();
            json_type lt;
            FWK_TRY(lv.type().get(lt));
            lines.clear();
            have_lines = lt == json_type::array;
            if (!have_lines) continue;
            od::array arr;
            FWK_TRY(lv.get_array().get(arr));
            for (auto er : arr) {
                value e;
                FWK_TRY(std::move(er).get(e));
                Text s;
                if (!read_text(e, s)) return false;
                lines.push_back(s);
            }
        }
    }
    if (!have_lines) return true;
    std::uint32_t old_no = hunk.old_start;
    std::uint32_t new_no = hunk.new_start;
    hunk.lines.reserve(lines.size());
    for (const auto& s : lines) {
        types::DiffLine line;
        if (s && !s->empty() && (*s)[0] == '-') {
            line.kind = "del";
            line.text = std::string(s->substr(1));
            line.old_no = old_no++;
        } else if (s && !s->empty() && (*s)[0] == '+') {
            line.kind = "add";
            line.text = std::string(s->substr(1));
            line.new_no = new_no++;
        } else {
            line.kind = "ctx";
            if (s) {
                std::string_view rest = *s;
                if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
                line.text = std::string(rest);
            }
            line.old_no = old_no++;
            line.new_no = new_no++;
        }
        hunk.lines.push_back(std::move(line));
    }
    return true;
}

bool read_tool_use_result(value v, ToolUseResultInfo& info) {
    info = ToolUseResultInfo{};
    json_type t;
    FWK_TRY(v.type().get(t));
    if (t != json_type::object) return true;
    info.present = true;
    od::object obj;
    FWK_TRY(v.get_object().get(obj));
    for (auto fr : obj) {
        od::field f;
        FWK_TRY(std::move(fr).get(f));
        std::string_view key;
        FWK_TRY(f.unescaped_key().get(key));
        if (key == "filePath") {
            if (!read_text(f.value(), info.file_path)) return false;
        } else if (key == "agentId") {
            if (!read_text(f.value(), info.agent_id)) return false;
        } else if (key == "structuredPatch") {
            info.structured_patch.reset();
            value pv = f.value();
            json_type pt;
            FWK_TRY(pv.type().get(pt));
            if (pt != json_type::array) continue;
            od::array arr;
            FWK_TRY(pv.get_array().get(arr));
            std::vector<types::DiffHunk> hunks;
            for (auto er : arr) {
                value e;
                FWK_TRY(std::move(er).get(e));
                if (!read_hunk(e, hunks.emplace_back())) return false;
            }
            if (!hunks.empty()) info.structured_patch = std::move(hunks);
        }
    }
    return true;
}

bool read_attachment(value v, AttachmentInfo& a) {
    a = AttachmentInfo{};
    json_type t;
    FWK_TRY(v.type().get(t));
    if (t != json_type::object) return true;
    a.present = true;
    od::object obj;
    FWK_TRY(v.get_object().get(obj));
    for (auto fr : obj) {
        od::field f;
        FWK_TRY(std::move(fr).get(f));
        std::string_view key;
        FWK_TRY(f.unescaped_key().get(key));
        value fv = f.value();
        bool ok = true;
        if (key == "type") {
            ok = read_text(fv, a.type);
        } else if (key == "filename") {
            ok = read_text(fv, a.filename);
        } else if (key == "commandMode") {
            ok = read_text(fv, a.command_mode);
        } else if (key == "prompt") {
            ok = read_content(fv, a.prompt_kind, a.prompt_text, a.prompt_parts);
        } else if (key == "content") {
            a.content_is_object = false;
            a.content_has_file_path = false;
            a.content_file_path.reset();
            a.content_file_file_path.reset();
            json_type ct;
            FWK_TRY(fv.type().get(ct));
            if (ct != json_type::object) continue;
            a.content_is_object = true;
            od::object cobj;
            FWK_TRY(fv.get_object().get(cobj));
            for (auto cfr : cobj) {
                od::field cf;
                FWK_TRY(std::move(cfr).get(cf));
                std::string_view ckey;
                FWK_TRY(cf.unescaped_key().get(ckey));
                if (ckey == "filePath") {
                    a.content_has_file_path = true;
                    if (!read_text(cf.value(), a.content_file_path)) return false;
                } else if (ckey == "file") {
                    a.content_file_file_path.reset();
                    value filev = cf.value();
                    json_type ft;
                    FWK_TRY(filev.type().get(ft));
                    if (ft != json_type::object) continue;
                    od::object fobj;
                    FWK_TRY(filev.get_object().get(fobj));
                    for (auto ffr : fobj) {
                        od::field ff;
                        FWK_TRY(std::move(ffr).get(ff));
                        std::string_view fkey;
                        FWK_TRY(ff.unescaped_key().get(fkey));
                        if (fkey == "filePath" && !read_text(ff.value(), a.content_file_file_path))
                            return false;
                    }
                }
            }
        }
        if (!ok) return false;
    }
    return true;
}

bool read_origin_kind(value v, Text& out) {
    out.reset();
    json_type t;
    FWK_TRY(v.type().get(t));
    if (t != json_type::object) return true;
    od::object obj;
    FWK_TRY(v.get_object().get(obj));
    for (auto fr : obj) {
        od::field f;
        FWK_TRY(std::move(fr).get(f));
        std::string_view key;
        FWK_TRY(f.unescaped_key().get(key));
        if (key == "kind" && !read_text(f.value(), out)) return false;
    }
    return true;
}

bool read_record(od::document& doc, Record& r) {
    json_type t;
    FWK_TRY(doc.type().get(t));
    // A scalar or an array is valid JSON but no record: nothing to read.
    if (t != json_type::object) return false;
    r.is_object = true;
    od::object obj;
    FWK_TRY(doc.get_object().get(obj));
    for (auto fr : obj) {
        od::field f;
        FWK_TRY(std::move(fr).get(f));
        std::string_view key;
        FWK_TRY(f.unescaped_key().get(key));
        value v = f.value();
        bool ok = true;
        std::optional<bool> flag;
        switch (key.size()) {
            case 3:
                if (key == "cwd") ok = read_text(v, r.cwd);
                break;
            case 4:
                if (key == "type")
                    ok = read_text(v, r.type);
                else if (key == "uuid")
                    ok = read_text(v, r.uuid);
                break;
            case 6:
                if (key == "isMeta") {
                    ok = read_bool(v, flag);
                    r.is_meta = flag == true;
                } else if (key == "origin") {
                    ok = read_origin_kind(v, r.origin_kind);
                }
                break;
            case 7:
                if (key == "subtype")
                    ok = read_text(v, r.subtype);
                else if (key == "content")
                    ok = read_text(v, r.content);
                else if (key == "message")
                    ok = read_message(v, r.message);
                else if (key == "agentId")
                    ok = read_text(v, r.agent_id);
                break;
            case 9:
                if (key == "timestamp")
                    ok = read_text(v, r.timestamp);
                else if (key == "sessionId")
                    ok = read_text(v, r.session_id);
                else if (key == "agentName")
                    ok = read_text(v, r.agent_name);
                break;
            case 10:
                if (key == "parentUuid")
                    ok = read_text(v, r.parent_uuid);
                else if (key == "attachment")
                    ok = read_attachment(v, r.attachment);
                break;
            case 11:
                if (key == "isSidechain") {
                    ok = read_bool(v, r.is_sidechain_raw);
                    r.is_sidechain = r.is_sidechain_raw == true;
                } else if (key == "customTitle") {
                    ok = read_text(v, r.custom_title);
                }
                break;
            case 12:
                if (key == "promptSource") ok = read_text(v, r.prompt_source);
                break;
            case 13:
                if (key == "toolUseResult") ok = read_tool_use_result(v, r.tool_use_result);
                break;
            case 15:
                if (key == "sourceToolUseID") ok = read_text(v, r.source_tool_use_id);
                break;
            case 16:
                if (key == "isCompactSummary") {
                    ok = read_bool(v, flag);
                    r.is_compact_summary = flag == true;
                }
                break;
            default:
                break;
        }
        if (!ok) return false;
    }
    return at_end(doc);
}

#undef FWK_TRY

types::Block text_part_block(std::string_view kind, std::string_view text) {
    return transcript::text_block(kind, text);
}

// The blocks of a message content, by the part table.
std::vector<types::Block> content_blocks(MessageInfo& m, const Record& r) {
    std::vector<types::Block> blocks;
    if (m.content_kind == ContentKind::string) {
        if (!util::is_blank(m.content_text))
            blocks.push_back(text_part_block("text", m.content_text));
        return blocks;
    }
    if (m.content_kind != ContentKind::array) return blocks;
    blocks.reserve(m.parts.size());
    for (ContentPart& part : m.parts) {
        if (!part.type) continue;
        std::string_view type = *part.type;
        if (type == "text") {
            if (part.text && !util::is_blank(*part.text))
                blocks.push_back(text_part_block("text", *part.text));
        } else if (type == "image") {
            if (auto src = image_src(part)) {
                types::Block b;
                b.kind = "image";
                b.image_src = std::move(*src);
                blocks.push_back(std::move(b));
            } else {
                blocks.push_back(text_part_block("text", "[image]"));
            }
        } else if (type == "thinking") {
            if (part.thinking && !util::is_blank(*part.thinking))
                blocks.push_back(text_part_block("thinking", *part.thinking));
        } else if (type == "tool_use") {
            types::Block b;
            b.kind = "tool_use";
            b.tool_name = part.name ? std::string(*part.name) : std::string("tool");
            if (part.input) b.tool_input = std::move(*part.input);
            if (part.id) b.tool_id = std::string(*part.id);
            blocks.push_back(std::move(b));
        } else if (type == "tool_result") {
            types::Block b;
            b.kind = "tool_result";
            if (part.tool_use_id) b.tool_id = std::string(*part.tool_use_id);
            b.is_error = part.is_error.value_or(false);
            b.text = part.result_text ? std::move(*part.result_text) : std::string();
            if (r.tool_use_result.present) {
                if (r.tool_use_result.file_path)
                    b.file_path = std::string(*r.tool_use_result.file_path);
                if (r.tool_use_result.structured_patch)
                    b.diff = *r.tool_use_result.structured_patch;
            }
            blocks.push_back(std::move(b));
        }
    }
    return blocks;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

// "[Image: source: ...]" / "[Image: original ...]" notes that Claude Code adds
// beside an image as a meta record.
bool is_image_note(std::string_view text) {
    std::string_view t = util::trim(text);
    if (!t.starts_with("[Image:") || !t.ends_with("]")) return false;
    while (t.starts_with("[Image:")) t.remove_prefix(7);
    t = util::trim_start(t);
    return t.starts_with("source:") || t.starts_with("original");
}

}  // namespace

// Parser buffers grow to the largest line they have read, and thread-local
// parsers live as long as their threads: lines above this size get a parser
// (and copy buffer) of their own that is dropped at the next line.
constexpr std::size_t kKeptCapacity = 1u << 20;

struct RecordParser::Impl {
    od::parser parser{kKeptCapacity};
    std::unique_ptr<od::parser> big;
    std::string copy;  // padded copy of a line (repaired or without room behind it)
    Record record;
};

RecordParser::RecordParser() : impl_(new Impl) {}
RecordParser::~RecordParser() {
    delete impl_;
}

namespace {

bool read_cwd_only(od::document& doc, Text& cwd) {
    json_type t;
    if (doc.type().get(t) != SUCCESS || t != json_type::object) return false;
    od::object obj;
    if (doc.get_object().get(obj) != SUCCESS) return false;
    for (auto fr : obj) {
        od::field f;
        if (std::move(fr).get(f) != SUCCESS) return false;
        std::string_view key;
        if (f.unescaped_key().get(key) != SUCCESS) return false;
        if (key == "cwd" && !read_text(f.value(), cwd)) return false;
    }
    return at_end(doc);
}

}  // namespace

RecordParser::CwdResult RecordParser::parse_cwd(std::string_view line, std::size_t capacity_after,
                                                std::string_view& cwd) {
    Impl& im = *impl_;
    Text found;
    bool ok = with_document(line, capacity_after, [&](od::document& doc) {
        found.reset();
        return read_cwd_only(doc, found);
    });
    if (!ok) return CwdResult::invalid;
    if (!found) return CwdResult::no_cwd;
    (void)im;
    cwd = *found;
    return CwdResult::cwd;
}

Record* RecordParser::parse(std::string_view line, std::size_t capacity_after) {
    Impl& im = *impl_;
    bool ok = with_document(line, capacity_after, [&](od::document& doc) {
        im.record = Record{};
        return read_record(doc, im.record);
    });
    return ok ? &im.record : nullptr;
}

template <class F>
bool RecordParser::with_document(std::string_view line, std::size_t capacity_after, F&& read) {
    Impl& im = *impl_;
    im.big.reset();
    if (im.copy.capacity() > kKeptCapacity) std::string().swap(im.copy);
    simdjson::error_code err = SUCCESS;
    auto parse_padded = [&](std::string_view text, std::size_t cap) -> bool {
        od::parser* parser = &im.parser;
        if (text.size() + simdjson::SIMDJSON_PADDING > kKeptCapacity) {
            im.big = std::make_unique<od::parser>();
            parser = im.big.get();
        }
        od::document doc;
        err =
            parser
                ->iterate(simdjson::padded_string_view(text.data(), text.size(), text.size() + cap))
                .get(doc);
        if (err != SUCCESS) return false;
        return read(doc);
    };
    auto parse_copy = [&](std::string_view text) -> bool {
        im.copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
        im.copy.assign(text);
        return parse_padded(im.copy, im.copy.capacity() - im.copy.size());
    };

    bool ok;
    if (capacity_after >= simdjson::SIMDJSON_PADDING) {
        ok = parse_padded(line, capacity_after);
    } else {
        ok = parse_copy(line);
    }
    if (!ok && err == simdjson::UTF8_ERROR) {
        // Read on past ill-formed bytes instead of dropping the line.
        ok = parse_copy(util::utf8_lossy(line));
    }
    return ok;
}

std::optional<std::string> image_src(const ContentPart& part) {
    if (part.type != "image" || !part.source) return std::nullopt;
    const ImageSource& s = *part.source;
    if (s.type == "url") {
        if (s.url) return std::string(*s.url);
        return std::nullopt;
    }
    if (s.type == "base64") {
        if (!s.data) return std::nullopt;
        std::string_view media = s.media_type.value_or("image/png");
        std::string out;
        out.reserve(5 + media.size() + 8 + s.data->size());
        out += "data:";
        out += media;
        out += ";base64,";
        out += *s.data;
        return out;
    }
    return std::nullopt;
}

Text user_text(const Record& record) {
    const MessageInfo& m = record.message;
    if (!m.present) return std::nullopt;
    if (m.content_kind == ContentKind::string) return m.content_text;
    if (m.content_kind == ContentKind::array) {
        for (const ContentPart& p : m.parts) {
            if (p.type == "text" && p.text) return p.text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> classify_meta_kind(const Record& record,
                                              const std::vector<types::Block>& blocks) {
    if (record.is_compact_summary) return "compact";
    if (record.is_meta || record.source_tool_use_id) return "meta";
    if (record.origin_kind == "task-notification") return "task-notification";
    if (record.prompt_source == "system") return "system";
    if (record.attachment.present && record.attachment.command_mode == "task-notification")
        return "task-notification";
    std::string_view first;
    for (const types::Block& b : blocks) {
        if (b.kind == "text") {
            if (b.text) first = *b.text;
            break;
        }
    }
    first = util::trim_start(first);
    if (starts_with_any(first, {"<local-command-stdout>", "<bash-stdout>", "<bash-stderr>"}))
        return "command-output";
    if (first.starts_with("<task-notification>")) return "task-notification";
    if (first.starts_with("This session is being continued from a previous conversation"))
        return "compact";
    if (first.starts_with("Base directory for this skill:")) return "meta";
    if (first.starts_with("Another Claude session sent a message:") ||
        first.find("<teammate-message") != std::string_view::npos)
        return "teammate-message";
    return std::nullopt;
}

std::optional<types::Block> file_attachment_block(const Record& record) {
    const AttachmentInfo& a = record.attachment;
    if (!a.present || a.type != "file") return std::nullopt;
    Text path;
    if (a.filename) {
        path = a.filename;
    } else if (a.content_is_object && a.content_has_file_path) {
        path = a.content_file_path;
    } else if (a.content_is_object) {
        path = a.content_file_file_path;
    }
    if (!path) return std::nullopt;
    std::string_view trimmed = util::trim(*path);
    if (trimmed.empty()) return std::nullopt;
    types::Block b;
    b.kind = "file";
    b.file_path = std::string(trimmed);
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::path(std::string(trimmed)), ec))
        b.is_dir = true;
    return b;
}

std::optional<std::vector<types::Block>> queued_command_blocks(const Record& record) {
    const AttachmentInfo& a = record.attachment;
    if (!a.present || a.type != "queued_command") return std::nullopt;
    std::vector<types::Block> blocks;
    if (a.prompt_kind == ContentKind::string) {
        if (!util::is_blank(a.prompt_text))
            blocks.push_back(transcript::text_block("text", a.prompt_text));
    } else if (a.prompt_kind == ContentKind::array) {
        for (const ContentPart& p : a.prompt_parts) {
            if (p.type == "image") {
                if (auto src = image_src(p)) {
                    types::Block b;
                    b.kind = "image";
                    b.image_src = std::move(*src);
                    blocks.push_back(std::move(b));
                }
            } else if (p.type == "text" && p.text && !util::is_blank(*p.text)) {
                blocks.push_back(transcript::text_block("text", *p.text));
            }
        }
    }
    if (blocks.empty()) return std::nullopt;
    return blocks;
}

std::optional<types::Msg> record_to_msg(Record& r) {
    if (!r.is_object || !r.type) return std::nullopt;
    std::string_view type = *r.type;
    types::Msg msg;
    auto set_common = [&] {
        if (r.uuid) msg.uuid = std::string(*r.uuid);
        if (r.timestamp) msg.timestamp = std::string(*r.timestamp);
        msg.sidechain = r.is_sidechain;
    };

    if (type == "user" || type == "assistant") {
        if (!r.message.present) return std::nullopt;
        std::vector<types::Block> blocks = content_blocks(r.message, r);
        if (blocks.empty()) return std::nullopt;
        const bool user = type == "user";
        if (!user && r.message.model == "<synthetic>" && blocks.size() == 1 &&
            blocks[0].kind == "text" && util::trim(*blocks[0].text) == "No response requested.")
            return std::nullopt;
        if (user && r.is_meta &&
            std::all_of(blocks.begin(), blocks.end(), [](const types::Block& b) {
                return b.kind == "text" && b.text && is_image_note(*b.text);
            }))
            return std::nullopt;
        msg.role = user ? "user" : "assistant";
        set_common();
        if (r.message.model) msg.model = std::string(*r.message.model);
        if (user) {
            msg.meta_kind = classify_meta_kind(r, blocks);
            if (!msg.meta_kind) {
                bind_claude_inline_placeholders(r.message, blocks);
                std::vector<types::Block> out;
                out.reserve(blocks.size());
                std::string_view base = r.cwd.value_or(std::string_view());
                for (types::Block& b : blocks) {
                    if (b.kind != "text" || !b.text) {
                        out.push_back(std::move(b));
                        continue;
                    }
                    FileRefs refs = extract_file_refs(
                        *b.text, r.cwd ? std::optional<std::string_view>(base) : std::nullopt);
                    for (types::Block& fb : refs.blocks) out.push_back(std::move(fb));
                    if (!util::is_blank(refs.text))
                        out.push_back(transcript::text_block("text", refs.text));
                }
                blocks = std::move(out);
            }
        }
        msg.blocks = std::move(blocks);
        return msg;
    }
    if (type == "system") {
        if (r.subtype != "local_command" || !r.content || util::is_blank(*r.content))
            return std::nullopt;
        msg.role = "user";
        msg.blocks.push_back(transcript::text_block("text", *r.content));
        set_common();
        msg.meta_kind = classify_meta_kind(r, msg.blocks);
        return msg;
    }
    if (type == "attachment") {
        std::vector<types::Block> blocks;
        if (auto queued = queued_command_blocks(r)) {
            blocks = std::move(*queued);
        } else if (auto file = file_attachment_block(r)) {
            blocks.push_back(std::move(*file));
        } else {
            return std::nullopt;
        }
        msg.role = "user";
        set_common();
        msg.meta_kind = classify_meta_kind(r, blocks);
        msg.blocks = std::move(blocks);
        return msg;
    }
    return std::nullopt;
}

}  // namespace agents::claude
