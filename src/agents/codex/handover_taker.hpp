#pragma once

// Takes the settled messages of a rollout that is still being read (see Handover) and
// hands them on to the caller's EarlyMessages in their final form: repeated reasoning
// dropped, identities given, blocks numbered, exactly as the passes over the whole thread
// would leave them. It runs on a thread of its own beside the reader.
//
// Some messages can still change once the whole thread is known: a question or an answer
// to one, a message naming a child thread (or one that may be given its author's child),
// and anything after the moment the title index says the thread was renamed (where a
// rename note may go). The taker stops before the first of them; the rest of the list is
// finished the ordinary way once the file is read.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "agents/codex/normalize.hpp"
#include "agents/codex/rollout_transcript.hpp"
#include "agents/codex/title_index.hpp"
#include "agents/identity.hpp"
#include "agents/source.hpp"

namespace agents::codex {

class HandoverTaker {
  public:
    // `expected`: about how many messages the rollout gives (expected_messages).
    HandoverTaker(Handover& handover, EarlyMessages& early, const TitleIndex& index,
                  std::size_t expected);
    ~HandoverTaker();
    HandoverTaker(const HandoverTaker&) = delete;
    HandoverTaker& operator=(const HandoverTaker&) = delete;

    // Waits until the taker is done; the reader must have ended (Handover::ended) or failed.
    void join();

    // After join(): whether a message already handed on would have changed.
    bool failed() const { return failed_; }
    // The list positions taken (handed on, or dropped as repeats); the rest starts there.
    std::size_t consumed() const { return consumed_; }
    bool handed_any() const { return handed_ != 0; }
    reader::ReasoningRepeats& repeats() { return repeats_; }
    // Present once the thread id was known and messages were handed on.
    MessageIdentities* identities() { return identities_ ? &*identities_ : nullptr; }
    // Whether a message taken had an attachment (file or image block) of one of `paths`.
    bool attached_any(std::span<const std::string> paths) const;

  private:
    void run();
    // Takes list positions [from, to) up to the first that must wait; true when all of them.
    void take(std::size_t from, std::size_t to);

    Handover& handover_;
    EarlyMessages& early_;
    const TitleIndex& index_;
    std::size_t expected_;
    reader::ReasoningRepeats repeats_;
    std::optional<MessageIdentities> identities_;
    // The rename's time when the title index names the thread: a note may go before the
    // first message later than it.
    std::optional<std::int64_t> renamed_ms_;
    std::set<std::string> attachments_;
    std::size_t consumed_ = 0;
    std::size_t handed_ = 0;
    bool stopped_ = false;  // reached a message that must wait for the whole thread
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace agents::codex
