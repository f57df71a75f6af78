#pragma once

// The answer of a session read: the transcript record's JSON with the watch
// digest of its messages, written once, hashed while written, sent in pieces.
// - Written once: each message is serialised straight into the answer, and the
//   digest hashes those very bytes instead of serialising the transcript again.
// - Hashed while written: a large answer is hashed on a thread behind the
//   writers (util::HashBehind), the one step that cannot be split.
// - Sent in pieces: where the front end takes an answer in pieces, a large one
//   leaves while it is written and is never held whole.
// Whichever way it goes, the bytes are those of types::to_json of the
// transcript record.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/source.hpp"
#include "host/app.hpp"
#include "types/transcript.hpp"
#include "util/sha256.hpp"

namespace sessions::session {

// Whether an answer's transcript is shown in part (engine/session_budget.hpp): none when
// whole, else how many entries from the session's start it leaves out (0: it keeps the
// oldest part instead).
using PartialMark = std::optional<std::uint64_t>;

// The answer of one read. The source may hand it the settled messages while it
// still reads (SessionSource::read_session_early), where they are written and
// hashed meanwhile; finish() then writes the rest and answers.
class ReadAnswer final : public agents::EarlyMessages {
  public:
    // With a `stream`, a large answer is written to it in pieces and the text
    // answered is empty. The arguments are borrowed for the answer's lifetime.
    ReadAnswer(std::string_view agent, std::string_view path,
               const std::optional<util::Sha256Digest>& match_digest,
               host::AnswerStream* stream = nullptr);
    ~ReadAnswer() override;
    ReadAnswer(const ReadAnswer&) = delete;
    ReadAnswer& operator=(const ReadAnswer&) = delete;

    // Whether messages are taken while the source reads. Where the answer can go
    // out in pieces, it starts leaving as soon as the read ends and the peer takes
    // it while it is hashed; written while the source still reads, it could only
    // leave whole, once the read is over (a line read late may still void what
    // was written), which the peer of a large read waits longer for. Without a
    // stream the answer is whole in any case, and is written while the source reads.
    bool takes_early() const { return stream_ == nullptr; }

    void expect(std::uint64_t bytes) override;
    void take(std::span<types::Msg> messages) override;
    void discard() override;

    // The JSON text of the transcript: the messages taken, then `rest`. Each
    // message is moved from (and freed) once written. A `partial` transcript, one
    // the reader cut short, says so in the answer ("partial": true, else nothing),
    // and how many entries from the start it leaves out when it shows the newest
    // part ("leftOut", when not 0).
    std::expected<std::string, std::string> finish(std::vector<types::Msg>& rest,
                                                   PartialMark partial = std::nullopt);

  private:
    class Taken;

    std::string_view agent_;
    std::string_view path_;
    const std::optional<util::Sha256Digest>& match_;
    host::AnswerStream* stream_;
    std::uint64_t expected_ = 0;
    // The answer of the messages taken so far, while there are any.
    std::unique_ptr<Taken> taken_;
};

}  // namespace sessions::session
