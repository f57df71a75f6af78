#include "sessions/read_answer.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "engine/memory.hpp"
#include "engine/session_budget.hpp"
#include "engine/stages.hpp"
#include "host/runtime.hpp"
#include "types/json.hpp"
#include "util/hash_behind.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"
#include "watch/digest.hpp"

namespace sessions::session {

namespace {

// An upper estimate of the length of `msgs` written out, so that their buffer
// is reserved once. Reserved pages that are never written cost no memory.
std::size_t estimate_messages(std::span<const types::Msg> msgs, std::size_t path_size) {
    std::size_t total = 0;
    for (const types::Msg& m : msgs) total += types::estimated_json_size(m, path_size);
    return total;
}

// The same for the whole answer. A long transcript is summed on the pool: one
// sweep over every block of a hundred thousand messages is memory-bound work.
std::size_t estimate_answer(const std::vector<types::Msg>& msgs, std::size_t path_size) {
    const std::span<const types::Msg> all(msgs);
    const std::size_t body = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, all.size(), 1024), std::size_t{0},
        [&](const tbb::blocked_range<std::size_t>& r, std::size_t sum) {
            return sum + estimate_messages(all.subspan(r.begin(), r.size()), path_size);
        },
        std::plus<>());
    return 256 + path_size + body;
}

// Whether the estimate of the whole answer (as estimate_answer sums it) reaches
// `bytes`: summed only as far as that takes, so that a large answer that goes
// out in pieces does not wait for a sweep over every message first.
bool estimate_reaches(std::span<const types::Msg> msgs, std::size_t path_size, std::size_t bytes) {
    std::size_t total = 256 + path_size;
    for (const types::Msg& m : msgs) {
        if (total >= bytes) return true;
        total += types::estimated_json_size(m, path_size);
    }
    return total >= bytes;
}

}  // namespace

// The two digests below are outside the anonymous namespace: the answer keeps one
// across the messages it takes while the source reads (ReadAnswer::Taken).

using Span = std::pair<std::size_t, std::size_t>;

// The watch digest of an answer's messages, fed one message's bytes at a time:
// each message followed by a line feed, and the first prefix of messages whose
// digest is the one the page matched, if any.
class MessageDigest {
  public:
    explicit MessageDigest(const std::optional<util::Sha256Digest>& match) : match_(match) {}

    void add(const char* bytes, std::size_t size) {
        hash_.update(bytes, size);
        hash_.update("\n", 1);
        ++count_;
        if (match_ && !prefix_ && hash_.peek() == *match_) prefix_ = count_;
    }

    // The messages at `spans` of `base`, which lie one after another with one
    // comma between each two. Each comma stands in for the line feed the digest
    // puts there while the run is hashed in one call, and is put back after: two
    // calls per message, each with its partial block, are spared on the one
    // thread that every byte of the answer passes. The caller must be the only
    // one to touch those bytes meanwhile. The prefix match needs the digest
    // after every message, and takes them one by one, as does a run laid out
    // otherwise.
    void add_run(char* base, std::span<const Span> spans) {
        if (spans.empty()) return;
        bool joined = !match_;
        for (std::size_t k = 0; joined && k + 1 < spans.size(); ++k)
            joined = spans[k].second + 1 == spans[k + 1].first && base[spans[k].second] == ',';
        if (!joined) {
            for (const auto& [begin, end] : spans) add(base + begin, end - begin);
            return;
        }
        for (std::size_t k = 0; k + 1 < spans.size(); ++k) base[spans[k].second] = '\n';
        hash_.update(base + spans.front().first, spans.back().second - spans.front().first);
        hash_.update("\n", 1);
        for (std::size_t k = 0; k + 1 < spans.size(); ++k) base[spans[k].second] = ',';
        count_ += spans.size();
    }

    watch::SerializedDigest finish() {
        watch::SerializedDigest out;
        out.digest = hash_.finish();
        if (match_)
            out.matched = *match_ == out.digest ? std::optional<std::uint64_t>(count_) : prefix_;
        return out;
    }

  private:
    const std::optional<util::Sha256Digest>& match_;
    util::Sha256 hash_;
    std::uint64_t count_ = 0;
    std::optional<std::uint64_t> prefix_;
};

