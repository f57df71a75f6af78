#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {

struct DurableWriteOptions {
    // Permission bits of the new file, before the process umask.
    mode_t mode = 0666;
    // Give the new file exactly `mode`, whatever the umask: for replacing a file whose
    // permission bits are to be kept.
    bool exact_mode = false;
    // Asked once the bytes are on disk, just before the rename. Returning false abandons
    // the write: the temporary file is removed and the target is left as it was. For
    // callers whose target may have become unsuitable while the data was being written.
    std::function<bool()> proceed;
};

// The sibling temporary file used while replacing `target`: the target with its extension
// replaced by "." + a fresh random UUID + ".tmp" (e.g. "prices.json" ->
// "prices.0f8fad5b-d9cb-469f-a165-70867728950e.tmp").
std::filesystem::path durable_temp_path(const std::filesystem::path& target);

// Replaces `target` with `bytes` so that a reader sees either the old file or the complete
// new one, also across a crash: the bytes go to a sibling temporary file created new
// (never an existing file or link), are flushed to stable storage, and the temporary file
// is renamed over the target; the directory is then flushed too. On any failure the
// temporary file is removed and the target is untouched. The error is a one-line message.
std::expected<void, std::string> write_file_durably(const std::filesystem::path& target,
                                                    std::string_view bytes,
                                                    const DurableWriteOptions& options = {});

}  // namespace util

namespace util {

// The steps of replace_file_at, in order; a failure names the step and its errno.
enum class ReplaceStep { inspect, make_dirs, create, write, chmod, sync, guard, rename };

struct ReplaceFailure {
    ReplaceStep step = ReplaceStep::inspect;
    int err = 0;          // errno of the failing call; 0 for the guard
    std::string message;  // the guard's message
};

struct ReplaceOptions {
    // The temporary file's name inside the target's directory (created new, mode 0600).
    std::string temp_name;
    // Set: the new file gets these permission bits (fchmod before the flush).
    std::optional<mode_t> mode;
    // Creates missing parent directories (mode 0777 before the umask).
    bool make_parents = true;
    // Last check once the bytes are on disk, just before the rename; an error abandons it.
    std::function<std::expected<void, std::string>()> guard;
    // Called after each step that succeeded (tests stop the process there).
    void (*after_step)(ReplaceStep) = nullptr;
};

// write_file_durably for files that are not ours: every directory on the way to `target`
// (absolute) is opened from "/" without following links, the temporary file is created
// exclusively in the parent's descriptor and renamed there, so no link swapped in can
// redirect the write. On failure the temporary file is removed and the target untouched.
std::expected<void, ReplaceFailure> replace_file_at(std::string_view target, std::string_view bytes,
                                                    const ReplaceOptions& options);

// replace_file_at for content too large to hold at once: `produce` writes it to the open
// temporary file and answers 0, or the errno of its failure (a failed write step).
std::expected<void, ReplaceFailure> replace_file_at_streamed(
    std::string_view target, const std::function<int(int fd)>& produce,
    const ReplaceOptions& options);

}  // namespace util
