/*
 * Turns the lines of a Claude history into a trace of model calls with their evidence, gaps and
 * compaction events. Each line is first converted by itself into facts, which touch no shared
 * state and so may be worked out on several threads. A builder then takes the facts in file order,
 * adds their evidence to the one trace and files the records by session. Only after the last line
 * are requests, shapes, blobs, messages and responses joined into calls, since a record may name
 * another that comes later. A memory budget is charged before each take and ends the reading
 * early.
 */
#include "llm_trace/claude.hpp"

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/beside.hpp"
#include "engine/ordered_lines.hpp"
#include "engine/session_budget.hpp"
#include "llm_trace/native/claude.hpp"
#include "llm_trace/native/native.hpp"
#include "llm_trace/read.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace llm_trace::claude {

namespace {

namespace dom = simdjson::dom;
using util::json::as_text;
using util::json::member;
using util::json::text_member;

// Gap sentences of a call.
namespace gap {
constexpr std::string_view kVoidRequest = "同一请求标识指向不同记录，实际请求内容未知";
constexpr std::string_view kNoSystem = "请求记录未列出系统提示";
constexpr std::string_view kNoTools = "请求记录未列出候选工具";
constexpr std::string_view kNoShape = "找不到唯一关联的请求形态，系统提示和候选工具未知";
constexpr std::string_view kBaseLoop = "请求基线循环或过深，历史输入未完整还原";
constexpr std::string_view kNoBase = "找不到唯一的请求基线，历史输入未完整还原";
constexpr std::string_view kNoKeepTail = "请求缺少有效的 keep/tail 输入清单";
constexpr std::string_view kPrefixTooLong = "请求引用的前缀长于基线输入，缺少历史材料";
// The 64 in this sentence is written out by hand and has to change together with kMaxInput.
constexpr std::string_view kInputTooLong = "输入清单过长，仅展示最近 64 条";
constexpr std::string_view kBaseMissing = "请求沿用前缀但缺少明确基线标识";
// The braces take the number of missing messages; it is the one sentence here that goes through a
// format call.
constexpr std::string_view kMissingBlobs = "{} 条请求消息缺少可唯一关联的内容记录";
constexpr std::string_view kNoRequest = "缺少与这次响应明确关联的请求记录，实际输入和候选工具未知";
constexpr std::string_view kIdConflict = "响应的其他标识存在冲突，部分分块无法确认归属";
constexpr std::string_view kParentLoop = "上下文父链循环或过深，仅展示已关联记录";
// Not a gap itself: a call whose gaps already hold this word, as kParentLoop does, is not given
// the loop sentence again.
constexpr std::string_view kParentChainWord = "父链";
constexpr std::string_view kVoidParent = "父消息标识对应多条不同记录，轮次背景不完整";
constexpr std::string_view kNoOutput = "未找到带对应标识的模型输出";
}  // namespace gap

// Labels of evidence items.
namespace label {
constexpr std::string_view kUnknownRole = "未知角色";
constexpr std::string_view kAttachmentOmitted = "记录包含附件，省略二进制内容";
constexpr std::string_view kToolCall = "工具调用";
constexpr std::string_view kReasoning = "推理记录";
constexpr std::string_view kTooManyParts = "单条消息的内容块过多，已限制预览";
constexpr std::string_view kCompactSummary = "压缩摘要";
constexpr std::string_view kSkillInjection = "技能注入记录";
constexpr std::string_view kSystemInjection = "系统注入记录";
constexpr std::string_view kSystemPrompt = "系统提示";
constexpr std::string_view kTools = "候选工具";
constexpr std::string_view kUnnamed = "未记录名称";
// Overwrites the label of a response's evidence when its identifiers contradict each other and no
// call can take it.
constexpr std::string_view kConflict = "标识冲突，所属调用未知";
constexpr std::string_view kSkillPrefix = "Base directory for this skill:";
}  // namespace label

// Parts shown of one message; when there are more, one further item says so, which makes 65 items
// at most.
constexpr std::size_t kMaxParts = 64;
// Messages shown of one call's input, counted back from the newest.
constexpr std::size_t kMaxInput = 64;
// Bounds the walks along request bases and along message parents alike.
constexpr std::size_t kMaxChain = 128;
// A larger block, written for one large record, is not kept for the next.
constexpr std::size_t kKeptDigestBlock = std::size_t{1} << 20;

// An empty string counts as absent, so records with an empty identifier are never joined to each
// other through it.
std::optional<std::string> present(Json value, std::string_view key) {
    auto text = text_member(value, key);
    if (!text || text->empty()) return std::nullopt;
    return std::string(*text);
}

// Only the JSON value true counts; a number or the string "true" does not.
bool is_true(Json value, std::string_view key) {
    auto v = member(value, key);
    return v && v->type() == dom::element_type::BOOL && bool(*v);
}

// An absent value is hashed as the text null, so two blob records without a message count as equal
// content and do not void each other.
util::Sha256Digest digest_of(std::optional<Json> value) {
    if (!value) return util::sha256("null");
    // The record's text is written into a block this thread keeps, and hashed in one go:
    // records are many and mostly small, so a fresh block and hasher each would cost more
    // than the hashing.
    thread_local std::string text;
    // Nothing here resets the hasher between calls: finish() has to leave it ready for the next
    // text.
    thread_local util::Sha256 hash;
    text.clear();
    {
        util::json::Writer w(text);
        util::json::write_value(w, *value);
    }
    hash.update(text);
    const util::Sha256Digest digest = hash.finish();
    // clear() would keep the memory, so an oversized block is swapped with an empty string to let
    // it go.
    if (text.capacity() > kKeptDigestBlock) std::string().swap(text);
    return digest;
}

template <class T>
struct Entry {
    // Empty once two records under the key differed. The entry itself stays, so the key is known
    // but has no usable content.
    std::optional<T> value;
    util::Sha256Digest digest{};
    std::uint64_t line = 0;
    // The last walk along a chain that passed this entry.
    std::uint64_t visit = 0;
};

template <class T>
using Map = std::unordered_map<std::string, Entry<T>>;

// Whether a record under `key` is new (the caller fills the value); a repeat with the same
// content is ignored, a different one voids the entry for good.
template <class T>
bool enter(Map<T>& map, const std::string& key, const util::Sha256Digest& digest,
           std::uint64_t line, Entry<T>*& out) {
    // Digest and line stay those of the first record under the key. When the answer is false,
    // `out` is left as the caller set it.
    auto [it, inserted] = map.try_emplace(key);
    if (inserted) {
        it->second.digest = digest;
        it->second.line = line;
        out = &it->second;
        return true;
    }
    // A voided entry is never filled again, because its key is no longer new. With contents A, B,
    // A the second record voids the entry, and the third matches the digest but brings nothing
    // back.
    if (it->second.digest != digest) it->second.value.reset();
    return false;
}

// A request does not list its whole input: it takes the first `keep` messages of the input of the
// request named by `base`, then adds the messages whose hashes are in `tail`. A missing `keep` or
// `tail` means the input cannot be rebuilt from here on.
struct Request {
    std::optional<std::string> model;
    std::optional<std::string> shape_hash;
    std::optional<std::string> base;
    std::optional<std::uint64_t> keep;
    std::optional<std::vector<std::string>> tail;
    // The entry `base` names, once all records are in (nothing when none does).
    Entry<Request>* base_entry = nullptr;
};

struct Background {
    std::vector<std::uint64_t> evidence;
    std::optional<std::string> parent;
    // The entry `parent` names, once all records are in (nothing when none does).
    Entry<Background>* parent_entry = nullptr;
};

// One assistant record. Several of them may belong to one call, whose response is then put
// together from them in file order.
struct ModelResponse {
    std::vector<std::uint64_t> evidence;
    Response response;
    std::optional<std::string> request_ref, request_id, message_id, uuid, parent_uuid, model;
    std::uint64_t line = 0;
};

// The kind keeps equal strings of different origin apart. Its order also decides the order of the
// calls of one session before they are sorted by line: recorded requests first, then provider ids,
// then message ids.
enum class KeyKind { request, provider, message };
using CallKey = std::pair<KeyKind, std::string>;

// A table whose entries may be marked conflicting (nothing) for good.
using Table = std::map<CallKey, std::optional<std::string>>;
// A second, different value empties the entry. Any later value differs from the empty one, so the
// entry stays empty: a, b, a ends with nothing.
void record(Table& table, const CallKey& key, const std::optional<std::string>& value) {
    auto [it, inserted] = table.try_emplace(key, value);
    if (!inserted && it->second != value) it->second.reset();
}

bool has_gap(const Call& call, std::string_view text) {
    return std::find(call.gaps.begin(), call.gaps.end(), text) != call.gaps.end();
}

// The records of one session id. Identifiers are looked up within their own session only, so equal
// ids in two sessions never meet. finish() uses the tables up and is meant to run once.
struct Session {
    std::vector<ModelResponse> responses;
    Map<Request> requests;
    Map<std::vector<std::uint64_t>> shapes;
    Map<std::vector<std::uint64_t>> blobs;
    Map<Background> messages;