// Hashes the messages of an answer behind the writer (util::HashBehind) while
// the answer is still being written. The writer publishes the spans of
// messages once their bytes are final; before the answer's buffer has to move,
// the writer waits until the hasher has caught up, so the hasher never reads
// memory that is being moved. A run's separating commas are line feeds while it
// is hashed (MessageDigest::add_run): published bytes are final, and nothing
// else looks at them before the answer is done.
class DigestBehind {
  public:
    explicit DigestBehind(const std::optional<util::Sha256Digest>& match) : digest_(match) {}

    // The next messages, at these spans of the buffer at `base`. They are
    // handed to the hasher in runs of some hundred KiB: waking it for every
    // message would cost more than hashing the message.
    void publish(char* base, std::span<const Span> spans) {
        if (spans.empty()) return;
        if (base != ready_base_) hand_over();
        ready_base_ = base;
        ready_.insert(ready_.end(), spans.begin(), spans.end());
        ready_bytes_ += spans.back().second - spans.front().first;
        if (ready_bytes_ >= kHandOver) hand_over();
    }

    // Waits until every published span has been hashed.
    void quiesce() {
        hand_over();
        hasher_.settle();
    }

    watch::SerializedDigest finish() {
        quiesce();
        return digest_.finish();
    }

  private:
    static constexpr std::size_t kHandOver = std::size_t{256} << 10;

    void hand_over() {
        if (ready_.empty()) return;
        hasher_.push([this, base = ready_base_, spans = std::move(ready_)] {
            digest_.add_run(base, spans);
        });
        ready_ = {};
        ready_bytes_ = 0;
    }

    // The hasher's, from the first push until it settles.
    MessageDigest digest_;
    // The writer's side: what it has published and not yet handed over.
    char* ready_base_ = nullptr;
    std::vector<Span> ready_;
    std::size_t ready_bytes_ = 0;
    // Last: its thread ends before the digest goes.
    util::HashBehind hasher_;
};

namespace {

// Below this size the answer is written first and hashed after.
constexpr std::size_t kDigestBehindFrom = 4u << 20;

// From this estimated size on, an answer goes out in pieces where it can.
constexpr std::size_t kStreamFrom = 4u << 20;

// Messages per piece of a large answer that one worker serialises.
constexpr std::size_t kPieceMessages = 128;

// Messages in the first pieces of a streamed answer. Its one hasher takes the pieces in
// order and is the slowest step: it waits for the first piece, so that piece is kept
// short, and the pieces grow from there as the workers get ahead of the hasher.
constexpr std::size_t kFirstPieceMessages = 8;

// Runs of consecutive messages serialised on the data-parallel pool. A piece's
// text begins with the comma that separates it from the piece before (none for
// the first message); its spans locate each message in it, comma excluded.
struct Piece {
    static constexpr std::size_t kLate = static_cast<std::size_t>(-1);
    std::size_t first = 0;
    std::size_t last = 0;
    std::string json;
    std::vector<Span> spans;
    // Where the piece's text goes in the answer (the non-streamed one), or kLate.
    std::size_t at = kLate;
    // What its messages cost the read that built them (types::estimated_read_cost), where
    // the writer counts it.
    std::uint64_t cost = 0;
};

// No cost is counted (write_piece).
constexpr std::size_t kUncosted = static_cast<std::size_t>(-1);

// Gives the buffer that the piece of messages [first, last) is written into.
using PieceBuffer = std::function<std::string(std::size_t first, std::size_t last)>;

// Writes the messages of `piece` into it (into what `buffer` gives, when given, or a
// fresh string) and frees each once written.
// `continues`: messages come before `msgs` in the answer, so the first one is
// separated from them too. With a `cost_path` (the size of the path the reader costed
// messages with), what each message cost its read is added up before it goes.
void write_piece(Piece& piece, std::span<types::Msg> msgs, const PieceBuffer& buffer,
                 bool continues, std::size_t cost_path) {
    piece.spans.reserve(piece.last - piece.first);
    if (buffer) piece.json = buffer(piece.first, piece.last);
    util::json::Writer pw(piece.json);
    for (std::size_t i = piece.first; i < piece.last; ++i) {
        if (i != 0 || continues) pw.raw(",");
        const std::size_t begin = pw.offset();
        types::write_json(pw, msgs[i]);
        piece.spans.emplace_back(begin, pw.offset());
        if (cost_path != kUncosted) piece.cost += types::estimated_read_cost(msgs[i], cost_path);
        // Made anew rather than assigned an empty one: an assigned string keeps its buffer.
        std::destroy_at(&msgs[i]);
        std::construct_at(&msgs[i]);
    }
    (void)pw.flush();
}

using PiecePtr = std::shared_ptr<Piece>;

// Cuts the next piece of messages from `next` on (none once `more`, when given, says
// false); the pipelines write it on the pool. Pieces hold kPieceMessages each; with
// `first_piece` smaller, the first ones are cut that small and each one after the size of
// all before it, up to kPieceMessages.
struct PieceCutter {
    std::span<types::Msg> msgs;
    std::size_t& next;
    const std::function<bool()>& more;
    std::size_t first_piece = kPieceMessages;

