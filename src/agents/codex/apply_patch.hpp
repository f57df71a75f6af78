#pragma once

// Patches in the Codex CLI's envelope ("*** Begin Patch" ... "*** End Patch", one section a
// file), found where an agent's script hands one to `tools.apply_patch`, and rebuilt from
// the "changes" of the applied patch in the order the call's own patch names the paths.
// Pure functions; absent is their only negative answer, and each costs time in proportion
// to its input however hostile the script.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/format.hpp"

namespace agents::codex {

// The patch an "exec" script passes to `tools.apply_patch`: a double-quoted literal in the
// call, or one assigned to the variable the call names (const, then let, then var).
std::optional<std::string> extract_exec_apply_patch(std::string_view script);

// The double-quoted literal the text begins with, decoded by JSON string rules (nothing
// for any other escape, a raw control character or a missing closing quote).
std::optional<std::string> decode_js_double_quoted_string(std::string_view text);

// The paths of the patch's add, update and delete sections in order, repeats included.
std::vector<std::string> apply_patch_section_order(std::string_view patch);

// One section rebuilt from a change {"type", "content", "unified_diff", "move_path"}.
std::optional<std::string> build_apply_patch_section(std::string_view path, const Json& change);

// A whole patch rebuilt from the changes: first the paths in the order the patch names
// them, then the rest in byte order of their names. Changes that lost members to the readers'
// bound (cut_object) give the sections of those they kept, and the patch ends with a line of
// json::kCutMarker after its end.
std::optional<std::string> augment_apply_patch_input(std::string_view patch, const Json& changes);

// The part of that rebuild that depends on the changes alone, so that it can be made apart
// from (and before) the patch it completes: every change's section, by path. The paths
// point into `changes`, which must outlive it.
struct PatchSections {
    struct Section {
        std::string_view path;
        std::optional<std::string> text;  // none: the change builds no section
    };
    std::vector<Section> sections;  // in byte order of their paths
    bool cut = false;               // the changes lost members (cut_object)

    static PatchSections build(const Json& changes);
};

// augment_apply_patch_input(patch, changes) from PatchSections::build(changes).
std::optional<std::string> augment_apply_patch_input(std::string_view patch,
                                                     const PatchSections& changes);

}  // namespace agents::codex
