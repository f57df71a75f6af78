#pragma once

// Named steps of multi-step writes to the agents' files, where a test can make the step
// fail (or end the process there, to stand for a crash). Production code only asks; with
// no hook installed every step proceeds.

#include <functional>
#include <string_view>

namespace util::test_seam {

// Called with the step's name before the step runs; true makes the step fail.
using FailHook = std::function<bool(std::string_view step)>;

// Installs a hook for the whole process (empty: none). Tests only.
void set_fail_hook(FailHook hook);

// Whether the step `step` is to fail now.
bool fail_at(std::string_view step);

}  // namespace util::test_seam