    void finish(Trace& trace);

  private:
    void link();
    void base_chain(Entry<Request>& own, Call& call, std::vector<std::string>& collected);
    void parent_chain(const ModelResponse& r, Call& call);

    // The number of the current walk, raised before each walk starts, so a new entry's visit of 0
    // never matches it.
    std::uint64_t walk_ = 0;
};

// Chains are walked once per call: each link is looked up once here instead.
void Session::link() {
    // The pointers hold because no table gains an entry after this. A link may lead to a voided
    // entry, which the walks have to check for themselves.
    for (auto& [id, entry] : requests)
        if (entry.value && entry.value->base)
            if (auto it = requests.find(*entry.value->base); it != requests.end())
                entry.value->base_entry = &it->second;
    for (auto& [uuid, entry] : messages)
        if (entry.value && entry.value->parent)
            if (auto it = messages.find(*entry.value->parent); it != messages.end())
                entry.value->parent_entry = &it->second;
}

// An entry visited twice, or more than kMaxChain entries, is a loop; a name no entry has
// ends the walk.
void Session::base_chain(Entry<Request>& own, Call& call, std::vector<std::string>& collected) {
    // A new number makes the marks of all earlier walks stale at once, so nothing has to be
    // cleared between calls.
    ++walk_;
    // How many leading messages of the next base's input are still needed. Hashes are collected
    // from the newest to the oldest, and finish() reads them backwards.
    std::uint64_t still_wanted = 0;
    bool is_base = false;
    Entry<Request>* current = &own;
    for (std::size_t steps = 1;; ++steps) {
        // Up to 128 entries are followed. What was collected before a loop, or before any other
        // gap below, stays in the call's input.
        if ((current && current->visit == walk_) || steps > kMaxChain) {
            call.gaps.emplace_back(gap::kBaseLoop);
            return;
        }
        // A base that no record names and a base whose records differed end the walk in the same
        // way.
        if (!current || !current->value) {
            call.gaps.emplace_back(gap::kNoBase);
            return;
        }
        current->visit = walk_;
        const Request& req = *current->value;
        if (!req.keep || !req.tail) {
            call.gaps.emplace_back(gap::kNoKeepTail);
            return;
        }
        const std::uint64_t keep = *req.keep;
        const std::vector<std::string>& tail = *req.tail;
        // `keep` comes from the file and may be huge. A plain sum could wrap: UINT64_MAX - 1 plus
        // a tail of 3 would give 1, and the input would look almost empty.
        const std::uint64_t total =
            keep > UINT64_MAX - tail.size() ? UINT64_MAX : keep + tail.size();
        // The call's own request needs its whole input; a base gives only the prefix that the
        // request after it kept.
        const std::uint64_t wanted = is_base ? still_wanted : total;
        // The later request keeps more messages than its base has, for instance 5 of an input of
        // 3. Nothing of this base is used, as its messages could not be placed for certain.
        if (wanted > total) {
            call.gaps.emplace_back(gap::kPrefixTooLong);
            return;
        }
        // Own request with keep 5 and tail 2: wanted 7, take 2, 5 still wanted. Its base with keep
        // 3 and tail 4: wanted 5, so the first 2 of its tail are taken and 3 are left for the next
        // base. The last 2 of that tail are not part of this call's input.
        const std::uint64_t take = wanted > keep ? wanted - keep : 0;
        // Cannot wrap below zero, as no step adds more than the room that is left.
        const std::uint64_t room = kMaxInput - collected.size();
        if (collected.size() < kMaxInput) {
            const std::uint64_t n = std::min(take, room);
            // The end of the wanted part goes in first, so that the oldest messages are the ones
            // dropped. With take 12 and room 10, tail[11] down to tail[2] are added.
            for (std::uint64_t j = take; j > take - n; --j) collected.push_back(tail[j - 1]);
        }
        still_wanted = std::min(wanted, keep);
        if (take > room) {
            call.gaps.emplace_back(gap::kInputTooLong);
            return;
        }
        // Tested before the limit, so an input of exactly 64 messages is complete and gets no gap.
        if (still_wanted == 0) return;
        if (collected.size() >= kMaxInput) {
            call.gaps.emplace_back(gap::kInputTooLong);
            return;
        }
        // Messages are still wanted but no base is named. A base that is named yet not found is
        // noted in the next round instead.
        if (!req.base) {
            call.gaps.emplace_back(gap::kBaseMissing);
            return;
        }
        current = req.base_entry;
        is_base = true;
    }
}

void Session::parent_chain(const ModelResponse& r, Call& call) {
    // Adds the background messages that led to this response, nearest first. It runs once for each
    // response of a call, so the same message may be added several times; the last step of
    // finish() drops the repeats.
    if (!r.parent_uuid) return;
    // Each response needs a number of its own: two responses of one call often share ancestors,
    // and passing those again must not look like a loop.
    ++walk_;
    const auto first = messages.find(*r.parent_uuid);
    Entry<Background>* current = first == messages.end() ? nullptr : &first->second;
    for (std::size_t steps = 1;; ++steps) {
        if ((current && current->visit == walk_) || steps > kMaxChain) {
            const bool noted = std::any_of(call.gaps.begin(), call.gaps.end(), [](const auto& g) {
                return g.find(gap::kParentChainWord) != std::string::npos;
            });
            if (!noted) call.gaps.emplace_back(gap::kParentLoop);
            return;
        }
        // Only user and attachment records have entries, so a parent of another type ends the walk
        // here without a gap.
        if (!current) return;
        current->visit = walk_;
        if (!current->value) {
            // Several responses of the call may reach the same voided parent; the gap is noted
            // once.
            if (!has_gap(call, gap::kVoidParent)) call.gaps.emplace_back(gap::kVoidParent);
            return;
        }
        const Background& bg = *current->value;
        call.evidence.insert(call.evidence.end(), bg.evidence.begin(), bg.evidence.end());
        if (!bg.parent) return;
        current = bg.parent_entry;
    }
}

void Session::finish(Trace& trace) {
    // Has to come first: the walks below follow the pointers and do not look up names.
    link();
    // An ordered map, so that the result does not depend on the hash order in which the requests
    // are visited.
    std::map<CallKey, Call> calls;

    // Step 1: one call per recorded request.
    for (auto& [id, entry] : requests) {
        Call call;
        call.id = id;
        call.line = entry.line;
        // A voided request still makes a call. Responses that name it then join that call and its
        // gap, rather than opening a new one that claims no request was recorded.
        if (!entry.value) {
            call.gaps.emplace_back(gap::kVoidRequest);
            calls.emplace(CallKey{KeyKind::request, id}, std::move(call));
            continue;
        }
        const Request& req = *entry.value;
        call.model = req.model;
        // Stays null when the request names no shape, when no record has that hash, or when the
        // records of that hash differed.
        const Entry<std::vector<std::uint64_t>>* shape = nullptr;
        if (req.shape_hash)
            if (auto s = shapes.find(*req.shape_hash); s != shapes.end() && s->second.value)
                shape = &s->second;
        if (shape) {
            bool system = false;
            bool tools = false;
            for (std::uint64_t index : *shape->value) {
                call.evidence.push_back(index);
                system = system || trace.evidence[index].kind == "instruction";
                tools = tools || trace.evidence[index].kind == "tools";
            }
            if (!system) call.gaps.emplace_back(gap::kNoSystem);
            if (!tools) call.gaps.emplace_back(gap::kNoTools);
        } else {
            call.gaps.emplace_back(gap::kNoShape);
        }
        std::vector<std::string> collected;
        base_chain(entry, call, collected);
        std::size_t missing = 0;
        // The walk collected the newest first, so going backwards puts the input in the order in
        // which it was sent.
        for (auto hash = collected.rbegin(); hash != collected.rend(); ++hash) {
            const auto blob = blobs.find(*hash);
            // A blob record without usable content counts as missing too, since the reader would
            // see nothing of that message.
            if (blob != blobs.end() && blob->second.value && !blob->second.value->empty()) {
                call.evidence.insert(call.evidence.end(), blob->second.value->begin(),
                                     blob->second.value->end());
            } else {
                ++missing;
            }
        }
        if (missing > 0)
            call.gaps.push_back(fmt::format(fmt::runtime(gap::kMissingBlobs), missing));
        calls.emplace(CallKey{KeyKind::request, id}, std::move(call));
    }

    // Step 2: which provider request each message id belongs to, and which recorded request
    // each provider or message id refers to.
    std::map<std::string, std::optional<std::string>> identity;
    Table refs;
    for (const ModelResponse& r : responses)
        if (r.message_id && r.request_id) {
            // Only responses that carry both identifiers teach this link. If one message id comes
            // with two different provider ids, the entry is emptied and leads nowhere.
            auto [it, inserted] = identity.try_emplace(*r.message_id, r.request_id);
            if (!inserted && it->second != r.request_id) it->second.reset();
        }
    for (const ModelResponse& r : responses) {
        if (!r.request_ref) continue;
        // The reference is filed under both identifiers, so that a response which lacks a
        // reference can find it through either.
        if (r.request_id) record(refs, {KeyKind::provider, *r.request_id}, r.request_ref);
        if (r.message_id) record(refs, {KeyKind::message, *r.message_id}, r.request_ref);
    }
    // What is known by message id is passed on to the provider id. If one response has message m1
    // and names request r1, and another has m1 and provider p1, then a third that has only p1 also
    // finds r1.
    for (const auto& [m, p] : identity) {
        if (!p) continue;
        const auto by_message = refs.find({KeyKind::message, m});
        if (by_message == refs.end()) continue;
        const std::optional<std::string> value = by_message->second;
        auto [it, inserted] = refs.try_emplace({KeyKind::provider, *p}, value);
        // An emptied message reference empties the provider's as well: a contradiction must not be
        // hidden by the one value that happened to be filed first.
        if (!inserted && (!value || it->second != value)) it->second.reset();
    }

    // Step 3: attach each response to a call.
    for (ModelResponse& r : responses) {
        const auto id_entry = r.message_id ? identity.find(*r.message_id) : identity.end();
        // The message id was seen with different provider ids, so it cannot tell which provider
        // request this response belongs to.
        const bool x = id_entry != identity.end() && !id_entry->second;
        // The response's own provider id, else the one that other responses with the same message
        // id agree on.
        std::optional<std::string> p = r.request_id;
        if (!p && id_entry != identity.end() && id_entry->second) p = id_entry->second;
        std::optional<std::string> ref;
        // Set when the references found for this response contradict each other. Each lookup below
        // runs only if those before it found neither a reference nor a contradiction.
        bool c = false;
        if (r.request_id) {
            if (auto it = refs.find({KeyKind::provider, *r.request_id}); it != refs.end()) {
                if (it->second) {
                    ref = it->second;
                    if (r.message_id) {
                        auto m = refs.find({KeyKind::message, *r.message_id});
                        // The provider id has one clear reference but the message id has another
                        // or an emptied one. `ref` stays set, yet the contradiction wins unless
                        // the response names its request itself.
                        if (m != refs.end() && m->second != it->second) c = true;
                    }
                } else {
                    c = true;
                }
            }
        }
        // The message id is asked second, for responses whose own provider id is missing or has no
        // reference on file.
        if (!ref && !c && r.message_id) {
            if (auto it = refs.find({KeyKind::message, *r.message_id}); it != refs.end()) {
                if (it->second)
                    ref = it->second;
                else
                    c = true;
            }
        }
        if (!ref && !c && p) {
            if (auto it = refs.find({KeyKind::provider, *p}); it != refs.end()) {
                if (it->second)
                    ref = it->second;
                else
                    c = true;
            }
        }
        // No reference and no provider id are left, only a message id known to be ambiguous;
        // grouping by it could mix different calls.
        if (!ref && !c && !p && x) c = true;

        CallKey key;
        // A reference in the response itself beats everything derived from other responses. A
        // contradiction among those then only adds a gap to the call.
        if (r.request_ref) {
            key = {KeyKind::request, *r.request_ref};
        } else if (c) {
            // The response joins no call. Its evidence stays in the trace under the conflict
            // label, and as no call refers to it, the builder's finish() moves it to the session.
            for (std::uint64_t index : r.evidence) trace.evidence[index].label = label::kConflict;
            continue;
        } else if (ref) {
            key = {KeyKind::request, *ref};
        } else if (p) {
            key = {KeyKind::provider, *p};
        } else {
            // The message id is sure to be set: convert() makes a response only when it has one of
            // the three identifiers, and the other two are ruled out by now.
            key = {KeyKind::message, *r.message_id};
        }
        auto [it, created] = calls.try_emplace(key);
        Call& call = it->second;
        // Also true for a response that names a request of which the history has no record; such a
        // call starts from the response alone.
        if (created) {
            call.id = key.second;
            call.line = r.line;
            call.model = r.model;
            call.gaps.emplace_back(gap::kNoRequest);
        }
        if ((c || x) && !has_gap(call, gap::kIdConflict)) call.gaps.emplace_back(gap::kIdConflict);
        if (!call.model) call.model = r.model;
        call.anchor_lines.push_back(r.line);
        if (r.uuid) call.anchor_ids.push_back(*r.uuid);
        call.evidence.insert(call.evidence.end(), r.evidence.begin(), r.evidence.end());
        if (!call.response) call.response.emplace();
        // Responses were stored in file order, so the parts of an answer are appended in the order
        // they were written.
        call.response->append(r.response);
        parent_chain(r, call);
    }

    // Step 4: hand the calls over.
    std::vector<std::uint32_t> turn_seen(trace.evidence.size(), 0);
    // Each call gets its own mark, beginning with 1, so a 0 means not seen yet and the vector
    // serves all calls without being cleared.
    std::uint32_t call_mark = 0;
    for (auto& [key, call] : calls) {
        ++call_mark;
        std::vector<std::uint64_t> kept;
        kept.reserve(call.evidence.size());
        bool has_response = false;
        for (std::uint64_t index : call.evidence) {
            const Evidence& item = trace.evidence[index];
            // Only background messages are made unique, as the parent walks of several responses
            // repeat them. Request evidence may repeat rightly: an input can contain the same
            // message twice.
            if (item.scope == "turn") {
                if (turn_seen[index] == call_mark) continue;
                turn_seen[index] = call_mark;
            }
            has_response = has_response || item.scope == "response";
            kept.push_back(index);
        }
        call.evidence = std::move(kept);
        if (!has_response) call.gaps.emplace_back(gap::kNoOutput);
        trace.calls.push_back(std::move(call));
    }
    // The entries are let go here, before the next session is joined, so that not all sessions'
    // tables are held to the end.
    responses.clear();
    requests.clear();
    shapes.clear();
    blobs.clear();
    messages.clear();
}

// The list is taken by value and handed back, so a caller can move it through repeated calls or
// pass an empty one to start.
std::vector<std::uint64_t> add(Trace& trace, std::vector<std::uint64_t> indices, std::uint64_t line,
                               std::string_view scope, std::string_view kind,
                               std::string_view label, std::string text) {
    indices.push_back(trace.add(line, scope, kind, label, std::move(text)));
    return indices;
}

// The text of a message: its content when that is a string, else the first part's text.
std::optional<std::string_view> message_text(std::optional<Json> content) {
    if (!content) return std::nullopt;
    if (auto s = as_text(*content)) return s;
    if (content->type() == dom::element_type::ARRAY) {
        const dom::array list(*content);
        // The size is tested first because the element is then taken without an error check. Later
        // parts are not looked at, so a message that begins with an image has no text here.
        if (list.size() > 0) return text_member(list.at(0).value_unsafe(), "text");
    }
    return std::nullopt;
}

// The flags are asked in this order: a compaction summary is the environment even if it is also
// marked as meta, and only a message with neither flag is split into its parts.
std::vector<std::uint64_t> user_evidence(Trace& trace, std::uint64_t line, Json rec) {
    const auto message = member(rec, "message");
    const auto content = message ? member(*message, "content") : std::nullopt;
    if (is_true(rec, "isCompactSummary")) {
        if (!content) return {};
        return add(trace, {}, line, "turn", "environment", label::kCompactSummary,
                   trace.review_text(*content));
    }
    if (is_true(rec, "isMeta")) {
        if (!content) return {};
        const auto text = message_text(content);
        const bool skill = text && text->size() >= 30 && text->starts_with(label::kSkillPrefix);
        return add(trace, {}, line, "turn", skill ? "skill" : "environment",
                   skill ? label::kSkillInjection : label::kSystemInjection,
                   trace.review_text(*content));
    }
    if (!message) return {};
    return message_parts(trace, line, "turn", *message);
}

std::vector<std::uint64_t> attachment_evidence(Trace& trace, std::uint64_t line, Json rec) {
    const auto attachment = member(rec, "attachment");
    const auto type = attachment ? text_member(*attachment, "type") : std::nullopt;
    if (!type) return {};
    const auto rendered = member(rec, "rendered");
    std::string_view kind;
    std::string_view caption;
    if (*type == "rag_result" || *type == "retrieval_result") {
        kind = "rag", caption = "检索材料";
    } else if (*type == "agent_memory" || *type == "relevant_memories") {
        kind = "memory", caption = "记忆材料";
    } else if (*type == "skill_listing") {
        kind = "skillCatalog", caption = "技能清单";
    } else if (*type == "invoked_skills") {
        kind = "skill", caption = "已调用技能记录";
    } else {
        // An attachment of an unlisted type is kept only if the record holds its rendered form;
        // its raw fields are not shown.
        if (!rendered) return {};
        return add(trace, {}, line, "turn", "environment", "会话附件",
                   trace.review_text(*rendered));
    }
    // The rendered form is preferred, and the raw attachment stands in for it when there is none.
    return add(trace, {}, line, "turn", kind, caption,
               trace.review_text(rendered ? *rendered : *attachment));
}

std::vector<std::uint64_t> shape_evidence(Trace& trace, std::uint64_t line, Json shape) {
    std::vector<std::uint64_t> out;
    if (auto system = member(shape, "system")) {
        // Accepts both a plain string and an object with a `text` member. Whatever does not come
        // down to a string is skipped and makes no item, so finish() may then note that the system
        // prompt is missing.
        const auto one = [&](Json element) {
            Json text = element;
            if (auto t = member(element, "text")) text = *t;
            if (as_text(text))
                out = add(trace, std::move(out), line, "request", "instruction",
                          label::kSystemPrompt, trace.review_text(text));
        };
        if (system->type() == dom::element_type::ARRAY) {
            for (Json element : dom::array(*system)) one(element);
        } else if (system->type() == dom::element_type::STRING) {
            one(*system);
        }
    }
    if (auto tools = member(shape, "tools"); tools && tools->type() == dom::element_type::ARRAY) {
        const dom::array list(*tools);
        // An empty list still makes an item. Without it, finish() could not tell a request that
        // offered no tools from one whose tools were not recorded.
        if (list.size() == 0) {
            out = add(trace, std::move(out), line, "request", "tools", label::kTools, "[]");
        } else {
            for (Json tool : list) {
                const auto name = text_member(tool, "name");
                out = add(trace, std::move(out), line, "request", "tools",
                          name ? *name : label::kUnnamed, trace.review_text(tool));
            }
        }
    }
    return out;
}

Request request_of(Json rec) {
    Request req;
    if (auto params = member(rec, "params")) req.model = present(*params, "model");
    req.shape_hash = present(rec, "shapeHash");
    req.base = present(rec, "base");
    // The parser reports an integer as signed whenever it fits and as unsigned only above that
    // range, so both types are accepted. A negative or fractional number leaves `keep` unset.
    if (auto keep = member(rec, "keep")) {
        if (keep->type() == dom::element_type::UINT64) req.keep = uint64_t(*keep);
        if (keep->type() == dom::element_type::INT64 && int64_t(*keep) >= 0)
            req.keep = static_cast<std::uint64_t>(int64_t(*keep));
    }
    if (auto tail = member(rec, "tail"); tail && tail->type() == dom::element_type::ARRAY) {
        std::vector<std::string> hashes;
        // One item that is not a string discards the whole list: base_chain() counts positions in
        // it, and a list with a hole would shift every message after the hole. An empty list is
        // valid.
        bool valid = true;
        for (Json item : dom::array(*tail)) {
            auto text = as_text(item);
            if (!text) {
                valid = false;
                break;
            }
            hashes.emplace_back(*text);
        }
        if (valid) req.tail = std::move(hashes);
    }
    return req;
}

}  // namespace

