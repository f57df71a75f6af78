#include "host/door.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/allocator/control.hpp"
#include "host/assets.hpp"
#include "util/cancel.hpp"
#include "util/hex.hpp"
#include "util/json_value.hpp"

namespace host {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// With the charset named, no client or proxy guesses at the encoding.
constexpr std::string_view json_content_type = "application/json; charset=utf-8";

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

// Where the page's files are served to the token holder: "/page/" and a proof of the token
// that is not the token (half of an HMAC keyed by it), so that nothing learns the token from
// the addresses the page names.
std::string page_root(std::string_view token) {
    static constexpr std::string_view purpose = "fennelwick page files";
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
             reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), mac,
             &length) == nullptr ||
        length < 16)
        return {};
    return "/page/" + util::hex_lower(std::span<const std::uint8_t>(mac, 16));
}

// The value of `name` in a query string, undecoded; nullopt when absent.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = part.find('=');
        if (part.substr(0, eq) == name)
            return eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    }
    return std::nullopt;
}

// Descriptors kept for the rest of the program: its files, pipes and sockets.
constexpr rlim_t other_descriptors = 512;

// How many silent connections the descriptors allow. The soft limit is raised towards the hard
// one as far as the door needs (nothing in this program waits with select(), which descriptors
// past 1023 would break); what the connections that spoke, those being refused and the rest of
// the program need is kept aside.
std::size_t silent_cap(const DoorLimits& limits) {
    const std::size_t wanted = std::max<std::size_t>(1, limits.silent_connections);
    const rlim_t others = 2 * static_cast<rlim_t>(limits.connections) + other_descriptors;
    const rlim_t need = static_cast<rlim_t>(wanted) + others;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return std::min<std::size_t>(wanted, 256);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < need) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? need : std::min(need, files.rlim_max);
        if (raised.rlim_cur > files.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files = raised;
    }
    if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= need) return wanted;
    const rlim_t room = files.rlim_cur > others ? files.rlim_cur - others : 0;
    return std::clamp<std::size_t>(static_cast<std::size_t>(room),
                                   std::min<std::size_t>(wanted, 16), wanted);
}

// The network's context, which can let go of the handlers still pending once its threads are
// gone. Those handlers hold connections, a connection holds its streamed answer's writer, and
// the writer holds the context (its strand must not outlive it): left pending, they keep one
// another alive for ever. Letting them go keeps the services, so a writer that a command still
// holds past the stop ends its strand before the context is destroyed.
class NetworkContext : public net::io_context {
  public:
    using net::io_context::io_context;
    void drop_pending() { shutdown(); }
};

// Every executor hand-over from outside the network threads goes through the
// gate: once the door stops, the io_context may be gone and nothing is posted.
struct Gate {
    std::mutex mutex;
    bool open = true;

    template <class Executor, class F>
    bool post(const Executor& ex, F&& fn) {
        std::lock_guard lock(mutex);
        if (open) net::post(ex, std::forward<F>(fn));
        return open;
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
};

class Connection;

// A message of the event stream as it is written ("id: N\ndata: ...\n\n"), made once and
// shared by every stream that writes it: streams resumed from the window write the same
// bytes, never a copy each.
using EventPiece = std::shared_ptr<const std::string>;

class EventHub final : public PageSink {
  public:
    static constexpr std::size_t max_messages = 2048;

    EventHub(std::shared_ptr<Gate> gate, std::size_t max_bytes)
        : gate_(std::move(gate)), max_bytes_(max_bytes) {}

    void post(std::string message) override;

    std::uint64_t head() {
        std::lock_guard lock(mutex_);
        return head_;
    }

    // Whether a stream that saw every message up to `after` misses some that the hub no
    // longer keeps, or never kept (one larger than the window): its reader must then read
    // afresh what the lost messages would have told it.
    bool lost_after(std::uint64_t after) {
        std::lock_guard lock(mutex_);
        if (after >= head_) return false;
        return messages_.empty() || messages_.front().seq > after + 1 || not_kept_ > after;
    }

    // The messages after `after` for `stream`, in order: those of the window and those handed
    // to it alone; `last` becomes the id of the last one. `gap` tells that some between are
    // gone, passed out of the window before the stream wrote them.
    std::vector<EventPiece> take_after(const Connection* stream, std::uint64_t after,
                                       std::uint64_t& last, bool& gap) {
        std::lock_guard lock(mutex_);
        std::vector<EventPiece> out;
        std::deque<Kept>* handed = nullptr;
        for (Stream& s : streams_) {
            if (s.raw == stream) handed = &s.handed;
        }
        last = after;
        gap = false;
        auto kept = std::upper_bound(messages_.begin(), messages_.end(), after,
                                     [](std::uint64_t seq, const Kept& k) { return seq < k.seq; });
        const auto take = [&](const Kept& k) {
            gap = gap || k.seq > last + 1;
            out.push_back(k.piece);
            last = k.seq;
        };
        while (kept != messages_.end() || (handed != nullptr && !handed->empty())) {
            if (handed != nullptr && !handed->empty() &&
                (kept == messages_.end() || handed->front().seq < kept->seq)) {
                if (handed->front().seq > last) take(handed->front());
                handed->pop_front();
            } else {
                take(*kept++);
            }
        }
        gap = gap || head_ > last;
        return out;
    }

    // False when the door has its fill of streams.
    bool subscribe(const std::shared_ptr<Connection>& stream, std::size_t cap) {
        std::lock_guard lock(mutex_);
        std::erase_if(streams_, [](const Stream& s) { return s.connection.expired(); });
        if (streams_.size() >= cap) return false;
        streams_.push_back(Stream{stream, stream.get(), {}});
        return true;
    }

