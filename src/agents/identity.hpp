#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/transcript.hpp"
#include "util/sha256.hpp"

namespace agents {

// Gives every message a `msgId` that survives re-reading the session and
// appends to it: "m" + SHA-256 (lowercase hex) of the JSON array
// [agent, session key, identity], where the identity is the message's own
// uuid when it has one, else what it offers of role, time and first block
// (no locator), its file line (plain or compressed copy alike), or its Codex
// history item. A repeated identity is told apart by hashing the first
// digest followed by the repeat count. Nothing else of the messages changes.
void identify_messages(std::string_view agent, std::string_view session_key,
                       std::span<types::Msg> messages);

// The same for a transcript given run after run, in order: repeats are counted
// across the runs, so the ids are those that one call over the whole list gives.
class MessageIdentities {
  public:
    MessageIdentities(std::string_view agent, std::string_view session_key);
    ~MessageIdentities();
    MessageIdentities(const MessageIdentities&) = delete;
    MessageIdentities& operator=(const MessageIdentities&) = delete;
    MessageIdentities(MessageIdentities&&) = default;
    MessageIdentities& operator=(MessageIdentities&&) = default;

    void assign(std::span<types::Msg> messages);

    // A copy that numbers on from where this one stands.
    MessageIdentities copy() const;

    // The same in two steps, for a caller that spreads the first over its own tasks: each
    // message's plain digest (and the id it has when not repeated), by a Hasher per thread,
    // then the repeats numbered in order.
    class Hasher {
      public:
        explicit Hasher(const MessageIdentities& ids);
        util::Sha256Digest first(types::Msg& msg);

      private:
        const MessageIdentities& ids_;
        util::Sha256 hash_;
        std::string text_;
        // The state after the hashed text up to a line number, for the file of `line_path_`.
        std::optional<util::Sha256> line_prefix_;
        std::string line_path_;
    };
    void number(std::span<types::Msg> messages, std::span<const util::Sha256Digest> firsts);

    // Makes room for about `messages` in all, so that numbering the runs as they come does
    // not stop to rehash the table every time it fills.
    void reserve(std::size_t messages);

  private:
    MessageIdentities() = default;
    struct Slot {
        util::Sha256Digest first{};
        std::uint64_t seen = 0;  // 0: free
    };
    void grow(std::size_t size);

    std::string head_;  // the hashed array up to the identity
    std::vector<Slot> table_;
    std::size_t used_ = 0;
};

}  // namespace agents