std::vector<std::uint64_t> message_parts(Trace& trace, std::uint64_t line, std::string_view scope,
                                         Json message) {
    std::vector<std::uint64_t> out;
    const auto content = member(message, "content");
    if (!content) return out;
    const auto role = text_member(message, "role");
    const std::string_view base_label = role ? *role : label::kUnknownRole;
    // In session scope the role decides, so an assistant message without identifiers still counts
    // as output. In request scope everything is input, earlier assistant messages included.
    const std::string_view base_kind =
        scope == "response" || (scope == "session" && role == "assistant") ? "output" : "input";
    const auto part = [&](Json element) {
        const auto type = text_member(element, "type");
        std::string_view kind = base_kind;
        std::string_view caption = base_label;
        std::string text;
        if (type == "text") {
            const auto t = member(element, "text");
            text = context_preview(t ? *t : element);
        } else if (type == "image" || type == "document") {
            text = label::kAttachmentOmitted;
        } else if (type == "tool_use") {
            caption = label::kToolCall;
            text = context_preview(element);
        } else if (type == "thinking" || type == "redacted_thinking") {
            caption = label::kReasoning;
            const auto t = member(element, "thinking");
            text = context_preview(t ? *t : element);
        } else if (type == "tool_result") {
            // Replaces the kind whatever the scope is, and carries the id of the tool call as its
            // label so that result and call can be matched.
            kind = "toolResult";
            caption = text_member(element, "tool_use_id").value_or("");
            text = context_preview(element);
        } else {
            text = context_preview(element);
        }
        out.push_back(trace.add(line, scope, kind, caption, std::move(text)));
    };
    if (content->type() == dom::element_type::ARRAY) {
        std::size_t n = 0;
        for (Json element : dom::array(*content)) {
            // `n` goes past the limit only if a further part exists: 64 parts leave it at 64 and
            // add no note, while the 65th leaves it at 65 and does.
            if (n++ == kMaxParts) break;
            part(element);
        }
        if (n > kMaxParts)
            out.push_back(
                trace.add(line, scope, base_kind, base_label, std::string(label::kTooManyParts)));
    } else {
        // A content that is a plain string has no type, so it falls through to the general preview
        // with the role as its label.
        part(*content);
    }
    return out;
}