  private:
    struct Kept {
        std::uint64_t seq = 0;
        EventPiece piece;
    };
    // A stream, and the messages too large for the window that were posted while it was
    // open: they go to the streams open then, and to no stream that comes later.
    struct Stream {
        std::weak_ptr<Connection> connection;
        const Connection* raw = nullptr;
        std::deque<Kept> handed;
    };

    std::shared_ptr<Gate> gate_;
    std::size_t max_bytes_;
    std::mutex mutex_;
    std::deque<Kept> messages_;
    std::size_t bytes_ = 0;
    std::uint64_t head_ = 0;
    // The newest message the window did not take for its size.
    std::uint64_t not_kept_ = 0;
    std::vector<Stream> streams_;
};

struct Shared {
    DoorLimits limits;
    std::string token;
    std::string page_root;
    std::vector<std::string> allowed_hosts;
    DoorHandlers handlers;
    std::shared_ptr<Gate> gate;
    std::shared_ptr<EventHub> hub;

    std::mutex registry_mutex;
    // Connections that have sent a byte, capped by `limits.connections`.
    std::list<std::weak_ptr<Connection>> registry;
    // Connections that have sent nothing yet, oldest first, capped by `silent_cap`; entries of
    // those that spoke or went since are skipped, and swept once they are many.
    std::deque<std::weak_ptr<Connection>> silent;
    std::atomic<std::size_t> silent_count{0};
    std::size_t silent_cap = 0;
    // Connections past a head that showed no token (counted by the connections).
    std::atomic<std::size_t> anonymous{0};
    // Newcomers being told that the door is full: they answer and close outside the
    // registry, so they are bounded on their own.
    std::atomic<std::size_t> refusing{0};
    // Connections waiting for an answer: nothing else holds them meanwhile.
    std::set<std::shared_ptr<Connection>> waiting;
    // Answers produced and not yet written out: the exit lets them leave. Shared
    // with commands, which may still finish after the door is gone.
    std::shared_ptr<std::atomic<int>> answers_in_flight = std::make_shared<std::atomic<int>>(0);
    // The door's I/O, while it runs. A command still running when the door stops
    // holds it through what it was given of it (the connection's executor), so
    // that executor is never destroyed after the I/O it belongs to.
    std::shared_ptr<net::io_context> io;
    // Gives memory back once large answers stop coming; on its own strand,
    // which alone touches `freed`.
    std::optional<net::steady_timer> trim_timer;
    allocator::FreedMemoryHold freed;

    void large_answer_sent() {
        if (!trim_timer) return;
        net::post(trim_timer->get_executor(), [this] {
            freed.hold();
            // Re-arming cancels the wait before: only the last one trims.
            trim_timer->expires_after(limits.trim_idle);
            trim_timer->async_wait([this](beast::error_code ec) {
                if (!ec) freed.give_back();
            });
        });
    }
};

// The writer's side of a streamed answer: pieces go to the connection's strand,
// and the writer waits while too much of them is unsent. Once the connection is
// gone (or the door stops) every write answers false at once.
class DoorStream final : public AnswerStream, public std::enable_shared_from_this<DoorStream> {
  public:
    DoorStream(std::weak_ptr<Connection> connection, std::shared_ptr<Gate> gate,
               std::shared_ptr<net::io_context> io, net::any_io_executor executor,
               std::size_t backlog)
        : connection_(std::move(connection)),
          gate_(std::move(gate)),
          io_(std::move(io)),
          executor_(std::move(executor)),
          backlog_(backlog) {}

    bool write(std::string piece) override;

    // On the strand: the connection ended, or a piece of `bytes` left.
    void kill() {
        std::lock_guard lock(mutex_);
        dead_ = true;
        spares_ = {};
        drained_.notify_all();
    }
    // `piece` is the memory of the piece that left: kept for the writer's next
    // piece while the answer goes on.
    void sent(std::size_t bytes, std::string piece) {
        std::lock_guard lock(mutex_);
        unsent_ -= std::min(unsent_, bytes);
        if (!dead_ && piece.capacity() >= kSpareFrom && spares_.size() < kSpares) {
            piece.clear();
            spares_.push_back(std::move(piece));
        }
        drained_.notify_all();
    }

    std::string spare() override {
        std::lock_guard lock(mutex_);
        if (spares_.empty()) return {};
        std::string out = std::move(spares_.back());
        spares_.pop_back();
        return out;
    }

  private:
    std::weak_ptr<Connection> connection_;
    std::shared_ptr<Gate> gate_;
    std::shared_ptr<net::io_context> io_;  // outlives executor_ (declared before it)
    net::any_io_executor executor_;
    std::size_t backlog_;
    std::mutex mutex_;
    std::condition_variable drained_;
    std::size_t unsent_ = 0;
    bool dead_ = false;
    // Buffers of pieces that have left. About as many pieces are in flight at
    // once (being written, queued, being sent); a few more would only sit idle.
    static constexpr std::size_t kSpares = 32;
    static constexpr std::size_t kSpareFrom = std::size_t{64} << 10;
    std::vector<std::string> spares_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, Shared& shared)
        : stream_(std::move(socket)),
          shared_(shared),
          deadline_(stream_.get_executor()),
          keepalive_(stream_.get_executor()) {}

