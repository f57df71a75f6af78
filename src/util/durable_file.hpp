#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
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