namespace {

// Names the table or list into which the builder puts a record; `other` covers records that give
// no evidence.
enum class Kind : std::uint8_t { other, message, session_output, response, request, blob, shape };

// What one history record gives the trace, worked out apart from every other record; its
// evidence is numbered from 0 until the record is taken.
struct LineFacts {
    // False for a line that was blank, unreadable or skipped; the builder then ignores the facts
    // altogether.
    bool parsed = false;
    bool typed = false;
    std::uint64_t line = 0;
    // Empty when the record names no session; all such records share one.
    std::string sid;
    bool boundary = false;
    std::optional<std::string> boundary_uuid;
    bool compact_summary = false;
    std::optional<Summary> summary;
    std::optional<std::string> summary_parent;
    Kind kind = Kind::other;
    std::string key;
    util::Sha256Digest digest{};
    // A small trace of this record's own, so that converting it needs neither the shared trace nor
    // a lock.
    Trace part;
    std::vector<std::uint64_t> indices;
    std::optional<std::string> parent;
    // Set for a request and a response record only: the lines converted ahead of the reader
    // are many, and most are neither.
    std::unique_ptr<Request> request;
    std::unique_ptr<ModelResponse> response;
};

// Depends on the record alone. Everything that needs other records, such as repeats, compaction
// boundaries and joins, is left to the builder, so lines can be converted in any order.
void convert(Json v, std::uint64_t line, bool review, LineFacts& out) {
    // Set before the type is looked at: a record without a type still opens its session when it is
    // taken.
    out.parsed = true;
    out.line = line;
    out.sid = present(v, "sessionId").value_or("");
    const auto type = text_member(v, "type");
    if (!type) return;
    out.typed = true;
    Trace& part = out.part;
    part.review = review;

    if (*type == "system") {
        if (text_member(v, "subtype") == "compact_boundary") {
            out.boundary = true;
            out.boundary_uuid = present(v, "uuid");
        }
        return;
    }
    // Does not return: the summary record fills a compaction event here and also goes on below as
    // a background message, which later responses may have as an ancestor.
    if (*type == "user" && is_true(v, "isCompactSummary")) {
        out.compact_summary = true;
        const auto message = member(v, "message");
        if (auto text = message_text(message ? member(*message, "content") : std::nullopt))
            out.summary = summary(line, *text);
        out.summary_parent = present(v, "parentUuid");
    }
    if (*type == "user" || *type == "attachment") {
        auto uuid = present(v, "uuid");
        // Without a uuid no response could reach the message as its parent, so it is left out.
        if (!uuid) return;
        out.kind = Kind::message;
        out.key = std::move(*uuid);
        // The digest covers the whole record here and for requests, but only the content for blobs
        // and shapes, where the other fields may differ without making a conflict.
        out.digest = digest_of(v);
        out.indices =
            *type == "user" ? user_evidence(part, line, v) : attachment_evidence(part, line, v);
        out.parent = present(v, "parentUuid");
    } else if (*type == "assistant") {
        const auto message = member(v, "message");
        auto model = message ? present(*message, "model") : std::nullopt;
        // These entries were not produced by the model, so they must not become calls.
        if (model == "<synthetic>" || is_true(v, "isApiErrorMessage")) return;
        auto request_ref = present(v, "requestRef");
        auto request_id = present(v, "requestId");
        auto message_id = message ? present(*message, "id") : std::nullopt;
        // With no identifier there is nothing to join by. The text is still kept, as output of the
        // session.
        if (!request_ref && !request_id && !message_id) {
            out.kind = Kind::session_output;
            if (message) out.indices = message_parts(part, line, "session", *message);
            return;
        }
        out.kind = Kind::response;
        out.response = std::make_unique<ModelResponse>();
        ModelResponse& r = *out.response;
        r.request_ref = std::move(request_ref);
        r.request_id = std::move(request_id);
        r.message_id = std::move(message_id);
        if (message) {
            out.indices = message_parts(part, line, "response", *message);
            r.response = native::response_items(member(*message, "content"));
        }
        r.uuid = present(v, "uuid");
        r.parent_uuid = present(v, "parentUuid");
        r.model = std::move(model);
        r.line = line;
    } else if (*type == "api-request") {
        auto id = present(v, "id");
        if (!id) return;
        out.kind = Kind::request;
        out.key = std::move(*id);
        // Taken over the whole record, so a request repeated with any change at all voids its id.
        out.digest = digest_of(v);
        out.request = std::make_unique<Request>(request_of(v));
    } else if (*type == "api-request-blob") {
        auto hash = present(v, "hash");
        if (!hash) return;
        const auto message = member(v, "message");
        out.kind = Kind::blob;
        out.key = std::move(*hash);
        out.digest = digest_of(message);
        if (message) out.indices = message_parts(part, line, "request", *message);
    } else if (*type == "api-request-shape") {
        auto hash = present(v, "shapeHash");
        if (!hash) return;
        const auto shape = member(v, "shape");
        out.kind = Kind::shape;
        out.key = std::move(*hash);
        out.digest = digest_of(shape);
        if (shape) out.indices = shape_evidence(part, line, *shape);
    }
}

// What taking a record's facts builds (engine/session_budget.hpp): its evidence and
// summary, the entry its key makes in the session's tables, and the call a request or a
// response becomes once all records are in. A repeated record builds less than it is
// charged; it is rare in real histories.
constexpr std::uint64_t kEntryCost = 768;
constexpr std::uint64_t kCallCost = 768;
// A session's tables, and its identity kept twice.
constexpr std::uint64_t kSessionCost = sizeof(Session) + 256;
// The identities that join a response to its call are kept by the response, again in the
// tables that join them, in the call's key, in its name and in the answer: a file may make
// them as long as its lines, so each counts that often.
constexpr std::uint64_t kResponseIdCopies = 5;
// A request's key is its entry's, its call's and that call's name, and is written out.
constexpr std::uint64_t kRequestKeyCopies = 4;

// Counts 32 bytes and the length for each text that is present: a text of 3 bytes and an absent
// one cost 35.
std::uint64_t strings_cost(std::initializer_list<const std::optional<std::string>*> texts) {
    std::uint64_t n = 0;
    for (const std::optional<std::string>* text : texts)
        if (*text) n += 32 + (*text)->size();
    return n;
}

// Has to run before the facts are taken, because taking moves their contents away. A message with
// a key and a parent of 36 bytes each costs 768 + 72 + 68 = 908, plus its evidence.
std::uint64_t facts_cost(const LineFacts& f) {
    if (!f.typed) return 0;
    std::uint64_t n = f.indices.size() * 16;
    for (const Evidence& item : f.part.evidence) n += read_cost(item);
    if (f.boundary) n += kEntryCost + strings_cost({&f.boundary_uuid});
    if (f.compact_summary) n += kEntryCost + (f.summary ? 2 * f.summary->text.size() : 0);
    switch (f.kind) {
        case Kind::other:
        case Kind::session_output:
            break;
        case Kind::message:
            n += kEntryCost + 2 * f.key.size() + strings_cost({&f.parent});
            break;
        case Kind::response: {
            const ModelResponse& r = *f.response;
            // The uuid is the call's anchor too, and the model its model.
            n += kCallCost + sizeof(ModelResponse) + read_cost(r.response) +
                 kResponseIdCopies * strings_cost({&r.request_ref, &r.request_id, &r.message_id}) +
                 2 * strings_cost({&r.uuid, &r.model}) + strings_cost({&r.parent_uuid});
            break;
        }
        case Kind::request: {
            const Request& req = *f.request;
            n += kEntryCost + kCallCost + kRequestKeyCopies * f.key.size() +
                 strings_cost({&req.model, &req.shape_hash, &req.base});
            // A tail can hold any number of hashes, so it is counted by its items and not as part
            // of the fixed cost.
            if (req.tail)
                for (const std::string& hash : *req.tail) n += 32 + hash.size();
            break;
        }
        case Kind::blob:
        case Kind::shape:
            n += kEntryCost + f.key.size();
            break;
    }
    return n;
}

// Takes the records of one history in file order.
class Builder {
  public:
    explicit Builder(bool review) { trace_.review = review; }