    ~Connection() {
        // Let go without its write having ended (the door stopped): a writer waiting for room
        // must learn that its answer has nowhere to go.
        if (piecewise_) piecewise_->kill();
        if (standing_ == Standing::anonymous) --shared_.anonymous;
        if (refusing_) --shared_.refusing;
        if (silent_.exchange(false)) --shared_.silent_count;
    }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
    }

    // Under the registry's lock: counted among the connections that have sent nothing, and
    // whether it still is. Whoever ends its silence first uncounts it.
    void count_silent() { silent_ = true; }
    bool silent() const { return silent_.load(); }
    bool end_silence() { return silent_.exchange(false); }

    // From any thread: whether the connection is waiting for (the rest of) a head, or is only
    // draining what its peer sent after its last answer.
    bool reading_head() const { return reading_head_.load(); }
    bool draining() const { return draining_.load(); }
    // From any thread: whether a request of this connection showed the token.
    bool trusted() const { return trusted_.load(); }

    // Given up, out of the registry, to make room among the connections that spoke: closed if
    // it is still draining, or still waiting for a head with nothing more sent. A request that
    // has come meanwhile is read and judged, and its connection takes its place again.
    void shed() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->draining_) return self->stream_.close();
            if (self->closed_) return;
            if (self->reading_head_ && !self->bytes_waiting()) return self->abort();
            std::lock_guard lock(self->shared_.registry_mutex);
            self->shared_.registry.push_back(self);
        });
    }

    // The same among the silent ones: closed only if it still has sent nothing. One whose
    // request has come takes a place among those that spoke once its wait ends.
    void shed_silent() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (!self->closed_ && !self->heard_ && !self->bytes_waiting()) self->abort();
        });
    }

    auto executor() { return stream_.get_executor(); }

    // On the strand, for an event stream: sends what the hub holds beyond
    // what this stream sent. A stream that missed messages since it opened (they left the
    // window before it wrote them) ends: its reader resumes and hears that they are lost,
    // rather than going on as if nothing were missing. The loss its hello told of is known.
    void pump() {
        if (closed_ || !streaming_) return;
        if (writing_) return;  // the write's completion pumps again
        bool gap = false;
        std::vector<EventPiece> pieces = shared_.hub->take_after(this, last_, last_, gap);
        if (gap && !told_lost_) return abort();
        told_lost_ = false;
        if (!pieces.empty()) write_out(std::move(pieces));
    }

  private:
    // Awaits a request's head, from the first byte awaited to its end within the deadline. A
    // connection that has sent nothing yet only waits: it gets a parser once it speaks.
    void read_head() {
        reading_head_ = true;
        const std::uint64_t round = ++head_round_;
        deadline_.expires_after(shared_.limits.head_deadline);
        deadline_.async_wait([self = shared_from_this(), round](beast::error_code ec) {
            // A head not finished in time gets no answer.
            if (!ec && self->reading_head_ && self->head_round_ == round) self->abort();
        });
        if (!heard_) {
            // A browser's request is mostly there by the time its connection is taken in.
            if (!bytes_waiting()) return await_bytes();
            if (!speak()) return;
        } else {
            new_parser();
        }
        take_head();
    }

    void new_parser() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.head_bytes));
        parser_->body_limit(shared_.limits.body_bytes);
    }

    // Parses what has arrived without waiting for more, on the strand. Bytes are taken off the
    // socket only here, so whatever sheds on the strand sees a request either still waiting in
    // the socket or parsed, never half-way in a handler yet to run.
    void take_head() {
        beast::error_code ec;
        http::read_header(stream_.socket(), buffer_, *parser_, ec);
        if (ec == net::error::would_block) return await_bytes();
        deadline_.cancel();
        on_head(ec);
    }

    void await_bytes() {
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this()](beast::error_code ec) {
                                        if (self->closed_) return;
                                        if (ec) return self->abort();
                                        if (!self->heard_ && !self->speak()) return;
                                        self->take_head();
                                    });
    }

    // Whether the peer sent bytes not read yet: a request, or more of one.
    bool bytes_waiting() {
        char byte = 0;
        return ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    // The first bytes came (or the peer's close): the connection leaves the silent ones for a
    // place among those that spoke. A full door makes room by shedding the connection that has
    // been draining, or waiting for a head with nothing more sent, the longest (one that never
    // showed the token first); with none, the page's own connections hold every place and the
    // newcomer is told to come back. False when it was refused.
    bool speak() {
        heard_ = true;
        std::shared_ptr<Connection> victim;
        bool placed = true;
        {
            std::lock_guard lock(shared_.registry_mutex);
            if (end_silence()) --shared_.silent_count;
            auto& registry = shared_.registry;
            registry.remove_if([](const auto& w) { return w.expired(); });
            if (registry.size() >= shared_.limits.connections) {
                auto chosen = registry.end();
                int rank = 0;
                for (auto it = registry.begin(); it != registry.end(); ++it) {
                    auto c = it->lock();
                    if (!c) continue;
                    const int r = c->draining()                        ? 3
                                  : c->reading_head() && !c->trusted() ? 2
                                  : c->reading_head()                  ? 1
                                                                       : 0;
                    if (r > rank) {
                        rank = r;
                        chosen = it;
                        if (r == 3) break;
                    }
                }
                if (chosen == registry.end()) {
                    placed = false;
                } else {
                    victim = chosen->lock();
                    registry.erase(chosen);
                }
            }
            if (placed) registry.push_back(weak_from_this());
        }
        if (victim) victim->shed();
        if (placed) {
            new_parser();
            return true;
        }
        reading_head_ = false;
        deadline_.cancel();
        // Those being refused answer and close outside the registry: bounded on their own.
        if (shared_.refusing.fetch_add(1) >= shared_.limits.connections) {
            --shared_.refusing;
            abort();
            return false;
        }
        refusing_ = true;
        fail(503, "The server is busy; try again shortly", true);
        return false;
    }

    void on_head(beast::error_code ec) {
        reading_head_ = false;
        if (ec == http::error::header_limit) return fail(431, "Request Header Fields Too Large");
        // A Content-Length beyond the cap is refused with the head.
        if (ec == http::error::body_limit) return fail(413, "The request body is too large");
        if (ec) {
            // A malformed head gets its answer; a timeout, or a peer that
            // closed or reset, gets none. The connection ends either way.
            if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
                return fail(400, "Bad Request");
            return close();
        }
        const auto& req = parser_->get();
        if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) >
            shared_.limits.head_fields)
            return fail(431, "Request Header Fields Too Large");
        keep_alive_ = req.keep_alive();
        route();
    }

    bool host_allowed() const {
        const auto& req = parser_->get();
        const auto host = req.find(http::field::host);
        if (host == req.end()) return false;
        const std::string_view h(host->value().data(), host->value().size());
        const auto& allowed = shared_.allowed_hosts;
        if (std::find(allowed.begin(), allowed.end(), h) == allowed.end()) return false;
        const auto origin = req.find(http::field::origin);
        if (origin != req.end()) {
            const std::string_view o(origin->value().data(), origin->value().size());
            if (!o.starts_with("http://") ||
                std::find(allowed.begin(), allowed.end(), o.substr(7)) == allowed.end())
                return false;
        }
        return true;
    }

    bool authenticated() const {
        const auto& req = parser_->get();
        const auto auth = req.find(http::field::authorization);
        if (auth == req.end()) return false;
        const std::string_view v(auth->value().data(), auth->value().size());
        constexpr std::string_view bearer = "Bearer ";
        return v.starts_with(bearer) && same_secret(v.substr(bearer.size()), shared_.token);
    }

    // Whether the connection may be served as what its request shows: one that showed the
    // token stays trusted; the others are counted apart, so however many of them a local
    // process holds (reading their answers slowly or not at all), the page's commands still
    // find a place.
    bool take_standing(bool shown) {
        if (standing_ == Standing::trusted) return true;
        if (shown) {
            if (standing_ == Standing::anonymous) --shared_.anonymous;
            standing_ = Standing::trusted;
            trusted_ = true;
            return true;
        }
        if (standing_ == Standing::anonymous) return true;
        std::size_t n = shared_.anonymous.load();
        do {
            if (n >= shared_.limits.anonymous_connections) return false;
        } while (!shared_.anonymous.compare_exchange_weak(n, n + 1));
        standing_ = Standing::anonymous;
        return true;
    }

    void route() {
        const auto& req = parser_->get();
        const std::string_view target(req.target().data(), req.target().size());
        const auto q = target.find_first_of("?#");
        const std::string_view raw_path = target.substr(0, q);
        const std::string_view query = q == std::string_view::npos || target[q] == '#'
                                           ? std::string_view()
                                           : target.substr(q + 1);
        const auto query_token = query_param(query, "token");
        // The page the token holder loaded asks for its files, and for itself on a reload,
        // under its root: they are served as the token holder's, however many connections
        // other local processes hold.
        std::string_view file_path = raw_path;
        std::optional<bool> proved;
        if (raw_path.starts_with("/page/")) {
            const auto end = raw_path.find('/', 6);
            proved = same_secret(raw_path.substr(0, end), shared_.page_root);
            file_path = end == std::string_view::npos ? "/" : raw_path.substr(end);
        }
        const bool shown =
            host_allowed() && (authenticated() || proved.value_or(false) ||
                               (query_token && same_secret(*query_token, shared_.token)));
        if (!take_standing(shown)) return fail(503, "The server is busy; try again shortly", true);
        if (!host_allowed()) return fail(403, "Forbidden");
        // The printed address carries the token for the page to keep; a
        // stale one is refused so the user sees at once that it expired, and
        // so is the root of a page from an earlier launch.
        if ((query_token && !same_secret(*query_token, shared_.token)) || proved == false)
            return fail(401, "Unauthorized");

        if (raw_path.starts_with("/ipc/")) {
            if (req.method() != http::verb::post) return fail(405, "Method Not Allowed");
            if (!authenticated()) return fail(401, "Unauthorized");
            auto name = assets::decode_path(raw_path.substr(5));
            if (!name || name->empty() || name->find('/') != std::string::npos)
                return fail(400, "Malformed command request");
            return read_body(std::move(*name));
        }
        if (raw_path == "/events") {
            if (req.method() != http::verb::get) return fail(405, "Method Not Allowed");
            if (!authenticated()) return fail(401, "Unauthorized");
            return open_stream();
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return fail(405, "Method Not Allowed");
        // A GET carries no body the door would read; one that announces a
        // body is not served on a kept-alive connection.
        if (parser_->content_length().value_or(0) != 0 || parser_->chunked()) keep_alive_ = false;
        serve_asset(file_path, query_token.has_value(), shown);
    }

    // `holder`: the request proved the token, so the document names the page's files under
    // the page's root.
    void serve_asset(std::string_view raw_path, bool carried_token, bool holder) {
        const auto path = assets::decode_path(raw_path);
        auto asset = path ? assets::resolve(*path) : std::nullopt;
        if (!asset) return fail(404, "Not Found");
        if (holder && asset->path == "/index.html")
            asset->body = assets::rebase_document(asset->body, shared_.page_root);
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok,
                                                                       parser_->get().version());
        res->set(http::field::content_type, asset->content_type);
        res->set("Content-Security-Policy", assets::content_security_policy("'self'"));
        res->set("X-Content-Type-Options", "nosniff");
        // The page's address may carry the token: it is never sent onwards.
        res->set("Referrer-Policy", "no-referrer");
        res->set(http::field::cache_control, carried_token ? "no-store" : "no-cache");
        res->body() = std::move(asset->body);
        res->prepare_payload();
        if (parser_->get().method() == http::verb::head) res->body().clear();
        send(std::move(res));
    }

    void read_body(std::string name) {
        const auto length = parser_->content_length();
        const bool chunked = parser_->chunked();
        if (!length && !chunked) return fail(411, "A command request needs a Content-Length");
        const auto& req = parser_->get();
        const auto type = req.find(http::field::content_type);
        const bool form =
            type != req.end() &&
            iequals_prefix(std::string_view(type->value().data(), type->value().size()),
                           "application/x-www-form-urlencoded");
        const std::size_t cap = form ? shared_.limits.form_body_bytes : shared_.limits.body_bytes;
        if (length && *length > cap) return fail(413, "The request body is too large");
        parser_->body_limit(cap);
        stream_.expires_after(shared_.limits.body_deadline);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this(), name = std::move(name)](beast::error_code ec,
                                                                             std::size_t) mutable {
                             if (ec == http::error::body_limit)
                                 return self->fail(413, "The request body is too large");
                             if (ec) return self->close();
                             self->run_command(std::move(name));
                         });
    }

    void run_command(std::string name) {
        stream_.expires_never();
        std::string body = std::move(parser_->get().body());
        {
            std::lock_guard lock(shared_.registry_mutex);
            shared_.waiting.insert(shared_from_this());
        }
        std::weak_ptr<Connection> weak = weak_from_this();
        std::shared_ptr<Gate> gate = shared_.gate;
        // The I/O outlives the executor in the callback: members of a struct die in
        // reverse order, a lambda's captures in no fixed one.
        struct Kept {
            std::shared_ptr<net::io_context> io;
            net::any_io_executor ex;
        };
        Kept kept{shared_.io, stream_.get_executor()};
        std::shared_ptr<std::atomic<int>> in_flight = shared_.answers_in_flight;
        // HTTP/1.0 has no chunked answers: such a client takes its answer whole.
        std::shared_ptr<DoorStream> stream;
        if (parser_->get().version() >= 11)
            stream = std::make_shared<DoorStream>(weak, gate, kept.io, kept.ex,
                                                  shared_.limits.stream_backlog);
        gone_ = std::make_shared<util::CancelFlag>();
        watch_peer(gone_);
        shared_.handlers.command(std::move(name), std::move(body), std::move(stream), gone_,
                                 [weak = std::move(weak), gate = std::move(gate),
                                  kept = std::move(kept), in_flight](Answer answer) mutable {
                                     ++*in_flight;
                                     gate->post(kept.ex,
                                                [weak = std::move(weak), answer = std::move(answer),
                                                 in_flight]() mutable {
                                                    if (auto self = weak.lock())
                                                        return self->answer(std::move(answer));
                                                    --*in_flight;
                                                });
                                 });
    }

    // While a command runs nothing of the peer's is read, so a peer that gives up (the page
    // was closed, or its call timed out) shows only as the socket turning readable with
    // nothing to read: the command's request is then gone. Bytes of a next request end the
    // watch, since what follows them cannot be seen without reading them.
    void watch_peer(std::shared_ptr<util::CancelFlag> gone) {
        stream_.socket().async_wait(
            tcp::socket::wait_read,
            // The watch does not keep the connection: a wait still pending when the door
            // stops would otherwise hold it (and the context that holds the wait) for ever.
            [weak = weak_from_this(), gone = std::move(gone)](beast::error_code ec) {
                const auto self = weak.lock();
                if (!self || ec || self->gone_ != gone) return;
                char byte = 0;
                const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1,
                                         MSG_PEEK | MSG_DONTWAIT);
                if (n > 0) return;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    return self->watch_peer(std::move(gone));
                gone->raise();
            });
    }

    void answer(Answer result) {
        gone_.reset();
        {
            std::lock_guard lock(shared_.registry_mutex);
            shared_.waiting.erase(shared_from_this());
        }
        answering_ = true;
        if (piecewise_) {
            // The pieces went first; an error now can only cut the answer off,
            // which the client sees as a broken response, never as a whole one.
            if (!result || closed_) {
                --*shared_.answers_in_flight;
                answering_ = false;
                piecewise_->kill();
                return abort();
            }
            stream_done_ = true;
            if (!writing_) write_chunk();
            return;
        }
        auto res = std::make_shared<http::response<http::string_body>>(
            result ? http::status::ok : http::status::bad_request, parser_->get().version());
        res->set(http::field::content_type,
                 beast::string_view(json_content_type.data(), json_content_type.size()));
        res->set(http::field::cache_control, "no-store");
        // The answer's own buffer goes out as it is.
        res->body() = result ? std::move(*result) : util::json::string_text(result.error());
        res->prepare_payload();
        send(std::move(res));
    }

    // `retry_later`: the refusal is for now only, and says when to come back.
    void fail(unsigned status, std::string_view message, bool retry_later = false) {
        keep_alive_ = false;
        const unsigned version = parser_ ? parser_->get().version() : 11;
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(status), version);
        res->set(http::field::content_type,
                 beast::string_view(json_content_type.data(), json_content_type.size()));
        res->set(http::field::cache_control, "no-store");
        if (retry_later) res->set(http::field::retry_after, "1");
        res->body() = util::json::string_text(message);
        res->prepare_payload();
        send(std::move(res));
    }

    void send(std::shared_ptr<http::response<http::string_body>> res) {
        res->keep_alive(keep_alive_);
        auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*res);
        send_more(std::move(res), std::move(serializer));
    }

    // One step of an answer's write; each must be accepted within the stall limit.
    void send_more(std::shared_ptr<http::response<http::string_body>> res,
                   std::shared_ptr<http::response_serializer<http::string_body>> serializer) {
        stream_.expires_after(shared_.limits.write_stall);
        auto& sr = *serializer;
        http::async_write_some(
            stream_, sr,
            [self = shared_from_this(), res = std::move(res), serializer = std::move(serializer)](
                beast::error_code ec, std::size_t) mutable {
                if (!ec && !serializer->is_done())
                    return self->send_more(std::move(res), std::move(serializer));
                self->stream_.expires_never();
                const std::size_t size = res->body().capacity();
                self->sent(ec, size);
            });
    }

    // The completion condition of the door's other writes: as for answers, each step must
    // be accepted within the stall limit, however long the whole write takes.
    auto progressing() {
        return
            [self = shared_from_this()](const beast::error_code& ec, std::size_t) -> std::size_t {
                if (ec) return 0;
                self->stream_.expires_after(self->shared_.limits.write_stall);
                return kWriteStep;
            };
    }

    void sent(beast::error_code ec, std::size_t size) {
        if (answering_) {
            answering_ = false;
            --*shared_.answers_in_flight;
        }
        // The answer is gone by now (its response dies with the write
        // handler); its memory goes back once large answers stop coming.
        if (size >= shared_.limits.trim_after_bytes) shared_.large_answer_sent();
        if (ec || !keep_alive_) return close();
        read_head();
    }

  public:
    // On the strand: the next piece of a streamed answer.
    void stream_piece(const std::shared_ptr<DoorStream>& stream, std::string piece) {
        if (closed_) return stream->kill();
        if (!piecewise_) {
            piecewise_ = stream;
            stream_bytes_ = 0;
            std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                "Cache-Control: no-store\r\nTransfer-Encoding: chunked\r\n";
            if (!keep_alive_) head += "Connection: close\r\n";
            head += "\r\n";
            chunks_.push_back({std::move(head), {}});
        }
        if (!piece.empty()) {
            char size[20];
            const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
            chunks_.push_back({std::string(size, end) + "\r\n", std::move(piece)});
        }
        if (!writing_) write_chunk();
    }

  private:
    struct Chunk {
        std::string head;  // the status line and fields, or the chunk's size line
        std::string body;  // the piece, followed on the wire by CRLF
    };

    // Writes the chunks queued so far in one go (up to a bound): a large answer
    // leaves in a few large writes instead of one write and one wake-up per
    // piece. After the last piece and the answer, the end of the body, and then
    // the connection goes on as after any answer.
    void write_chunk() {
        if (chunks_.empty() && !stream_done_) return;
        static constexpr std::string_view crlf = "\r\n";
        gather_.clear();
        in_write_ = 0;
        std::size_t bytes = 0;
        for (const Chunk& c : chunks_) {
            if (in_write_ == kGatherChunks || bytes >= kGatherBytes) break;
            gather_.push_back(net::buffer(c.head));
            if (!c.body.empty()) {
                gather_.push_back(net::buffer(c.body));
                gather_.push_back(net::buffer(crlf.data(), crlf.size()));
            }
            bytes += c.head.size() + c.body.size();
            ++in_write_;
        }
        if (in_write_ == chunks_.size() && stream_done_) {
            // Every piece is in this write: the end of the body goes with it.
            stream_done_ = false;
            last_chunk_ = true;
            static constexpr std::string_view end = "0\r\n\r\n";
            gather_.push_back(net::buffer(end.data(), end.size()));
        }
        writing_ = true;
        net::async_write(stream_, gather_, progressing(),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->wrote_chunks(ec);
                         });
    }

    void wrote_chunks(beast::error_code ec) {
        writing_ = false;
        stream_.expires_never();
        for (std::size_t i = 0; i < in_write_; ++i) {
            std::string body = std::move(chunks_.front().body);
            chunks_.pop_front();
            const std::size_t piece = body.size();
            stream_bytes_ += piece;
            piecewise_->sent(piece, std::move(body));
        }
        in_write_ = 0;
        if (ec) {
            piecewise_->kill();
            if (answering_) {
                answering_ = false;
                --*shared_.answers_in_flight;
            }
            return abort();
        }
        if (!last_chunk_) return write_chunk();
        last_chunk_ = false;
        auto stream = std::move(piecewise_);
        stream->kill();  // a late write has nowhere to go
        sent(ec, stream_bytes_);
    }

    void open_stream() {
        const auto& req = parser_->get();
        std::uint64_t start = shared_.hub->head();
        const auto id = req.find("Last-Event-ID");
        if (id != req.end()) {
            std::uint64_t v = 0;
            const char* b = id->value().data();
            const char* e = b + id->value().size();
            auto [end, ec] = std::from_chars(b, e, v);
            if (ec == std::errc{} && end == e && v <= start) start = v;
        }
        if (!shared_.hub->subscribe(shared_from_this(), shared_.limits.event_streams))
            return fail(503, "Too many event streams");
        // Messages are numbered without gaps; those beyond the hub's bound are gone, which the
        // hello says instead of resuming as if nothing were missing.
        const bool lost = id != req.end() && shared_.hub->lost_after(start);
        streaming_ = true;
        told_lost_ = lost;
        last_ = start;
        stream_.expires_never();
        // The stream ends when the connection does: no length, no reuse.
        write_out({std::make_shared<const std::string>(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
            "no-store\r\nX-Accel-Buffering: no\r\nConnection: close\r\n\r\nretry: 1000\nid: " +
            std::to_string(start) + "\ndata: {\"seq\":0,\"kind\":\"hello\"" +
            (lost ? ",\"lost\":true" : "") + "}\n\n")});
        watch_stream_peer();
        arm_keepalive();
    }

    // A stream is a read that never ends: a closed peer shows up here. It reads the socket
    // itself, which no deadline of the stream's writes reaches.
    void watch_stream_peer() {
        stream_.socket().async_read_some(
            net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                if (!self->closed_) self->watch_stream_peer();
            });
    }

    void arm_keepalive() {
        keepalive_.expires_after(shared_.limits.stream_keepalive);
        keepalive_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            if (!self->writing_) self->write_out({keepalive_piece()});
            self->arm_keepalive();
        });
    }

    static EventPiece keepalive_piece() {
        static const EventPiece piece = std::make_shared<const std::string>(": keepalive\n\n");
        return piece;
    }

    // Writes the pieces as they are, shared with the hub and the other streams.
    void write_out(std::vector<EventPiece> pieces) {
        writing_ = true;
        out_ = std::move(pieces);
        out_buffers_.clear();
        for (const EventPiece& piece : out_) out_buffers_.push_back(net::buffer(*piece));
        net::async_write(stream_, out_buffers_, progressing(),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->writing_ = false;
                             self->stream_.expires_never();
                             if (ec) return self->close();
                             self->out_.clear();
                             self->pump();
                         });
    }

    // Ends the connection at once; pending operations end with errors.
    void abort() {
        if (gone_) gone_->raise();
        if (closed_) return;
        closed_ = true;
        reading_head_ = false;
        deadline_.cancel();
        keepalive_.cancel();
        stream_.close();
    }

    void close() {
        if (gone_) gone_->raise();
        // A stream's read is still pending; nothing of the peer's is unread.
        if (streaming_) return abort();
        if (closed_) return;
        closed_ = true;
        reading_head_ = false;
        deadline_.cancel();
        keepalive_.cancel();
        // Closing with unread request bytes would reset the connection and
        // could take the answer just sent with it: stop sending, drain what
        // the peer still sends for a moment, then close.
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(1));
        draining_ = true;
        drain(0);
    }

    void drain(std::size_t drained) {
        if (drained > (64u << 10)) return stream_.close();
        stream_.async_read_some(net::buffer(sink_), [self = shared_from_this(), drained](
                                                        beast::error_code ec, std::size_t n) {
            if (ec) return self->stream_.close();
            self->drain(drained + n);
        });
    }

    beast::tcp_stream stream_;
    Shared& shared_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::atomic<bool> reading_head_{false};
    std::atomic<bool> draining_{false};
    // Counted among the connections that have sent nothing (see `Shared::silent`).
    std::atomic<bool> silent_{false};
    // Whether the peer has sent anything (or closed): on the strand only.
    bool heard_ = false;
    // The head's deadline, and which head it is for.
    net::steady_timer deadline_;
    std::uint64_t head_round_ = 0;
    enum class Standing { unknown, anonymous, trusted };
    Standing standing_ = Standing::unknown;
    std::atomic<bool> trusted_{false};
    bool refusing_ = false;
    // What one step of a write may carry (as much as Asio's own writes do).
    static constexpr std::size_t kWriteStep = 65536;
    bool keep_alive_ = false;
    bool closed_ = false;
    bool answering_ = false;
    // The request of the command under way, raised when its peer is gone.
    std::shared_ptr<util::CancelFlag> gone_;
    // A streamed answer: its writer, the chunks still to write, whether the
    // command has ended, and how much of it has gone.
    std::shared_ptr<DoorStream> piecewise_;
    std::deque<Chunk> chunks_;
    // The chunks at the front of `chunks_` that the write under way carries, and
    // its buffers. The bound lets the memory of pieces that have left come back
    // for the writer's next ones while a long answer is still going out.
    static constexpr std::size_t kGatherChunks = 16;
    static constexpr std::size_t kGatherBytes = std::size_t{4} << 20;
    std::size_t in_write_ = 0;
    std::vector<net::const_buffer> gather_;
    bool stream_done_ = false;
    bool last_chunk_ = false;
    std::size_t stream_bytes_ = 0;
    // Event stream state.
    net::steady_timer keepalive_;
    bool streaming_ = false;
    bool writing_ = false;
    std::uint64_t last_ = 0;
    bool told_lost_ = false;
    std::vector<EventPiece> out_;
    std::vector<net::const_buffer> out_buffers_;
    char sink_[64];
};