    PiecePtr operator()() const {
        if (next == msgs.size() || (more && !more())) return nullptr;
        auto piece = std::make_shared<Piece>();
        piece->first = next;
        const std::size_t count =
            std::clamp(next, std::min(first_piece, kPieceMessages), kPieceMessages);
        piece->last = std::min(next + count, msgs.size());
        next = piece->last;
        return piece;
    }
};

// The stage that writes a piece cut by PieceCutter.
auto write_pieces(std::span<types::Msg> msgs, const PieceBuffer& buffer, bool continues = false,
                  std::size_t cost_path = kUncosted) {
    return engine::parallel([msgs, &buffer, continues, cost_path](PiecePtr& piece) {
        write_piece(*piece, msgs, buffer, continues, cost_path);
    });
}

// Serialises `msgs` in pieces, each written on the pool, the first ones short, and
// hands every piece in order to `deliver`, a serial stage. Each message is freed once
// written; at most a few pieces per worker are in flight. No piece is started once
// `more` says false. A piece is written into what `buffer` gives.
void serialize_in_pieces(std::vector<types::Msg>& msgs, const std::function<bool()>& more,
                         const std::function<void(PiecePtr)>& deliver, const PieceBuffer& buffer,
                         std::size_t cost_path) {
    std::size_t next = 0;
    const std::size_t tokens =
        2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    engine::run_stages(tokens, PieceCutter{msgs, next, more, kFirstPieceMessages},
                       write_pieces(msgs, buffer, false, cost_path),
                       engine::in_order([&](PiecePtr& piece) { deliver(std::move(piece)); }));
}

// Hashes the pieces of a streamed answer in order on a thread of its own, and
// hands each to a second thread that gives it to the stream. The hash is the
// slowest step of a large read: as a serial stage of the data-parallel pipeline
// it passed from worker to worker, with idle workers spinning beside it, while
// on its own thread it runs without a break as the workers write the pieces
// ahead of it. The stream waits while its peer lags; the hasher never does: it
// goes on with what the workers wrote while the handing over waits, and it is
// the workers that wait once too much is hashed and unsent.
// Once the stream refuses a piece, `alive` turns false and later pieces are
// dropped unhashed.
// Under a read's account of the session budget, the read gives back, piece by
// piece, what the written messages held beyond their text, and then the text once
// the stream took it: the reads that wait get that room as the answer leaves.
// (Written ahead of a slow peer instead, the freed messages stayed with the
// allocator while the text took fresh memory beside them: a higher peak.)
class PieceSender {
  public:
    PieceSender(host::AnswerStream& stream, MessageDigest& digest, std::atomic<bool>& alive,
                engine::SessionBudget::Read* account)
        : stream_(stream), digest_(digest), alive_(alive), account_(account), writer_([this] {
              write();
          }) {}
    ~PieceSender() { finish(); }

    PieceSender(const PieceSender&) = delete;
    PieceSender& operator=(const PieceSender&) = delete;