    // Takes one record's facts; answers what the session it names costs when it is the first
    // record of that session, which its facts' cost does not count.
    std::uint64_t take(LineFacts& f) {
        if (!f.parsed) return 0;
        // The session is opened even for a record without a type. The order of first appearance is
        // kept apart because the map has none.
        auto [found, fresh] = sessions_.try_emplace(f.sid);
        if (fresh) order_.push_back(f.sid);
        const std::uint64_t opened = fresh ? kSessionCost + 2 * f.sid.size() : 0;
        Session& session = found->second;
        if (!f.typed) return opened;
        if (f.boundary) {
            // The index is noted before the event is added, so it is that of the event about to be
            // appended. An index is used and not a pointer, as the list of events may move when it
            // grows.
            if (f.boundary_uuid) boundaries_[{f.sid, *f.boundary_uuid}] = trace_.events.size();
            trace_.events.emplace_back(CompactionEvent{f.line, std::nullopt, std::nullopt});
        }
        if (f.compact_summary) {
            // A summary belongs to the boundary that its parent uuid names within the same
            // session, and that boundary has to come earlier in the file. The first summary a
            // boundary gets stays.
            const auto boundary =
                f.summary_parent ? boundaries_.find({f.sid, *f.summary_parent}) : boundaries_.end();
            if (boundary != boundaries_.end()) {
                auto& event = std::get<CompactionEvent>(trace_.events[boundary->second]);
                if (!event.summary) event.summary = std::move(f.summary);
            } else {
                // No known boundary: the summary becomes an event of its own, at its own line.
                trace_.events.emplace_back(
                    CompactionEvent{f.line, std::nullopt, std::move(f.summary)});
            }
        }
        switch (f.kind) {
            case Kind::other:
                break;
            case Kind::message: {
                Entry<Background>* entry = nullptr;
                // A repeated record stops here with its evidence unclaimed, so the same message
                // does not appear twice in the trace.
                if (!enter(session.messages, f.key, f.digest, f.line, entry)) break;
                Background bg;
                bg.evidence = adopt(f);
                bg.parent = std::move(f.parent);
                entry->value = std::move(bg);
                break;
            }
            case Kind::session_output:
                // The indices are not needed: no call will refer to this evidence, and finish()
                // leaves it to the session.
                adopt(f);
                break;
            case Kind::response:
                f.response->evidence = adopt(f);
                // Responses are not checked for repeats: several records with the same message id
                // are normal, as each may hold another part of the answer.
                session.responses.push_back(std::move(*f.response));
                break;
            case Kind::request: {
                Entry<Request>* entry = nullptr;
                if (enter(session.requests, f.key, f.digest, f.line, entry))
                    entry->value = std::move(*f.request);
                break;
            }
            case Kind::blob:
            case Kind::shape: {
                Entry<std::vector<std::uint64_t>>* entry = nullptr;
                auto& map = f.kind == Kind::blob ? session.blobs : session.shapes;
                if (enter(map, f.key, f.digest, f.line, entry)) entry->value = adopt(f);
                break;
            }
        }
        return opened;
    }

