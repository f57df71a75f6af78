#include "host/door.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/assets.hpp"
#include "host/runtime.hpp"
#include "support/connection_storm.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string token(64, 'c');

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes or `limit` passes; what arrived. The limit only ends a hang: a
// sanitized build on a loaded machine may take seconds to answer.
std::string read_all(int fd, std::chrono::milliseconds limit = 30s) {
    std::string out;
    const auto end = Clock::now() + limit;
    char buf[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads until `marker` arrived (or the peer closed, or `limit` passed).
std::string read_until(int fd, std::string_view marker, std::chrono::milliseconds limit = 5s) {
    std::string out;
    const auto end = Clock::now() + limit;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

Reply parse_reply(const std::string& raw) {
    Reply r;
    const auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    r.head = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    return r;
}

// One answer on a kept-alive connection, its body taken by its Content-Length.
Reply read_reply(int fd) {
    Reply r = parse_reply(read_until(fd, "\r\n\r\n"));
    const auto at = r.head.find("Content-Length: ");
    if (r.status == 0 || at == std::string::npos) return r;
    const std::size_t length = std::stoul(r.head.substr(at + 16));
    char buf[65536];
    while (r.body.size() < length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - r.body.size()), 0);
        if (n <= 0) break;
        r.body.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

// The files a document names: the values of its src and href attributes.
std::vector<std::string> named_files(std::string_view html) {
    std::vector<std::string> out;
    for (std::string_view attribute : {" src=\"", " href=\""}) {
        for (auto at = html.find(attribute); at != std::string_view::npos;
             at = html.find(attribute, at + 1)) {
            const auto begin = at + attribute.size();
            out.emplace_back(html.substr(begin, html.find('"', begin) - begin));
        }
    }
    return out;
}

// A connection that asks for the largest file of the page again and again at once and
// never reads an answer.
int open_stalled_pipeliner(std::uint16_t port, const std::string& host) {
    const auto table = host::assets::embedded_assets();
    const auto largest = std::max_element(table.begin(), table.end(),
                                          [](auto& a, auto& b) { return a.size < b.size; });
    std::string pipelined;
    for (int i = 0; i < 64; ++i)
        pipelined +=
            "GET " + std::string(largest->path) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    (void)::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return fd;
}

class DoorTest : public ::testing::Test {
  protected:
    void start(host::DoorLimits limits = {}) {
        host::DoorHandlers handlers;
        handlers.command = [this](std::string name, std::string body,
                                  std::shared_ptr<host::AnswerStream> stream,
                                  std::shared_ptr<const util::CancelFlag> gone,
                                  std::function<void(host::Answer)> answer) {
            ++running_;
            host::runtime::spawn([this, name = std::move(name), body = std::move(body),
                                  stream = std::move(stream), gone = std::move(gone),
                                  answer = std::move(answer)] mutable {
                run(name, body, std::move(stream), gone, std::move(answer));
                // Only now: the stream and the answer went with run()'s arguments.
                --running_;
            });
        };
        door_.emplace(host::ListenAddress{"127.0.0.1", 0}, token, std::move(handlers), limits);
        auto port = door_->start();
        ASSERT_TRUE(port.has_value()) << port.error();
        port_ = *port;
        host_ = "127.0.0.1:" + std::to_string(port_);
    }

    // Waits for the commands still running: a stream one of them holds must not
    // outlive the door, nor the test.
    void TearDown() override {
        const auto until = Clock::now() + 10s;
        while (running_.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(running_.load(), 0);
    }

    // "echo" answers its body as a JSON string, "big" a large answer, "fail" an
    // error; all off the network threads, as the pools do.
    void run(const std::string& name, const std::string& body,
             std::shared_ptr<host::AnswerStream> stream,
             const std::shared_ptr<const util::CancelFlag>& gone,
             std::function<void(host::Answer)> answer) {
        // "linger" waits for its caller to go (200 ms when its body is "short", else up to
        // ten seconds), and says whether it went.
        if (name == "linger") {
            const auto until = Clock::now() + (body == "short" ? 200ms : 10s);
            while (!gone->raised() && Clock::now() < until) std::this_thread::sleep_for(1ms);
            lingered_gone = gone->raised();
            return answer(lingered_gone.load() ? "\"gone\"" : "\"stayed\"");
        }
        // "pieces" streams three pieces where it can, "cut" fails after
        // its first piece, "endless" writes 1 MiB pieces until refused.
        if (name == "pieces") {
            if (!stream) return answer("[\"a\",\"bb\",\"ccc\"]");
            for (std::string_view p : {"[\"a\",", "\"bb\",", "\"ccc\"]"})
                stream->write(std::string(p));
            return answer(std::string());
        }
        // "many" streams more pieces than one write carries, all queued at once.
        if (name == "many") {
            for (int i = 0; i < 40; ++i) stream->write(std::to_string(i) + ",");
            return answer(std::string());
        }
        if (name == "cut") {
            stream->write("[1,");
            return answer(std::unexpected(std::string("broke")));
        }
        if (name == "endless") {
            std::size_t n = 0;
            while (stream->write(std::string(1u << 20, 'e'))) ++n;
            endless_pieces = n;
            return answer(std::string());
        }
        // "reuse" sends a piece, then waits for its memory to come back
        // as the buffer of the next piece: "+" when it did.
        if (name == "reuse") {
            stream->write(std::string(1u << 20, 'r'));
            std::string next;
            const auto until = Clock::now() + 10s;
            while (next.capacity() < (1u << 20) && Clock::now() < until) {
                next = stream->spare();
                if (next.capacity() < (1u << 20)) std::this_thread::sleep_for(5ms);
            }
            const bool reused = next.capacity() >= (1u << 20) && next.empty();
            next = reused ? "+" : "-";
            stream->write(std::move(next));
            return answer(std::string());
        }
        if (name == "echo") return answer("\"" + body + "\"");
        if (name == "big") return answer("\"" + std::string(24u << 20, 'b') + "\"");
        answer(std::unexpected(std::string("no such command")));
    }

    Reply exchange(const std::string& request) {
        const int fd = connect_to(port_);
        EXPECT_GE(fd, 0);
        std::this_thread::sleep_for(pause_after_connect_);
        send_all(fd, request);
        const std::string raw = read_all(fd);
        ::close(fd);
        return parse_reply(raw);
    }

    std::string post(const std::string& command, const std::string& body,
                     const std::string& extra = "") {
        return "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + host_ +
               "\r\nAuthorization: Bearer " + token +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
               extra + "\r\n" + body;
    }

    // One legitimate call; its time to the answer, or nullopt when it failed.
    std::optional<std::chrono::milliseconds> timed_echo() {
        const auto t = Clock::now();
        const Reply r = exchange(post("echo", "{}"));
        if (r.status != 200 || r.body != "\"{}\"") return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
    }

    Reply get(const std::string& target, const std::string& extra = "") {
        return exchange("GET " + target + " HTTP/1.1\r\nHost: " + host_ +
                        "\r\nConnection: close\r\n" + extra + "\r\n");
    }

    // The path under which the document served at the printed address names the page's
    // files: what its script's address holds before "/assets/".
    std::string page_root() {
        const Reply page = get("/?token=" + token);
        for (const auto& file : named_files(page.body))
            if (const auto at = file.find("/assets/"); at != std::string::npos)
                return file.substr(0, at);
        return "?";
    }

    // Loads the page as the token holder does, every request on a fresh connection: the
    // printed address, each file its document names, the other files of the page under the
    // same root (the screens' scripts and styles, asked for later), and the address the page
    // goes to once it took the token off. What did not answer 200 with its file.
    std::vector<std::string> load_page_as_token_holder() {
        std::vector<std::string> faults;
        const auto check = [&](const std::string& target, const Reply& r,
                               std::optional<std::string_view> file) {
            if (r.status != 200)
                faults.push_back(target + ": " + std::to_string(r.status));
            else if (file && r.body != *file)
                faults.push_back(target + ": another body");
        };
        const Reply page = get("/?token=" + token);
        check("/?token=", page, std::nullopt);
        const auto named = named_files(page.body);
        std::string root = "?";
        for (const auto& file : named)
            if (const auto at = file.find("/assets/"); at != std::string::npos)
                root = file.substr(0, at);
        if (named.size() < 3 || root == "?") faults.push_back("a document without its files");
        std::vector<std::string> files = named;
        for (const auto& asset : host::assets::embedded_assets())
            if (asset.path != "/index.html") files.push_back(root + std::string(asset.path));
        for (const auto& file : files) {
            const auto own = host::assets::resolve(file.substr(std::min(root.size(), file.size())));
            if (!own) {
                faults.push_back(file + ": no such file");
                continue;
            }
            check(file, get(file), own->body);
        }
        const Reply reload = get(root + "/");
        check(root + "/", reload, std::nullopt);
        if (named_files(reload.body) != named) faults.push_back("a reload names other files");
        return faults;
    }

    std::optional<host::Door> door_;
    std::atomic<long> endless_pieces = -1;
    std::atomic<bool> lingered_gone = false;
    std::atomic<int> running_ = 0;
    std::uint16_t port_ = 0;
    std::string host_;
    // How long a client waits between its connect and its request, as a busy browser may.
    std::chrono::milliseconds pause_after_connect_{0};
};

TEST_F(DoorTest, TokenHostAndHeadRules) {
    start();
    const std::string get = "GET ";
    const std::string close = "Connection: close\r\n";
    const std::string host = "Host: " + host_ + "\r\n";
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    std::string many_lines;
    for (int i = 0; i < 150; ++i) many_lines += "X-L" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"the page needs no secret", get + "/ HTTP/1.1\r\n" + host + close + "\r\n", 200},
        {"the printed address", get + "/?token=" + token + " HTTP/1.1\r\n" + host + close + "\r\n",
         200},
        {"no redirect off the origin",
         get + "//evil.example/x?token=" + token + " HTTP/1.1\r\n" + host + close + "\r\n", 200},
        {"a stale token",
         get + "/?token=" + std::string(64, '0') + " HTTP/1.1\r\n" + host + close + "\r\n", 401},
        {"events without the token", get + "/events HTTP/1.1\r\n" + host + close + "\r\n", 401},
        {"a cookie is no token",
         get + "/events HTTP/1.1\r\n" + host + "Cookie: fennelwick_token=" + token + "\r\n" +
             close + "\r\n",
         401},
        {"a command without the token",
         "POST /ipc/echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\n" + close + "\r\n{}", 401},
        {"a command with a wrong token",
         "POST /ipc/echo HTTP/1.1\r\n" + host + "Authorization: Bearer " + token.substr(1) +
             "\r\nContent-Length: 2\r\n" + close + "\r\n{}",
         401},
        {"a command", post("echo", "{}"), 200},
        {"a failing command", post("nope", "{}"), 400},
        {"a foreign Host",
         post("echo", "{}").replace(post("echo", "{}").find(host_), host_.size(), "evil.example"),
         403},
        {"a foreign Origin", post("echo", "{}", "Origin: http://evil.example\r\n"), 403},
        {"the own Origin", post("echo", "{}", "Origin: http://" + host_ + "\r\n"), 200},
        {"a command without a length",
         "POST /ipc/echo HTTP/1.1\r\n" + host + bearer + close + "\r\n", 411},
        {"a large form body",
         post("echo", std::string(9000, 'a'),
              "Content-Type: application/x-www-form-urlencoded\r\n"),
         413},
        {"a small form body",
         post("echo", "a=1", "Content-Type: application/x-www-form-urlencoded\r\n"), 200},
        {"a body over 4 MiB",
         "POST /ipc/echo HTTP/1.1\r\n" + host + bearer + "Content-Length: 5000000\r\n" + close +
             "\r\n",
         413},
        {"a command by GET", get + "/ipc/echo HTTP/1.1\r\n" + host + bearer + close + "\r\n", 405},
        {"too many header lines", get + "/ HTTP/1.1\r\n" + host + many_lines + close + "\r\n", 431},
        {"too many header bytes",
         get + "/ HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'x') + "\r\n" + close +
             "\r\n",
         431},
        {"a malformed head", "GET / HTTP/1.1\r\nHost " + host_ + "\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const Reply r = exchange(c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.head.find("Location:"), std::string::npos) << c.name;
        EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << c.name;
        if (c.status >= 400) {
            // Every refusal is a JSON string, never an empty body.
            EXPECT_TRUE(r.body.size() > 2 && r.body.front() == '"' && r.body.back() == '"')
                << c.name << ": " << r.body;
        }
    }
}

TEST_F(DoorTest, ChunkedBodiesAreCappedToo) {
    start();
    const int fd = connect_to(port_);
    send_all(fd, "POST /ipc/echo HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " +
                     token + "\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
    for (int i = 0; i < 5; ++i)
        if (!send_all(fd, chunk)) break;
    send_all(fd, "0\r\n\r\n");
    const Reply r = parse_reply(read_all(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 413);

    const Reply small = exchange("POST /ipc/echo HTTP/1.1\r\nHost: " + host_ +
                                 "\r\nAuthorization: Bearer " + token +
                                 "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                 "2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "\"{}\"");
}

TEST_F(DoorTest, LargeAnswersArriveWholeOnAKeptAliveConnection) {
    start();
    const int fd = connect_to(port_);
    const std::string req = "POST /ipc/big HTTP/1.1\r\nHost: " + host_ +
                            "\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Length: 2\r\n\r\n{}";
    const std::size_t expected = (24u << 20) + 2;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(send_all(fd, req));
        std::string raw = read_until(fd, "\r\n\r\n", 20s);
        const auto end = raw.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << "round " << round;
        EXPECT_NE(raw.find("Content-Length: " + std::to_string(expected)), std::string::npos);
        std::string body = raw.substr(end + 4);
        char buf[65536];
        while (body.size() < expected) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 20000), 0);
            const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, expected - body.size()), 0);
            ASSERT_GT(n, 0);
            body.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(body.size(), expected);
        EXPECT_EQ(body.find_first_not_of('b', 1), expected - 1);
    }
    ::close(fd);
}