bool DoorStream::write(std::string piece) {
    {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [&] { return dead_ || unsent_ < backlog_; });
        if (dead_) return false;
        unsent_ += piece.size();
    }
    const bool posted = gate_->post(executor_, [connection = connection_, self = shared_from_this(),
                                                piece = std::move(piece)]() mutable {
        if (auto c = connection.lock())
            c->stream_piece(self, std::move(piece));
        else
            self->kill();
    });
    if (!posted) kill();
    return posted;
}

void EventHub::post(std::string message) {
    std::uint64_t seq = 0;
    constexpr std::string_view prefix = "{\"seq\":";
    if (message.starts_with(prefix)) {
        const char* begin = message.data() + prefix.size();
        std::from_chars(begin, message.data() + message.size(), seq);
    }
    std::string framed;
    framed.reserve(message.size() + 32);
    framed += "id: ";
    framed += std::to_string(seq);
    framed += "\ndata: ";
    framed += message;
    framed += "\n\n";
    std::string().swap(message);
    auto piece = std::make_shared<const std::string>(std::move(framed));
    std::vector<std::shared_ptr<Connection>> wake;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(streams_, [](const Stream& s) { return s.connection.expired(); });
        head_ = seq;
        if (piece->size() > max_bytes_) {
            // Kept, it would push every other message out and be written again to each stream
            // that resumes: it goes to the streams open now, and one resumed from before it is
            // told that it lost it.
            not_kept_ = seq;
            for (Stream& s : streams_) s.handed.push_back(Kept{seq, piece});
        } else {
            bytes_ += piece->size();
            messages_.push_back(Kept{seq, std::move(piece)});
            while (messages_.size() > max_messages || bytes_ > max_bytes_) {
                bytes_ -= messages_.front().piece->size();
                messages_.pop_front();
            }
        }
        for (const Stream& s : streams_)
            if (auto c = s.connection.lock()) wake.push_back(std::move(c));
    }
    for (auto& s : wake) {
        gate_->post(s->executor(), [s] { s->pump(); });
    }
}

}  // namespace