    // Sessions are joined in the order in which they first appeared. The trace is moved out at the
    // end, so this can be called only once.
    Trace finish() {
        for (const std::string& sid : order_) sessions_[sid].finish(trace_);
        std::vector<bool> referenced(trace_.evidence.size(), false);
        for (const Call& call : trace_.calls)
            for (std::uint64_t index : call.evidence) referenced[index] = true;
        // Evidence that no call uses, whatever scope it was read with, is shown as the session's.
        // It has to wait until all sessions have built their calls.
        for (std::size_t i = 0; i < trace_.evidence.size(); ++i)
            if (!referenced[i]) trace_.evidence[i].scope = "session";
        // Puts the calls of all sessions into one order by line. Being stable, it leaves calls of
        // the same line in the order in which their sessions produced them.
        std::stable_sort(trace_.calls.begin(), trace_.calls.end(),
                         [](const Call& a, const Call& b) { return a.line < b.line; });
        return std::move(trace_);
    }

  private:
    // The record's evidence appended to the trace; answers its indices there.
    std::vector<std::uint64_t> adopt(LineFacts& f) {
        // With 10 items already in the trace, a record's indices 0 and 1 become 10 and 11. The
        // shift must be read before the items are appended.
        const std::uint64_t shift = trace_.evidence.size();
        for (Evidence& item : f.part.evidence) trace_.evidence.push_back(std::move(item));
        for (std::uint64_t& index : f.indices) index += shift;
        return std::move(f.indices);
    }