    // In order; waits while the hasher is a few pieces behind, or while much of
    // what it hashed is still to be handed over. The workers write far faster
    // than one thread hashes: a longer queue would only hold memory.
    void push(PiecePtr piece) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return hashed_bytes_ < kHashed; });
        }
        if (account_ != nullptr) {
            // The emptied messages stay in their list until the answer is done.
            const std::uint64_t kept =
                piece->json.size() + (piece->last - piece->first) * sizeof(types::Msg);
            if (piece->cost > kept) account_->let_go(piece->cost - kept);
        }
        hasher_.push([this, piece = std::move(piece)] { hash(*piece); });
    }

    // Waits until every piece pushed has been hashed and handed over.
    void finish() {
        hasher_.settle();
        {
            std::lock_guard lock(mutex_);
            hashing_done_ = true;
            ready_.notify_all();
        }
        if (writer_.joinable()) writer_.join();
    }

  private:
    // Pieces queued for the hasher besides the one it hashes.
    static constexpr std::size_t kQueued = 4;
    // Hashed bytes not yet taken by the stream, beyond which the workers wait:
    // room for the hasher to go on through a few stalls of the peer.
    static constexpr std::size_t kHashed = std::size_t{8} << 20;

    void hash(Piece& piece) {
        if (!alive_) {
            if (account_ != nullptr) account_->let_go(piece.json.size());
            return;
        }
        digest_.add_run(piece.json.data(), piece.spans);
        std::lock_guard lock(mutex_);
        hashed_bytes_ += piece.json.size();
        hashed_.push_back(std::move(piece.json));
        ready_.notify_all();
    }

    void write() {
        for (;;) {
            std::string piece;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !hashed_.empty() || hashing_done_; });
                if (hashed_.empty()) return;
                piece = std::move(hashed_.front());
                hashed_.pop_front();
            }
            const std::size_t size = piece.size();
            const bool taken = alive_ && stream_.write(std::move(piece));
            if (account_ != nullptr) account_->let_go(size);
            std::lock_guard lock(mutex_);
            if (!taken) alive_ = false;
            hashed_bytes_ -= size;
            room_.notify_one();
        }
    }

    host::AnswerStream& stream_;
    MessageDigest& digest_;
    std::atomic<bool>& alive_;
    engine::SessionBudget::Read* account_;
    std::mutex mutex_;
    // The writer waits on `ready_`, the workers on `room_`.
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::string> hashed_;
    std::size_t hashed_bytes_ = 0;
    bool hashing_done_ = false;
    // Before the writer: should the writer's thread fail to start, the hasher ends cleanly.
    util::HashBehind hasher_{kQueued + 1};
    std::thread writer_;
};

// Serialises the messages into `out`, after what it holds, where the hasher
// picks them up in order. Each piece is written on the pool, given its place
// in order, then copied into it on the pool as well: one thread copying a
// hundred megabytes into fresh memory would hold back every writer. The room
// is the capacity reserved, from an upper estimate; should a piece not fit, it
// and every later one are appended once the others are in.
// A piece's buffer goes back to the workers once copied: the few buffers in
// flight are reused, warm, instead of every piece faulting in fresh memory.
// Each starts with twice the room of an average piece (`message_room` bytes a
// message), so that few ever grow and no piece is walked twice.
void write_messages_in_parallel(std::string& out, std::span<types::Msg> msgs, DigestBehind& digest,
                                std::size_t message_room, bool continues = false) {
    const std::size_t piece_room = 2 * (message_room + 1) * kPieceMessages;
    std::mutex spare_mutex;
    std::vector<std::string> spare;
    const PieceBuffer buffer = [&](std::size_t, std::size_t) {
        std::string piece;
        {
            std::lock_guard lock(spare_mutex);
            if (!spare.empty()) {
                piece = std::move(spare.back());
                spare.pop_back();
            }
        }
        piece.reserve(piece_room);
        return piece;
    };

    // The bytes past what `out` holds are left as they are until a piece is
    // copied there: filling them first would fault in every page on one thread.
    const std::size_t head = out.size();
    out.resize_and_overwrite(std::max(out.capacity(), head),
                             [](char*, std::size_t size) { return size; });
    char* const base = out.data();
    const std::size_t room = out.size();
    std::size_t end = head;
    std::vector<PiecePtr> late;

    std::size_t next = 0;
    const std::size_t tokens =
        2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    const std::function<bool()> no_end;
    engine::run_stages(tokens, PieceCutter{msgs, next, no_end, kPieceMessages},
                       write_pieces(msgs, buffer, continues),
                       // Places are given in order; spans are final from here on.
                       engine::in_order([&](PiecePtr& piece) {
                           if (!late.empty() || piece->json.size() > room - end) {
                               late.push_back(piece);
                               return;
                           }
                           piece->at = end;
                           end += piece->json.size();
                       }),
                       engine::parallel([&](PiecePtr& piece) {
                           if (piece->at == Piece::kLate) return;
                           std::memcpy(base + piece->at, piece->json.data(), piece->json.size());
                           piece->json.clear();
                           for (auto& [begin, stop] : piece->spans) {
                               begin += piece->at;
                               stop += piece->at;
                           }
                           std::lock_guard lock(spare_mutex);
                           spare.push_back(std::move(piece->json));
                       }),
                       engine::in_order([&](PiecePtr& piece) {
                           if (piece->at != Piece::kLate) digest.publish(base, piece->spans);
                       }));
    out.resize(end);
    if (late.empty()) return;
    // The answer's block may move now: the hasher must be done with it first.
    digest.quiesce();
    for (const PiecePtr& piece : late) {
        const std::size_t at = out.size();
        out += piece->json;
        for (auto& [begin, stop] : piece->spans) {
            begin += at;
            stop += at;
        }
    }
    for (const PiecePtr& piece : late) digest.publish(out.data(), piece->spans);
}