struct Door::Impl {
    ListenAddress address;
    Shared shared;
    std::vector<std::thread> threads;
    // Last: destroyed first, and with it every connection its handlers hold.
    std::shared_ptr<NetworkContext> io;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> accept_pause;

    void accept() {
        acceptor->async_accept(
            net::make_strand(*io), [this](beast::error_code ec, tcp::socket socket) {
                if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
                if (!ec) {
                    admit(std::move(socket));
                    return accept();
                }
                if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                    ec == net::error::no_memory ||
                    ec == beast::error_code(ENFILE, beast::system_category())) {
                    // Accepting again at once would fail again at once, round and round; the
                    // newcomers wait in the listen queue meanwhile.
                    accept_pause->expires_after(std::chrono::milliseconds(50));
                    return accept_pause->async_wait([this](beast::error_code e) {
                        if (!e && acceptor->is_open()) accept();
                    });
                }
                accept();
            });
    }

    // A newcomer has sent nothing yet, as far as the door knows: it joins the silent ones,
    // and when they are full, the one silent the longest makes room (unless its request has
    // come meanwhile: it then speaks, and leaves the silent ones anyway).
    void admit(tcp::socket socket) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Heads are read on the connection's strand without waiting (Connection::take_head).
        socket.non_blocking(true, ignored);
        // Allocated apart from its count: an entry left in `silent` holds no more than that.
        const std::shared_ptr<Connection> connection(new Connection(std::move(socket), shared));
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(shared.registry_mutex);
            auto& silent = shared.silent;
            while (!victim && shared.silent_count >= shared.silent_cap && !silent.empty()) {
                auto c = silent.front().lock();
                silent.pop_front();
                if (c && c->end_silence()) {
                    --shared.silent_count;
                    victim = std::move(c);
                }
            }
            connection->count_silent();
            ++shared.silent_count;
            silent.push_back(connection);
            if (silent.size() > 2 * shared.silent_count + 64)
                std::erase_if(silent, [](const auto& w) {
                    const auto c = w.lock();
                    return !c || !c->silent();
                });
        }
        if (victim) victim->shed_silent();
        connection->start();
    }
};