    Trace trace_;
    std::vector<std::string> order_;
    std::unordered_map<std::string, Session> sessions_;
    // From session id and boundary uuid to the position of that compaction event in the trace.
    std::map<std::pair<std::string, std::string>, std::size_t> boundaries_;
};

// One line as both readings of the history need it, and what taking it builds.
struct LineResult {
    LineFacts facts;
    std::unique_ptr<native::claude::HistoryFacts> native;  // when recordings are read too
    std::uint64_t cost = 0;
};

}  // namespace

// Reads the history alone, one line after another on the calling thread. A read error discards
// what was built, while running out of budget keeps it as a partial trace.
std::expected<Trace, std::string> parse_mode(util::LineReader& lines, bool review) {
    // What the trace holds is held to the read's part of the process's budget; past it the
    // trace stops where reading stopped and says so (engine/session_budget.hpp).
    const engine::SessionBudget::Scope budget(0);
    engine::SessionBudget::Read& account = *budget;
    Builder builder(review);
    Records records(lines);
    while (!account.cut()) {
        auto rec = records.next();
        if (!rec) break;
        LineFacts facts;
        convert(rec->value, rec->line, review, facts);
        // The charge comes before the take: a record that no longer fits is left out whole. The
        // cost of a new session is known only afterwards and is charged then.
        if (!account.charge(facts_cost(facts))) break;
        (void)account.charge(builder.take(facts));
    }
    if (auto error = records.error()) return std::unexpected(*error);
    Trace trace = builder.finish();
    trace.partial = account.cut();
    return trace;
}