// The body of a chunked reply, or nullopt when its framing is broken or unfinished.
std::optional<std::string> dechunk(std::string_view raw) {
    std::string out;
    for (;;) {
        const auto eol = raw.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        const std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
        raw.remove_prefix(eol + 2);
        if (size == 0) return raw == "\r\n" ? std::optional(out) : std::nullopt;
        if (raw.size() < size + 2 || raw.substr(size, 2) != "\r\n") return std::nullopt;
        out.append(raw.substr(0, size));
        raw.remove_prefix(size + 2);
    }
}

// A command still running when the door goes (a long read at exit) keeps its stream:
// writing to it is refused, and letting it go touches nothing the door freed.
TEST(DoorStop, AStreamOutlivesTheDoor) {
    std::mutex mutex;
    std::shared_ptr<host::AnswerStream> held;
    std::function<void(host::Answer)> held_answer;
    host::DoorHandlers handlers;
    handlers.command = [&](std::string, std::string, std::shared_ptr<host::AnswerStream> stream,
                           std::shared_ptr<const util::CancelFlag>,
                           std::function<void(host::Answer)> answer) {
        std::lock_guard lock(mutex);
        held = std::move(stream);
        held_answer = std::move(answer);
    };
    std::optional<host::Door> door;
    door.emplace(host::ListenAddress{"127.0.0.1", 0}, token, std::move(handlers),
                 host::DoorLimits{});
    const auto port = door->start();
    ASSERT_TRUE(port.has_value()) << port.error();
    const int fd = connect_to(*port);
    ASSERT_TRUE(
        send_all(fd, "POST /ipc/pieces HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                         "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 2\r\n\r\n{}"));
    const auto until = Clock::now() + 10s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (held != nullptr) break;
        }
        ASSERT_LT(Clock::now(), until);
        std::this_thread::sleep_for(1ms);
    }
    door.reset();
    ::close(fd);
    std::lock_guard lock(mutex);
    EXPECT_FALSE(held->write("[1]"));
    held_answer(std::string());
    held_answer = nullptr;
    held.reset();
}

