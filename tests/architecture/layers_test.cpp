// The backend's floors as ARCHITECTURE.md lists them under "Direction of dependencies",
// held against every `#include "..."` in src/: a file includes its own folder's files
// and those of lower floors only. The list is read from the note itself, so the note
// and the code cannot drift apart unseen.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;

// Includes against the order that the note itself names as accepted.
const std::set<std::pair<std::string, std::string>> kAcceptedAgainstOrder = {
    // The diff's hunk records are transcript records.
    {"util/diff.hpp", "types/transcript.hpp"},
    // The answer writer and the backward scan ask for huge pages; engine/memory includes
    // nothing of util/, so the two floors stay free of a cycle.
    {"util/json_writer.cpp", "engine/memory.hpp"},
    {"util/backward_scan.cpp", "engine/memory.hpp"},
};

// The path of a `#include "..."` line, if it is one.
std::optional<std::string> quoted_include(std::string_view line) {
    const auto skip_blanks = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with('#')) return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with("include")) return std::nullopt;
    line.remove_prefix(7);
    skip_blanks();
    if (!line.starts_with('"')) return std::nullopt;
    line.remove_prefix(1);
    const std::size_t end = line.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, end));
}

fs::path repository() {
    return test_paths::fixtures().parent_path().parent_path();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One floor: its entries are folders ("agents/"), single files ("main.cpp") or the
// command areas ("*_commands": every `*_commands` file the registry includes, with
// the `.cpp` beside it). A floor of several folders holds peers that include none of
// each other.
struct Floors {
    std::vector<std::vector<std::string>> rows;  // top first
};

// The code block after the heading "### Direction of dependencies": each line
// names its floor's entries first, then says what they hold.
Floors read_floors(const std::string& note) {
    Floors floors;
    const std::size_t heading = note.find("### Direction of dependencies");
    if (heading == std::string::npos) return floors;
    const std::size_t open = note.find("```\n", heading);
    if (open == std::string::npos) return floors;
    const std::size_t close = note.find("```", open + 4);
    std::istringstream block(note.substr(open + 4, close - open - 4));
    for (std::string line; std::getline(block, line);) {
        std::istringstream words(line);
        std::vector<std::string> entries;
        for (std::string word; words >> word;) {
            if (word.ends_with('/') || word == "main.cpp" || word == "*_commands") {
                entries.push_back(word);
            } else {
                break;
            }
        }
        if (!entries.empty()) floors.rows.push_back(std::move(entries));
    }
    return floors;
}

// The command areas: the `*_commands` headers the registry includes, as paths
// under src/ without their extension.
std::set<std::string> command_areas(const fs::path& src) {
    std::set<std::string> areas;
    std::istringstream registry(read_file(src / "registry" / "commands.cpp"));
    for (std::string line; std::getline(registry, line);) {
        const auto target = quoted_include(line);
        if (target && target->ends_with("_commands.hpp"))
            areas.insert(target->substr(0, target->size() - 4));
    }
    return areas;
}

struct Place {
    std::size_t row;
    std::string entry;
};

// The floor of a file given by its path under src/: the longest entry that holds
// it, or the command areas for an area whose folder lies lower.
std::optional<Place> place_of(const Floors& floors, const std::set<std::string>& areas,
                              const std::string& file) {
    const std::string stem = file.substr(0, file.rfind('.'));
    std::optional<Place> best;
    std::optional<Place> area;
    for (std::size_t row = 0; row < floors.rows.size(); ++row) {
        for (const std::string& entry : floors.rows[row]) {
            if (entry == "*_commands") {
                if (areas.contains(stem)) area = Place{row, entry};
                continue;
            }
            const bool holds = entry.ends_with('/') ? file.starts_with(entry) : file == entry;
            if (holds && (!best || entry.size() > best->entry.size())) best = Place{row, entry};
        }
    }
    if (area && (!best || best->row > area->row)) return area;
    return best;
}

// The includes against the floors among `sources` (path under src/ -> text); an
// include of a file not among them is not ours. Sets `checked` to the includes held
// against the floors.
std::vector<std::string> include_faults(const Floors& floors, const std::set<std::string>& areas,
                                        const std::map<std::string, std::string>& sources,
                                        std::size_t& checked) {
    std::vector<std::string> faults;
    checked = 0;
    for (const auto& [file, source] : sources) {
        const auto from = place_of(floors, areas, file);
        if (!from) {
            faults.push_back(file + " is on no floor");
            continue;
        }
        std::istringstream text(source);
        for (std::string line; std::getline(text, line);) {
            const auto target = quoted_include(line);
            if (!target || !sources.contains(*target)) continue;
            ++checked;
            const auto to = place_of(floors, areas, *target);
            if (!to) {
                faults.push_back(file + " includes " + *target + ", which is on no floor");
                continue;
            }
            const bool own = to->entry == from->entry && to->row == from->row;
            if (own || to->row > from->row) continue;
            if (kAcceptedAgainstOrder.contains({file, *target})) continue;
            faults.push_back(file + " (" + from->entry + ") includes " + *target + " (" +
                             to->entry + ")");
        }
    }
    return faults;
}

// The checker itself, on a small note: an include up the floors, between peers,
// into a command area from below, or from a folder on no floor is a fault; one
// down the floors, within a folder, or from an area whose folder shares its
// floor is not.
TEST(Layers, TheCheckerFindsIncludesAgainstTheFloors) {
    const Floors floors = read_floors(R"(### Direction of dependencies
```
main.cpp
sessions/  *_commands the areas
stats/                the scan
agents/  tools/       peers
                      a description/ that goes on
util/                 generic code
```
)");
    ASSERT_EQ(floors.rows.size(), 5u);
    const std::set<std::string> areas = {"stats/statistics_commands", "sessions/session_commands"};
    const std::map<std::string, std::string> sources = {
        {"main.cpp", "#include \"sessions/session_commands.hpp\"\n#include <vector>\n"},
        {"sessions/session_commands.hpp",
         "#include \"sessions/read_answer.hpp\"\n # include \"stats/statistics_commands.hpp\"\n"},
        {"sessions/read_answer.hpp", "#include \"agents/source.hpp\"\n#include \"gone.hpp\"\n"},
        {"stats/statistics_commands.hpp", "#include \"stats/scan.hpp\"\n"},
        {"stats/scan.hpp",
         "#include \"stats/statistics_commands.hpp\"\n#include \"util/text.hpp\"\n"},
        {"agents/source.hpp", "#include \"tools/scope.hpp\"\n#include \"util/text.hpp\"\n"},
        {"tools/scope.hpp", "// #include \"main.cpp\" in a comment is no include\n"},
        {"util/text.hpp", "#include \"agents/source.hpp\"\n"},
        {"util/diff.hpp", "#include \"util/text.hpp\"\n"},
        {"extra/loose.hpp", "#include \"util/text.hpp\"\n"},
    };
    std::size_t checked = 0;
    const std::vector<std::string> faults = include_faults(floors, areas, sources, checked);
    EXPECT_EQ(checked, 11u);
    EXPECT_EQ(faults, (std::vector<std::string>{
                          "agents/source.hpp (agents/) includes tools/scope.hpp (tools/)",
                          "extra/loose.hpp is on no floor",
                          "sessions/session_commands.hpp (sessions/) includes "
                          "stats/statistics_commands.hpp (*_commands)",
                          "stats/scan.hpp (stats/) includes stats/statistics_commands.hpp "
                          "(*_commands)",
                          "util/text.hpp (util/) includes agents/source.hpp (agents/)",
                      }));
}

TEST(Layers, TheNoteListsEveryFloorOnce) {
    const Floors floors = read_floors(read_file(repository() / "ARCHITECTURE.md"));
    ASSERT_GE(floors.rows.size(), 10u);
    EXPECT_EQ(floors.rows.front(), std::vector<std::string>{"main.cpp"});
    EXPECT_EQ(floors.rows.back(), std::vector<std::string>{"util/"});
    std::set<std::string> seen;
    for (const auto& row : floors.rows)
        for (const std::string& entry : row) EXPECT_TRUE(seen.insert(entry).second) << entry;
    EXPECT_TRUE(seen.contains("*_commands"));
    EXPECT_FALSE(command_areas(repository() / "src").empty());
}

// Every include of one file of src/ by another goes down the floors of the note.
TEST(Layers, EveryIncludeGoesDownTheFloors) {
    const fs::path src = repository() / "src";
    const Floors floors = read_floors(read_file(repository() / "ARCHITECTURE.md"));
    ASSERT_FALSE(floors.rows.empty());

    std::map<std::string, std::string> sources;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h"))
            sources[entry.path().lexically_relative(src).generic_string()] =
                read_file(entry.path());
    }
    ASSERT_GT(sources.size(), 100u);

    std::size_t checked = 0;
    const std::vector<std::string> faults =
        include_faults(floors, command_areas(src), sources, checked);
    EXPECT_GT(checked, 1000u);
    std::string all;
    for (const std::string& f : faults) all += "\n  " + f;
    EXPECT_TRUE(faults.empty()) << faults.size() << " includes against the floors:" << all;
}

}  // namespace