// What follows the messages: the digest, the matched count if any, the mark of a
// session shown in part, and the closing brace, as write_tail writes them.
void append_tail(std::string& out, const watch::SerializedDigest& digest, PartialMark partial) {
    out += "],\"watchDigest\":";
    {
        util::json::Writer w(out);
        types::write_json(w, digest.digest);
    }
    if (digest.matched) {
        out += ",\"matchedMessageCount\":";
        out += std::to_string(*digest.matched);
    }
    if (partial) out += ",\"partial\":true";
    if (partial && *partial > 0) {
        out += ",\"leftOut\":";
        out += std::to_string(*partial);
    }
    out += '}';
}

void write_head(util::json::Writer& w, std::string_view agent, std::string_view path) {
    w.begin_object();
    w.key("schemaVersion");
    w.unsigned_integer(1);
    w.key("agent");
    w.string(agent);
    w.key("path");
    w.string(path);
    w.key("messages");
    w.begin_array();
}

void write_tail(util::json::Writer& w, const watch::SerializedDigest& digest, PartialMark partial) {
    w.key("watchDigest");
    types::write_json(w, digest.digest);
    if (digest.matched) {
        w.key("matchedMessageCount");
        w.unsigned_integer(*digest.matched);
    }
    if (partial) {
        w.key("partial");
        w.boolean(true);
    }
    if (partial && *partial > 0) {
        w.key("leftOut");
        w.unsigned_integer(*partial);
    }
    w.end_object();
}

// The answer of a large read sent in pieces while it is written: the head,
// runs of messages serialised on the data-parallel pool and hashed in order,
// then the tail with the digest. The bytes are those of the whole answer.
// Each message is freed once written; at most a few pieces per worker are in
// flight, and the stream holds back the writer while the peer lags.
void stream_answer(host::AnswerStream& stream, std::string_view agent, std::string_view path,
                   std::vector<types::Msg>& msgs,
                   const std::optional<util::Sha256Digest>& match_digest, PartialMark partial) {
    std::string head;
    {
        util::json::Writer w(head);
        write_head(w, agent, path);
        (void)w.flush();
    }
    // Read by the stage that starts pieces while the sender may clear it.
    std::atomic<bool> alive = stream.write(std::move(head));
    MessageDigest digest(match_digest);
    // The read's account, when the answer is written under one (on this, its thread).
    engine::SessionBudget::Read* const account = engine::SessionBudget::Read::current();
    PieceSender sender(stream, digest, alive, account);
    serialize_in_pieces(
        msgs, [&] { return alive.load(); }, [&](PiecePtr piece) { sender.push(std::move(piece)); },
        // The memory of pieces already sent, reserved once for the whole piece:
        // neither grown by copies nor faulted in afresh for every piece. The
        // estimate is an upper one: a spare somewhat short of it is kept rather
        // than traded for fresh memory, and grows in place the rare time it must.
        [&](std::size_t first, std::size_t last) {
            std::string out = stream.spare();
            out.clear();
            const std::size_t estimate = estimate_messages(
                std::span(msgs).subspan(first, last - first), path.size() + agent.size());
            if (out.capacity() < estimate - estimate / 4) out.reserve(estimate);
            return out;
        },
        account != nullptr ? path.size() : kUncosted);
    sender.finish();
    if (!alive) return;

    std::string tail;
    append_tail(tail, digest.finish(), partial);
    stream.write(std::move(tail));
}