// A compressed history is read line by line, a plain one in parallel chunks. Both ways share the
// two lambdas below, so the same lines give the same trace.
Read read_with_recordings(HistoryReader& history,
                          const std::optional<std::filesystem::path>& recordings, bool review,
                          std::uint64_t from_line) {
    // What the trace and the recordings' index hold is held to the read's part of the
    // process's budget; past it no more lines are read, and the trace says it stops there
    // (engine/session_budget.hpp). The recorded bodies read after charge the same account.
    const engine::SessionBudget::Scope budget(history.compressed() ? history.size_hint() * 8
                                                                   : history.size_hint());
    engine::SessionBudget::Read& account = *budget;
    Builder builder(review);
    native::claude::HistoryIndex index;
    const bool native_too = recordings.has_value();
    std::optional<std::string> error;

    const auto convert_line = [&](util::json::Parser& parser, std::string_view text,
                                  std::size_t room, std::uint64_t line, LineResult& out) {
        // Lines in flight once the read is cut are never taken.
        if (util::is_blank(text) || account.cut() || line < from_line) return;
        const auto value = parser.parse(text, room);
        if (!value) return;
        convert(*value, line, review, out.facts);
        // Worked out here, while the facts are still whole; in a parallel read this also keeps the
        // counting off the thread that takes the lines.
        out.cost = facts_cost(out.facts);
        if (native_too) {
            out.native = std::make_unique<native::claude::HistoryFacts>();
            // Works on the same parsed value, so the line is parsed once for both readings. The
            // response already built for the trace is passed along when the record has one.
            native::claude::collect(
                *value, line, *out.native,
                out.facts.kind == Kind::response ? &out.facts.response->response : nullptr);
            out.cost += native::claude::held_cost(*out.native);
        }
    };
    const auto take = [&](LineResult& r) {
        // The line is paid for as a whole, trace and index together, so both end at the same
        // record when the budget runs out.
        if (account.cut() || !account.charge(r.cost)) return;
        (void)account.charge(builder.take(r.facts));
        if (r.native) index.take(*r.native);
    };

    if (history.compressed()) {
        util::json::Parser parser;
        util::LineReader& lines = history.lines();
        while (!account.cut()) {
            const auto text = lines.next();
            if (!text) break;
            LineResult r;
            convert_line(parser, *text, lines.capacity_after(*text), lines.line_number(), r);
            take(r);
        }
        if (lines.failed())
            error = lines.error().empty() ? std::string("read failed") : lines.error();
    } else {
        // Lines convert on the data-parallel pool while the next chunk is read; they are
        // taken in file order, so the answer is the one a reading in turn gives.
        tbb::enumerable_thread_specific<util::json::Parser> parsers;
        std::string failure;
        const bool ok = engine::read_lines_in_parallel<LineResult>(
            history.fd(), history.size_hint(),
            [&](std::string_view text, std::size_t room, std::uint64_t line, LineResult& out) {
                // Each worker thread has a parser of its own, because a parser holds the document
                // it last read.
                convert_line(parsers.local(), text, room, line, out);
            },
            take, &failure, [&] { return account.cut(); });
        if (!ok) error = failure.empty() ? std::string("read failed") : failure;
    }

    Read out;
    // A history that could not be read to its end gives no trace, and its recordings are not read
    // either.
    if (error) {
        out.history = std::unexpected(std::move(*error));
        return out;
    }
    // Noted before the recordings are read. They charge the same account and may exhaust it, which
    // would wrongly mark a complete history as partial.
    const bool cut = account.cut();
    // The history's calls are joined while the recorded bodies are read.
    if (native_too && !index.assistants.empty()) {
        // The two sides share no state: one works on the builder, the other on the index. get()
        // waits for the join to end, which it must, as the lambda refers to the local builder.
        auto joined = engine::run_beside([&] { return builder.finish(); });
        out.recorded = native::claude::read_recordings(*recordings, index, review);
        out.history = joined.get();
    } else {
        out.history = builder.finish();
    }
    out.history->partial = cut;
    return out;
}

}  // namespace llm_trace::claude
