/*
 * Runs the util wrappers for opening, reading, writing and renaming against real files, pipes and
 * a signal. Files live in a TempDir, while pipes supply input of unknown size or a read that
 * blocks until another thread writes. Failures are checked in the form each helper reports them:
 * write_all and rename_noreplace_at return the errno value, read_some returns -1, read_bounded
 * carries the errno as its error, and open_regular gives an empty descriptor.
 */
#include "util/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "util/small_file.hpp"

namespace {

namespace fs = std::filesystem;

// The path is made from the process id, so test processes running side by side stay apart, but
// every instance within one process has the same path. Only one may be alive at a time: two would
// share their files, and the first to go would delete them for both.
class TempDir {
  public:
    TempDir() : path_(fs::temp_directory_path() / ("fwk-io-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(Io, WriteAllThenReadBackWholeAndAtOffsets) {
    TempDir dir;
    const fs::path file = dir.path() / "data.txt";
    std::string text(300'000, 'x');
    // Letters that depend on the offset make a misplaced or repeated block visible, which a run of
    // equal bytes would hide.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    {
        util::UniqueFd out = util::open_fd(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(out);
        EXPECT_EQ(util::write_all(out.get(), text), 0);
    }
    util::UniqueFd in = util::open_regular(file.native());
    ASSERT_TRUE(in);
    // Ten bytes more than the file holds, so pread_full has to stop at the end of the file and
    // report 300000 rather than fail.
    std::string back(text.size() + 10, '\0');
    EXPECT_EQ(util::pread_full(in.get(), back.data(), back.size(), 0),
              static_cast<ssize_t>(text.size()));
    back.resize(text.size());
    EXPECT_EQ(back, text);
    char two[2] = {};
    // Offset 7 holds h, since 7 % 26 is 7, and offset 8 the filler x, so the two bytes are hx.
    EXPECT_EQ(util::pread_some(in.get(), two, 2, 7), 2);
    EXPECT_EQ(std::string(two, 2), text.substr(7, 2));
    EXPECT_EQ(util::pread_full(in.get(), two, 2, text.size()), 0);  // at the end

    // A closed descriptor reports the failure.
    EXPECT_EQ(util::read_some(-1, two, 2), -1);
    EXPECT_EQ(util::write_all(-1, "x"), EBADF);
    EXPECT_EQ(util::os_error_text(ENOENT), "No such file or directory");
}

TEST(Io, OpenRegularRefusesEverythingButARegularFile) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir.path() / "plain.jsonl") << "{}\n";
    fs::create_symlink(dir.path() / "plain.jsonl", dir.path() / "link.jsonl");

    EXPECT_FALSE(util::open_regular(fifo.native()));  // and does not block on it
    EXPECT_FALSE(util::open_regular(dir.path().native()));
    EXPECT_FALSE(util::open_regular((dir.path() / "missing").native()));
    // The explicit length 13 keeps the NUL and the x in the string (11 + 1 + 1); without it the
    // name would end at plain.jsonl.
    EXPECT_FALSE(util::open_regular(std::string("plain.jsonl\0x", 13)));
    EXPECT_TRUE(util::open_regular((dir.path() / "plain.jsonl").native()));
    // A link to a regular file is read like the file (callers that must not follow links
    // walk the path themselves).
    EXPECT_TRUE(util::open_regular((dir.path() / "link.jsonl").native()));

    util::UniqueFd fd = util::open_regular((dir.path() / "plain.jsonl").native());
    // Callers get a descriptor in blocking mode, and close-on-exec keeps it out of programs
    // started later.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

// Does nothing, but has to exist: by default SIGUSR1 would end the process, and an ignored signal
// would not interrupt the read.
void on_signal(int) {}

// A read interrupted by a signal handler installed without SA_RESTART goes on reading.
TEST(Io, InterruptedReadIsRetried) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const util::UniqueFd read_end(pipe_fds[0]);
    const util::UniqueFd write_end(pipe_fds[1]);

    // Taken on the test's own thread, which does the reading, so that the signals hit that thread
    // and no other.
    const pthread_t reader = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread poker([&] {
        // Signals until the read is surely blocked and has been interrupted, then writes.
        for (int i = 0; i < 5 && !done.load(); ++i) {
            // Five rounds of 20 ms keep the read waiting for about 100 ms under signals before any
            // data arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::pthread_kill(reader, SIGUSR1);
        }
        EXPECT_EQ(util::write_all(write_end.get(), "late"), 0);
    });
    char buf[8] = {};
    const ssize_t n = util::read_some(read_end.get(), buf, sizeof buf);
    done.store(true);
    // The old handler goes back only after the join, because a late SIGUSR1 under the default
    // action would end the process.
    poker.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "late");
}

// A read never takes more than one byte past the limit, whatever the size the caller
// guessed; a pipe (no size known) grows the buffer from the smallest guess.
TEST(Io, BoundedReadStopsOneBytePastTheLimit) {
    constexpr std::size_t limit = 1000;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, limit - 1, limit, limit + 1, 5 * limit}) {
        for (const std::size_t hint : {std::size_t{0}, limit, 10 * limit}) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", hint " << hint);
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            std::string text(size, '\0');
            for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
            // Nothing reads the pipe yet, so the text must fit its buffer or this write would
            // block forever. Closing the write end then gives the reader its end of file.
            ASSERT_EQ(util::write_all(fds[1], text), 0);
            ::close(fds[1]);
            const auto read = util::read_bounded(fds[0], limit, hint);
            ::close(fds[0]);
            ASSERT_TRUE(read.has_value());
            // Sizes 999 and 1000 come back whole, while 1001 and 5000 both give 1001 bytes. The
            // extra byte lets a caller tell a text that is too long from one exactly at the limit.
            EXPECT_EQ(*read, text.substr(0, limit + 1));
        }
    }
    EXPECT_EQ(util::read_bounded(-1, limit, 0).error(), EBADF);
}

TEST(Io, RenameWithoutReplacingLeavesTheTargetAlone) {
    TempDir dir;
    const int at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    std::ofstream(dir.path() / "a") << "first";
    std::ofstream(dir.path() / "b") << "second";
    // The order matters: the refused rename must leave a in place for the next one to move, and
    // after that move the third finds no source.
    EXPECT_EQ(util::rename_noreplace_at(at, "a", at, "b"), EEXIST);
    EXPECT_EQ(util::rename_noreplace_at(at, "a", at, "c"), 0);
    EXPECT_EQ(util::rename_noreplace_at(at, "a", at, "d"), ENOENT);
    ::close(at);
    std::string kept;
    std::ifstream(dir.path() / "b") >> kept;
    EXPECT_EQ(kept, "second");
    EXPECT_TRUE(fs::exists(dir.path() / "c"));
}

}  // namespace