// The answer of `msgs` written whole into one buffer reserved for it.
std::expected<std::string, std::string> whole_answer(
    std::string_view agent, std::string_view path, std::vector<types::Msg>& msgs,
    const std::optional<util::Sha256Digest>& match_digest, PartialMark partial) {
    const std::size_t estimate = estimate_answer(msgs, path.size() + agent.size());

    // The answer is written once; the digest hashes the very bytes of each
    // message in it instead of serializing the transcript a second time.
    std::string out;
    util::json::reserve_buffer(out, estimate);

    // Each writer ends before `out` is handed back: a writer flushes into its
    // string when it goes.
    if (estimate < kDigestBehindFrom) {
        std::vector<Span> spans;
        spans.reserve(msgs.size());
        util::json::Writer w(out);
        write_head(w, agent, path);
        for (const types::Msg& m : msgs) {
            std::size_t begin = w.offset();
            types::write_json(w, m);
            if (out[begin] == ',') ++begin;  // the separator the writer put before it
            spans.emplace_back(begin, w.offset());
        }
        w.end_array();
        // The bytes before the writer's offset are final even before a flush.
        write_tail(
            w,
            watch::digest_serialized(std::string_view(out.data(), w.offset()), spans, match_digest),
            partial);
        if (auto r = w.flush(); !r) return std::unexpected(r.error());
    } else {
        {
            util::json::Writer w(out);
            write_head(w, agent, path);
            if (auto r = w.flush(); !r) return std::unexpected(r.error());
        }
        DigestBehind digest(match_digest);
        write_messages_in_parallel(out, msgs, digest,
                                   estimate / std::max<std::size_t>(msgs.size(), 1));
        // The writers are done well before the hasher: what is left of the
        // transcript (its emptied messages) is let go on the pool while it
        // catches up, not after the digest.
        engine::free_in_parallel(msgs);
        append_tail(out, digest.finish(), partial);
    }
    return out;
}

}  // namespace

// The answer as far as the messages taken while the source reads.
class ReadAnswer::Taken {
  public:
    // Room a message takes in the answer, about: pieces start with twice that.
    static constexpr std::size_t kMessageRoom = 1536;

    Taken(std::string_view agent, std::string_view path, std::uint64_t expected,
          const std::optional<util::Sha256Digest>& match)
        : digest(match) {
        // The answer is about as long as the text read: room for a quarter more,
        // never touched unless written.
        const std::uint64_t room = expected + expected / 4 + agent.size() + path.size() + 4096;
        util::json::reserve_buffer(out, static_cast<std::size_t>(std::min<std::uint64_t>(
                                            room, std::numeric_limits<std::size_t>::max() / 2)));
        util::json::Writer w(out);
        write_head(w, agent, path);
    }

    std::string out;
    DigestBehind digest;
    std::size_t count = 0;
};

ReadAnswer::ReadAnswer(std::string_view agent, std::string_view path,
                       const std::optional<util::Sha256Digest>& match_digest,
                       host::AnswerStream* stream)
    : agent_(agent), path_(path), match_(match_digest), stream_(stream) {}

ReadAnswer::~ReadAnswer() = default;

void ReadAnswer::expect(std::uint64_t bytes) {
    expected_ = bytes;
}

void ReadAnswer::take(std::span<types::Msg> messages) {
    if (!taken_) taken_ = std::make_unique<Taken>(agent_, path_, expected_, match_);
    write_messages_in_parallel(taken_->out, messages, taken_->digest, Taken::kMessageRoom,
                               taken_->count != 0);
    taken_->count += messages.size();
}

void ReadAnswer::discard() {
    taken_.reset();
}

std::expected<std::string, std::string> ReadAnswer::finish(std::vector<types::Msg>& rest,
                                                           PartialMark partial) {
    if (taken_ && taken_->count != 0) {
        write_messages_in_parallel(taken_->out, rest, taken_->digest, Taken::kMessageRoom, true);
        engine::free_in_parallel(rest);
        append_tail(taken_->out, taken_->digest.finish(), partial);
        std::string out = std::move(taken_->out);
        taken_.reset();
        return out;
    }
    // A long transcript is freed on the pool once written, whichever way the answer left.
    struct FreeMessages {
        std::vector<types::Msg>& list;
        ~FreeMessages() { engine::free_in_parallel(list); }
    } free_messages{rest};

    // A large answer goes out while it is written, where the front end can take it
    // so: the first bytes leave at once, and the whole answer is never held.
    if (stream_ != nullptr && estimate_reaches(rest, path_.size() + agent_.size(), kStreamFrom)) {
        stream_answer(*stream_, agent_, path_, rest, match_, partial);
        // The end of the answer waits for this command to return: what is left
        // of the transcript (its emptied messages, still tens of megabytes to
        // walk) is let go on the pool instead.
        host::runtime::spawn([left = std::make_shared<std::vector<types::Msg>>(std::move(rest))] {
            engine::free_in_parallel(*left);
        });
        return std::string();
    }
    return whole_answer(agent_, path_, rest, match_, partial);
}

}  // namespace sessions::session