Door::Door(ListenAddress address, std::string token, DoorHandlers handlers, DoorLimits limits)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(address);
    impl_->shared.limits = limits;
    impl_->shared.page_root = page_root(token);
    impl_->shared.token = std::move(token);
    impl_->shared.handlers = std::move(handlers);
    impl_->shared.gate = std::make_shared<Gate>();
    impl_->shared.hub =
        std::make_shared<EventHub>(impl_->shared.gate, impl_->shared.limits.event_window_bytes);
}

Door::~Door() {
    stop();
}

std::shared_ptr<PageSink> Door::events() const {
    return impl_->shared.hub;
}

std::expected<std::uint16_t, std::string> Door::start() {
    auto& d = *impl_;
    d.io =
        std::make_shared<NetworkContext>(static_cast<int>(std::max(1u, d.shared.limits.threads)));
    d.shared.io = d.io;
    beast::error_code ec;
    const auto address = net::ip::make_address(d.address.host, ec);
    if (ec) return std::unexpected("cannot listen on " + d.address.host);
    d.acceptor.emplace(*d.io);
    const tcp::endpoint endpoint(address, d.address.port);
    d.acceptor->open(endpoint.protocol(), ec);
    if (!ec) d.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) d.acceptor->bind(endpoint, ec);
    if (!ec) d.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    const std::uint16_t port = d.acceptor->local_endpoint().port();
    d.shared.allowed_hosts = {url_authority(d.address, port), "localhost:" + std::to_string(port)};
    if (d.address.host != "127.0.0.1")
        d.shared.allowed_hosts.push_back("127.0.0.1:" + std::to_string(port));
    d.shared.trim_timer.emplace(net::make_strand(*d.io));
    d.shared.silent_cap = silent_cap(d.shared.limits);
    d.accept_pause.emplace(*d.io);
    d.accept();
    for (unsigned i = 0; i < std::max(1u, d.shared.limits.threads); ++i)
        d.threads.emplace_back([&d] { d.io->run(); });
    return port;
}

void Door::stop() {
    auto& d = *impl_;
    if (d.io && !d.io->stopped()) {
        net::post(*d.io, [&d] {
            beast::error_code ignored;
            if (d.acceptor) d.acceptor->close(ignored);
        });
        // Answers already produced (the one to an exit request among them)
        // get a moment to leave; a command still running does not hold up
        // the exit.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (d.shared.answers_in_flight->load() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    d.shared.gate->close();
    if (!d.io) return;
    d.io->stop();
    for (auto& t : d.threads) t.join();
    d.threads.clear();
    {
        std::lock_guard lock(d.shared.registry_mutex);
        d.shared.waiting.clear();
        d.shared.silent.clear();
    }
    d.accept_pause.reset();
    d.acceptor.reset();
    d.shared.trim_timer.reset();
    // The network threads are gone: nothing else touches the hold now.
    if (d.shared.freed.holding()) d.shared.freed.give_back();
    d.io->drop_pending();
    d.shared.io.reset();
    d.io.reset();
}

}  // namespace host