// A streamed answer whose peer reads nothing, its pieces waiting to be written when the door
// goes: its writer is told that the answer has nowhere to go, and once the writer lets go of
// it nothing keeps the stream (nor, through it, the door's network) alive.
TEST(DoorStop, AStreamWaitingOnItsPeerIsLetGoAtTheStop) {
    std::mutex mutex;
    std::weak_ptr<host::AnswerStream> seen;
    std::thread writer;
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> refused{false};
    host::DoorHandlers handlers;
    handlers.command = [&](std::string, std::string, std::shared_ptr<host::AnswerStream> stream,
                           std::shared_ptr<const util::CancelFlag>,
                           std::function<void(host::Answer)> answer) {
        std::lock_guard lock(mutex);
        seen = stream;
        writer = std::thread([&, stream = std::move(stream), answer = std::move(answer)] {
            while (stream->write(std::string(64u << 10, 'w'))) written += 64u << 10;
            refused = true;
            answer(std::string("[]"));
        });
    };
    host::DoorLimits limits;
    limits.stream_backlog = 256u << 10;
    std::optional<host::Door> door;
    door.emplace(host::ListenAddress{"127.0.0.1", 0}, token, std::move(handlers), limits);
    const auto port = door->start();
    ASSERT_TRUE(port.has_value()) << port.error();
    const int fd = connect_to(*port);
    ASSERT_TRUE(
        send_all(fd, "POST /ipc/flood HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                         "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 2\r\n\r\n{}"));
    // Until the peer's buffers are full and the writer waits on them.
    const auto until = Clock::now() + 20s;
    std::uint64_t last = 0;
    for (;;) {
        std::this_thread::sleep_for(200ms);
        const std::uint64_t now = written.load();
        if (now > 0 && now == last) break;
        last = now;
        ASSERT_LT(Clock::now(), until);
    }
    door.reset();
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(writer.joinable());
    }
    writer.join();
    ::close(fd);
    EXPECT_TRUE(refused.load());
    EXPECT_TRUE(seen.expired());
}

TEST_F(DoorTest, StreamedAnswersArriveChunkedAndWhole) {
    start();
    // Two streamed answers on one kept-alive connection, then a whole one.
    const int fd = connect_to(port_);
    const std::string req = "POST /ipc/pieces HTTP/1.1\r\nHost: " + host_ +
                            "\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Length: 2\r\n\r\n{}";
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(send_all(fd, req));
        const std::string raw = read_until(fd, "0\r\n\r\n");
        const Reply r = parse_reply(raw);
        EXPECT_EQ(r.status, 200) << raw;
        EXPECT_NE(r.head.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_NE(r.head.find("application/json"), std::string::npos);
        EXPECT_EQ(dechunk(r.body), R"(["a","bb","ccc"])") << r.body;
    }
    ASSERT_TRUE(send_all(fd, "POST /ipc/echo HTTP/1.1\r\nHost: " + host_ +
                                 "\r\nAuthorization: Bearer " + token +
                                 "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
    EXPECT_EQ(parse_reply(read_all(fd)).body, "\"{}\"");
    ::close(fd);

    // HTTP/1.0 has no chunks: the answer comes whole.
    const Reply old =
        exchange("POST /ipc/pieces HTTP/1.0\r\nHost: " + host_ + "\r\nAuthorization: Bearer " +
                 token + "\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(old.body, R"(["a","bb","ccc"])");
    EXPECT_EQ(old.head.find("chunked"), std::string::npos);

    // The memory of a piece that has left comes back, emptied, for the next one.
    const Reply reuse = exchange(post("reuse", "{}"));
    EXPECT_EQ(dechunk(reuse.body), std::string(1u << 20, 'r') + "+");

    // A failure after the first piece cuts the answer off: never a whole-looking reply.
    const Reply cut = exchange(post("cut", "{}"));
    EXPECT_EQ(cut.status, 200);
    EXPECT_FALSE(dechunk(cut.body).has_value()) << cut.body;
}

TEST_F(DoorTest, PiecesQueuedTogetherLeaveInOrderAndWhole) {
    start();
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += std::to_string(i) + ",";
    // Twice on one connection: the end of the first answer must not swallow
    // or repeat anything of the second.
    const int fd = connect_to(port_);
    const std::string req = "POST /ipc/many HTTP/1.1\r\nHost: " + host_ +
                            "\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Length: 2\r\n\r\n{}";
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(send_all(fd, req));
        const Reply r = parse_reply(read_until(fd, "0\r\n\r\n"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(dechunk(r.body), expected) << "round " << round;
    }
    ::close(fd);
}

TEST_F(DoorTest, AStreamedAnswerStopsWhenItsReaderLeaves) {
    host::DoorLimits limits;
    limits.stream_backlog = 2u << 20;
    start(limits);
    const int fd = connect_to(port_);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(send_all(fd, post("endless", "{}")));
    // The writer is held back by the unread backlog, then released by the close.
    read_until(fd, "\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(endless_pieces.load(), -1);
    ::close(fd);
    const auto until = Clock::now() + 10s;
    while (endless_pieces.load() < 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_GE(endless_pieces.load(), 0);
    EXPECT_LT(endless_pieces.load(), 64);
    // The door still answers.
    EXPECT_TRUE(timed_echo().has_value());
}

// A caller that closes its connection while its command runs raises the command's flag, so
// that a long read can stop; one that waits for its answer does not.
TEST_F(DoorTest, ACallerThatLeavesRaisesItsCommandsFlag) {
    start();
    const Reply kept = exchange(post("linger", "short"));
    EXPECT_EQ(kept.body, "\"stayed\"");
    EXPECT_FALSE(lingered_gone.load());

    // The caller leaves only once its command runs: a fixed pause before the close let a
    // slow run close first, and the wait below then ended before the command had begun.
    // The first command counts as running until just after its answer went out.
    const auto wait_for = [&](auto done) {
        const auto until = Clock::now() + 10s;
        while (!done() && Clock::now() < until) std::this_thread::sleep_for(1ms);
        return done();
    };
    ASSERT_TRUE(wait_for([&] { return running_.load() == 0; }));
    const int fd = connect_to(port_);
    ASSERT_TRUE(send_all(fd, post("linger", "{}")));
    ASSERT_TRUE(wait_for([&] { return running_.load() == 1; }));
    ::close(fd);
    ASSERT_TRUE(wait_for([&] { return running_.load() == 0; }));
    EXPECT_TRUE(lingered_gone.load());
    EXPECT_TRUE(timed_echo().has_value());
}

TEST_F(DoorTest, SlowClientsAndHeaderFloodsDoNotHoldUpCommands) {
    host::DoorLimits limits;
    limits.head_deadline = 2s;
    limits.connections = 64;
    start(limits);

    // 200 connections trickling a head one byte at a time, more than the
    // door admits, and one client streaming header lines without end.
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(port_);
        if (fd >= 0) slow.push_back(fd);
    }
    std::atomic<bool> running = true;
    std::atomic<std::size_t> flood_sent = 0;
    std::thread trickle([&] {
        const std::string head = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Slow: ";
        for (std::size_t step = 0; running && step < 40; ++step) {
            const char c = step < head.size() ? head[step] : 'a';
            for (int fd : slow) ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(100ms);
        }
    });
    std::thread flood([&] {
        const int fd = connect_to(port_);
        std::string block = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n";
        for (int i = 0; i < 256; ++i) block += "X-Flood: " + std::string(200, 'f') + "\r\n";
        const auto end = Clock::now() + 4s;
        while (running && Clock::now() < end && flood_sent < (64u << 20)) {
            const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            flood_sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });

    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 6; ++i) {
        const auto took = timed_echo();
        ASSERT_TRUE(took.has_value()) << "call " << i;
        EXPECT_LT(*took, 1s) << "call " << i;
        std::this_thread::sleep_for(300ms);
    }
    running = false;
    trickle.join();
    flood.join();
    // The flood was cut off near the head limit, not read on and on.
    EXPECT_LT(flood_sent.load(), 16u << 20);

    // Past the head deadline every slow client has been closed.
    std::this_thread::sleep_for(2500ms);
    int closed = 0;
    for (int fd : slow) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, static_cast<int>(slow.size()));
}

TEST_F(DoorTest, EventStreamsAreCappedAndResumeAfterTheirLastId) {
    host::DoorLimits limits;
    limits.event_streams = 16;
    start(limits);
    const std::string open =
        "GET /events HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + token + "\r\n";

    // 64 clients ask for a stream: 16 get one, the rest are refused, and
    // commands are answered meanwhile.
    std::vector<int> streams;
    int refused = 0;
    for (int i = 0; i < 64; ++i) {
        const int fd = connect_to(port_);
        send_all(fd, open + "\r\n");
        const std::string first = read_until(fd, "\n\n", 2s);
        if (first.starts_with("HTTP/1.1 200")) {
            EXPECT_NE(first.find("\"kind\":\"hello\""), std::string::npos);
            streams.push_back(fd);
        } else {
            EXPECT_TRUE(first.starts_with("HTTP/1.1 503")) << first;
            ++refused;
            ::close(fd);
        }
    }
    EXPECT_EQ(streams.size(), 16u);
    EXPECT_EQ(refused, 48);
    const auto took = timed_echo();
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, 1s);

    auto sink = door_->events();
    sink->post(R"({"seq":1,"kind":"event","event":"e","payload":1})");
    sink->post(R"({"seq":2,"kind":"event","event":"e","payload":2})");
    for (int fd : streams) {
        const std::string got = read_until(fd, "\"payload\":2}\n\n", 2s);
        EXPECT_NE(got.find("id: 1\ndata: {\"seq\":1,"), std::string::npos) << got;
        EXPECT_NE(got.find("id: 2\ndata: {\"seq\":2,"), std::string::npos) << got;
    }
    for (int fd : streams) ::close(fd);

    // A reconnecting stream names the last id it saw and gets only what followed.
    std::this_thread::sleep_for(200ms);
    const int again = connect_to(port_);
    send_all(again, open + "Last-Event-ID: 1\r\n\r\n");
    const std::string resumed = read_until(again, "\"payload\":2}\n\n", 2s);
    ::close(again);
    EXPECT_NE(resumed.find("id: 2\ndata:"), std::string::npos) << resumed;
    EXPECT_EQ(resumed.find("\"seq\":1,"), std::string::npos) << resumed;
}

// The hub keeps a bounded tail of messages: a stream that resumes from further back is told
// that it lost some, rather than resumed as if nothing were missing.
TEST_F(DoorTest, AResumedStreamHearsWhetherItsMessagesAreStillKept) {
    start();
    auto sink = door_->events();
    constexpr std::uint64_t posted = 2100;  // beyond the 2,048 the hub keeps
    for (std::uint64_t seq = 1; seq <= posted; ++seq)
        sink->post(R"({"seq":)" + std::to_string(seq) +
                   R"(,"kind":"event","event":"e","payload":0})");
    const std::string open =
        "GET /events HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + token + "\r\n";
    struct Case {
        std::string last_id;  // empty: a fresh stream
        bool lost;
    };
    for (const Case& c : {Case{"", false}, Case{"1", true}, Case{"51", true}, Case{"52", false},
                          Case{"2099", false}, Case{std::to_string(posted), false}}) {
        const int fd = connect_to(port_);
        send_all(fd,
                 open + (c.last_id.empty() ? "" : "Last-Event-ID: " + c.last_id + "\r\n") + "\r\n");
        const std::string hello = read_until(fd, "}\n\n", 2s);
        ::close(fd);
        ASSERT_TRUE(hello.starts_with("HTTP/1.1 200")) << hello;
        EXPECT_EQ(hello.find("\"lost\":true") != std::string::npos, c.lost)
            << "Last-Event-ID " << c.last_id << ": " << hello;
    }
}

// A message larger than the event window is not kept: the streams open when it comes get it
// in order with the others, a stream resumed from before it hears that it was lost, and the
// messages around it stay kept for every stream that resumes.
TEST_F(DoorTest, AMessageLargerThanTheEventWindowGoesOnlyToTheStreamsOpenThen) {
    host::DoorLimits limits;
    limits.event_window_bytes = 64 << 10;
    start(limits);
    const std::string open =
        "GET /events HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + token + "\r\n";
    const int live = connect_to(port_);
    send_all(live, open + "\r\n");
    ASSERT_NE(read_until(live, "\"kind\":\"hello\"}\n\n", 2s).find("200 OK"), std::string::npos);

    auto sink = door_->events();
    const auto event = [](int seq, const std::string& payload) {
        return R"({"seq":)" + std::to_string(seq) + R"(,"kind":"event","event":"e","payload":")" +
               payload + "\"}";
    };
    const std::string large(256 << 10, 'x');
    sink->post(event(1, "one"));
    sink->post(event(2, large));
    sink->post(event(3, "three"));
    const std::string got = read_until(live, "\"payload\":\"three\"}\n\n", 5s);
    const auto one = got.find("id: 1\ndata: ");
    const auto two = got.find("id: 2\ndata: " + event(2, large) + "\n\n");
    const auto three = got.find("id: 3\ndata: ");
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_NE(three, std::string::npos);
    ::close(live);

    // Several streams resume at once, from before the large message and after it.
    struct Case {
        std::string last_id;
        bool lost;
    };
    const Case cases[] = {{"0", true},  {"1", true},  {"1", true}, {"1", true},
                          {"2", false}, {"2", false}, {"3", false}};
    std::vector<int> resumed;
    for (const Case& c : cases) {
        resumed.push_back(connect_to(port_));
        send_all(resumed.back(), open + "Last-Event-ID: " + c.last_id + "\r\n\r\n");
    }
    for (std::size_t i = 0; i < resumed.size(); ++i) {
        const Case& c = cases[i];
        const std::string text =
            read_until(resumed[i], c.last_id == "3" ? "}\n\n" : "\"payload\":\"three\"}\n\n", 2s);
        ::close(resumed[i]);
        SCOPED_TRACE("Last-Event-ID " + c.last_id);
        ASSERT_TRUE(text.starts_with("HTTP/1.1 200")) << text.substr(0, 200);
        const auto has = [&](int seq) {
            const std::string n = std::to_string(seq);
            return text.find("id: " + n + "\ndata: {\"seq\":" + n + ",") != std::string::npos;
        };
        EXPECT_EQ(text.find("\"lost\":true") != std::string::npos, c.lost);
        EXPECT_EQ(has(1), c.last_id == "0");
        EXPECT_FALSE(has(2));
        EXPECT_EQ(has(3), c.last_id != "3");
    }
}

// The watch for a departed stream reader must not end with the deadline of the stream's
// writes: a stream stays open for as long as its reader does, and no longer.
TEST_F(DoorTest, AnEventStreamOutlivesTheWriteStallAndEndsWithItsReader) {
    host::DoorLimits limits;
    limits.write_stall = 300ms;
    limits.event_streams = 1;
    start(limits);
    const std::string open = "GET /events HTTP/1.1\r\nHost: " + host_ +
                             "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    const int fd = connect_to(port_);
    ASSERT_TRUE(send_all(fd, open));
    ASSERT_NE(read_until(fd, "\"kind\":\"hello\"}\n\n", 2s).find("200 OK"), std::string::npos);
    std::this_thread::sleep_for(1s);
    door_->events()->post(R"({"seq":1,"kind":"event","event":"e","payload":1})");
    EXPECT_NE(read_until(fd, "\"payload\":1}\n\n", 2s).find("id: 1\ndata:"), std::string::npos);
    ::close(fd);

    // Its place is free again once the reader is gone.
    std::string again;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
        const int next = connect_to(port_);
        send_all(next, open);
        again = read_until(next, "\n\n", 1s);
        ::close(next);
        if (again.starts_with("HTTP/1.1 200")) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << again;
}

// A reader that takes a large answer slowly, but never stops for the stall limit, gets it
// whole however long it takes.
TEST_F(DoorTest, ASlowReaderKeepsALongAnswer) {
    host::DoorLimits limits;
    // Long enough that a test process kept off the processor for a moment on a busy machine
    // is not taken for a reader that stopped.
    limits.write_stall = 2s;
    start(limits);
    const int fd = connect_to(port_);
    const int small = 64 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(send_all(fd, post("big", "{}")));
    const std::size_t expected = (24u << 20) + 2;
    std::string raw;
    raw.reserve(expected + 4096);
    const auto began = Clock::now();
    char buf[32 << 10];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(8ms);
    }
    ::close(fd);
    const Reply r = parse_reply(raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), expected);
    // Slow enough that a deadline on the whole answer would have cut it.
    EXPECT_GT(Clock::now() - began, 2 * limits.write_stall);
}

// A local process without the token opens many connections, pipelines requests for the
// largest asset on each and never reads. It holds at most its own share of the door, each
// such connection goes once it stops taking bytes, and the page's commands answer at once.
TEST_F(DoorTest, StalledAnonymousReadersNeverLockThePageOut) {
    host::DoorLimits limits;
    limits.connections = 24;
    limits.anonymous_connections = 8;
    limits.write_stall = 3s;
    start(limits);
    const auto table = host::assets::embedded_assets();
    ASSERT_FALSE(table.empty());
    const auto largest = std::max_element(table.begin(), table.end(),
                                          [](auto& a, auto& b) { return a.size < b.size; });
    std::string pipelined;
    for (int i = 0; i < 64; ++i)
        pipelined +=
            "GET " + std::string(largest->path) + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
    std::vector<int> stalled;
    for (int i = 0; i < 40; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        (void)::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        stalled.push_back(fd);
        // One after another, each served before the next comes: nothing is shed for
        // still reading its head.
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);

    // Another request without the token is told to come back.
    const Reply busy =
        exchange("GET / HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(busy.status, 503);
    EXPECT_NE(busy.head.find("Retry-After: 1"), std::string::npos) << busy.head;
    // The page's commands find a place meanwhile, without waiting for a stalled writer
    // to be dropped.
    for (int i = 0; i < 3; ++i) {
        const auto took = timed_echo();
        ASSERT_TRUE(took.has_value()) << "call " << i;
        EXPECT_LT(*took, limits.write_stall) << "call " << i;
    }

    // Past the stall limit the stalled writers are gone and the page loads again.
    std::this_thread::sleep_for(limits.write_stall + 500ms);
    const Reply page =
        exchange("GET / HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.status, 200);
    for (int fd : stalled) ::close(fd);
}

// A local process without the token holds the whole share of connections that showed none,
// each kept alive and asking for a small file again and again. The token holder's page still
// loads whole: its document, its script, its stylesheet and its icon, the screens it loads
// later, and a reload.
TEST_F(DoorTest, TheTokenHoldersPageLoadsBesideAFullAnonymousShare) {
    const host::DoorLimits limits;
    start(limits);
    const std::string ask = "GET /app-icon.png HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
    std::vector<int> held;
    for (std::size_t i = 0; i < limits.anonymous_connections; ++i) {
        const int fd = connect_to(port_);
        ASSERT_TRUE(send_all(fd, ask));
        ASSERT_EQ(read_reply(fd).status, 200) << "connection " << i;
        held.push_back(fd);
    }
    EXPECT_EQ(get("/").status, 503);
    std::atomic<bool> running = true;
    std::thread busy([&] {
        while (running)
            for (int fd : held)
                if (send_all(fd, ask)) read_reply(fd);
    });
    const auto faults = load_page_as_token_holder();
    running = false;
    busy.join();
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    for (int fd : held) ::close(fd);
}

// The same beside 200 connections that pipeline requests for the largest file and never read:
// those that fit hold the anonymous share for as long as the stall limit lets them.
TEST_F(DoorTest, TheTokenHoldersPageLoadsBesideStalledPipeliners) {
    host::DoorLimits limits;
    limits.write_stall = 60s;
    start(limits);
    std::vector<int> stalled;
    for (int i = 0; i < 200; ++i) {
        const int fd = open_stalled_pipeliner(port_, host_);
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
    }
    // The door takes them in at its own pace, slow in a sanitized build on a loaded machine;
    // the share fills with them.
    int anonymous = 0;
    const auto until = Clock::now() + 60s;
    while ((anonymous = get("/").status) != 503 && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(anonymous, 503);
    const auto faults = load_page_as_token_holder();
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    for (int fd : stalled) ::close(fd);
}

// Another local process keeps 200 connections open without sending a byte and reopens at once
// each one the door closes. The token holder's page loads whole, every time, on fresh
// connections, and its commands answer: connections that have sent nothing hold no thread and
// may be many, so the door keeps every one of the storm's and sheds none.
TEST_F(DoorTest, TheTokenHoldersPageLoadsBesideAConnectionStorm) {
    host::DoorLimits limits;
    // The storm's connections stay for the whole test, however slow the machine.
    limits.head_deadline = 120s;
    start(limits);
    test_support::ConnectionStorm storm(port_, 200);
    storm.start();
    ASSERT_TRUE(storm.wait_connected(10s));
    for (int load = 0; load < 10; ++load) {
        // A browser may take a moment between its connect and its request: meanwhile the
        // storm reopens hundreds of connections.
        pause_after_connect_ = load < 2 ? 50ms : 0ms;
        const auto faults = load_page_as_token_holder();
        EXPECT_TRUE(faults.empty()) << "load " << load << ": " << testing::PrintToString(faults);
        EXPECT_TRUE(timed_echo().has_value()) << "load " << load;
    }
    storm.stop();
    EXPECT_EQ(storm.shed(), 0u);
}

// A process started with the usual soft limit of 1,024 descriptors: the door makes room for its
// silent connections up to the hard limit, and holds a storm of 2,000 of them whole.
TEST_F(DoorTest, SilentConnectionsAreManyUnderTheUsualDescriptorLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 8192)
        GTEST_SKIP() << "the hard limit of descriptors is " << before.rlim_max;
    rlimit usual = before;
    usual.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    host::DoorLimits limits;
    limits.head_deadline = 120s;
    start(limits);
    {
        test_support::ConnectionStorm storm(port_, 2000);
        storm.start();
        EXPECT_TRUE(storm.wait_connected(20s));
        const auto faults = load_page_as_token_holder();
        EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
        storm.stop();
        EXPECT_EQ(storm.shed(), 0u);
    }
    door_.reset();
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// When the connections that have sent nothing are more than the door keeps, the one silent the
// longest makes room for a newcomer, and only it: the others stay, and the token holder's fresh
// connections, whose requests follow at once, are read and answered.
TEST_F(DoorTest, AFullSilentShareMakesRoomByItsOldest) {
    host::DoorLimits limits;
    limits.silent_connections = 4;
    start(limits);
    const auto closed = [](int fd) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(connect_to(port_));
    // The door takes them in the order they came: the fifth pushes out the first.
    EXPECT_EQ(read_all(silent[0], 5s), "");
    EXPECT_TRUE(closed(silent[0]));
    for (int i = 1; i < 5; ++i) EXPECT_FALSE(closed(silent[i])) << "connection " << i;
    const auto faults = load_page_as_token_holder();
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
    // The page's first connection found the share full and pushed out the oldest; each one
    // after it found room, since the one before had spoken.
    EXPECT_EQ(read_all(silent[1], 5s), "");
    for (int i = 2; i < 5; ++i) EXPECT_FALSE(closed(silent[i])) << "connection " << i;
    for (int fd : silent) ::close(fd);
}

// What proves the token to the page's files proves nothing else: no command or event stream
// takes it, a stale one is refused as a stale token is, and it is not the token.
TEST_F(DoorTest, ThePagesProofOpensOnlyThePagesFiles) {
    start();
    const std::string root = page_root();
    ASSERT_TRUE(root.starts_with("/page/")) << root;
    const std::string proof = root.substr(6);
    EXPECT_EQ(proof.find(token.substr(0, 8)), std::string::npos);
    EXPECT_EQ(get("/?token=" + token).body.find(token), std::string::npos);
    EXPECT_EQ(get("/").body.find("/page/"), std::string::npos);
    const std::string stale = "/page/" + std::string(proof.size(), '0');
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string close = "Connection: close\r\n";
    const std::string host = "Host: " + host_ + "\r\n";
    const Case cases[] = {
        {"the root without its slash", "GET " + root + " HTTP/1.1\r\n" + host + close + "\r\n",
         200},
        {"a file under a stale proof",
         "GET " + stale + "/app-icon.png HTTP/1.1\r\n" + host + close + "\r\n", 401},
        {"a command under the proof",
         "POST " + root + "/ipc/echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\n" + close +
             "\r\n{}",
         405},
        {"the proof as a bearer",
         "POST /ipc/echo HTTP/1.1\r\n" + host + "Authorization: Bearer " + proof +
             "\r\nContent-Length: 2\r\n" + close + "\r\n{}",
         401},
        {"events with the proof as a bearer",
         "GET /events HTTP/1.1\r\n" + host + "Authorization: Bearer " + proof + "\r\n" + close +
             "\r\n",
         401},
        {"the proof as the token", "GET /?token=" + proof + " HTTP/1.1\r\n" + host + close + "\r\n",
         401},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.request).status, c.status) << c.name;
}

// A door full of the page's own long commands answers a newcomer 503 with Retry-After
// instead of closing it without a word.
TEST_F(DoorTest, AFullDoorAsksNewcomersToComeBack) {
    host::DoorLimits limits;
    limits.connections = 4;
    start(limits);
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        const int fd = connect_to(port_);
        ASSERT_TRUE(send_all(fd, post("linger", "{}")));
        held.push_back(fd);
    }
    const auto until = Clock::now() + 5s;
    while (running_.load() < 4 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(running_.load(), 4);
    const Reply busy = exchange(post("echo", "{}"));
    EXPECT_EQ(busy.status, 503);
    EXPECT_NE(busy.head.find("Retry-After: 1"), std::string::npos) << busy.head;
    for (int fd : held) ::close(fd);
    // A slot comes free once the door has seen its connection go, which may be a moment
    // after the connection's command has ended: the newcomer is asked back until then.
    const auto freed = Clock::now() + 10s;
    std::optional<std::chrono::milliseconds> echoed;
    while (!(echoed = timed_echo()) && Clock::now() < freed) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(echoed.has_value());
}

}  // namespace
