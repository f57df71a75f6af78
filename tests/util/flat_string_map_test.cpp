#include "util/flat_string_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Map = util::FlatStringMap<int>;

int* find(Map& map, const std::string& key, std::uint64_t hash) {
    auto* entry = map.find(key, hash);
    return entry != nullptr ? &entry->value : nullptr;
}

// Keys that share a hash, or only its low half, must still be told apart by their text;
// the empty key and keys longer than a key block are keys like any other.
TEST(FlatStringMap, TellsKeysApartWhateverTheirHashes) {
    Map map;
    const std::string huge(40000, 'k');
    const struct {
        std::string key;
        std::uint64_t hash;
    } rows[] = {
        {"call_a", 7},
        {"call_b", 7},                 // the same hash
        {"call_c", 7 | (1ull << 40)},  // the same slot, another tag
        {"", util::string_hash("")},
        {huge, util::string_hash(huge)},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto [entry, added] = map.try_emplace(rows[i].key, rows[i].hash);
        EXPECT_TRUE(added) << i;
        EXPECT_EQ(entry->key, rows[i].key);
        entry->value = static_cast<int>(i) + 1;
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        int* value = find(map, rows[i].key, rows[i].hash);
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(*value, static_cast<int>(i) + 1);
        EXPECT_FALSE(map.try_emplace(rows[i].key, rows[i].hash).second) << i;
    }
    EXPECT_EQ(find(map, "call_d", 7), nullptr);
    EXPECT_EQ(find(map, "call_a", 8), nullptr);  // a key is only found under its own hash
    EXPECT_EQ(map.size(), std::size(rows));
}

// Growing the table keeps every entry where it is, with its position and its key (keys
// live in blocks that never move); clear() forgets them all.
TEST(FlatStringMap, KeepsEntriesAcrossGrowthAndForgetsThemOnClear) {
    Map map;
    std::unordered_map<std::string, int> expected;
    std::vector<Map::Entry*> kept;
    for (int i = 0; i < 5000; ++i) {
        // Long keys fill several key blocks.
        const std::string key = "call_" + std::to_string(i * 7919) + std::string(i % 40, 'x');
        auto [entry, added] = map.try_emplace(key, util::string_hash(key));
        ASSERT_TRUE(added);
        entry->value = i;
        kept.push_back(entry);
        EXPECT_EQ(entry->position, static_cast<std::size_t>(i));
        expected[key] = i;
    }
    for (const auto& [key, value] : expected) {
        int* found = find(map, key, util::string_hash(key));
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(*found, value);
        EXPECT_EQ(&map.entry(static_cast<std::size_t>(value)),
                  kept[static_cast<std::size_t>(value)]);
        EXPECT_EQ(kept[static_cast<std::size_t>(value)]->key, key);
    }
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(find(map, "call_0", util::string_hash("call_0")), nullptr);
    auto [entry, added] = map.try_emplace("call_0", util::string_hash("call_0"));
    EXPECT_TRUE(added);
    EXPECT_EQ(entry->value, 0);
}

// Reserving rehashes the entries already there and leaves room for the rest; a smaller
// reserve than the table holds changes nothing; the table still grows past what was
// reserved.
TEST(FlatStringMap, ReserveKeepsEntriesAndRoomGrowsPastIt) {
    Map map;
    const auto key = [](int i) { return "call_" + std::to_string(i); };
    const auto add = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const std::string k = key(i);
            auto [entry, added] = map.try_emplace(k, util::string_hash(k));
            ASSERT_TRUE(added) << i;
            entry->value = i;
        }
    };
    const auto all_found = [&](int to) {
        for (int i = 0; i < to; ++i) {
            const std::string k = key(i);
            int* value = find(map, k, util::string_hash(k));
            ASSERT_NE(value, nullptr) << i;
            EXPECT_EQ(*value, i);
            EXPECT_EQ(map.entry(static_cast<std::size_t>(i)).key, k);
        }
    };
    add(0, 100);
    map.reserve(1000);
    all_found(100);
    map.reserve(10);
    all_found(100);
    add(100, 3000);
    all_found(3000);
    EXPECT_EQ(map.size(), 3000u);
    EXPECT_EQ(find(map, "call_3000", util::string_hash("call_3000")), nullptr);

    Map empty;
    empty.reserve(0);
    EXPECT_EQ(empty.find("", util::string_hash("")), nullptr);
}

TEST(FlatStringSet, KeysSurviveGrowthAndTellBytesApart) {
    util::FlatStringSet set;
    EXPECT_FALSE(set.contains(""));
    EXPECT_TRUE(set.insert(""));
    EXPECT_FALSE(set.insert(""));
    // Embedded NUL and prefixes are keys of their own.
    const std::string nul("a\0b", 3);
    EXPECT_TRUE(set.insert(nul));
    EXPECT_TRUE(set.insert("a"));
    EXPECT_FALSE(set.contains(std::string_view("a\0c", 3)));

    // Enough keys for many rehashes and chunks, some longer than a chunk.
    std::string source;
    for (int i = 0; i < 50000; ++i) {
        source = "codex:request:" + std::to_string(i);
        if (i % 10000 == 0) source.append(std::size_t{1} << 21, 'x');
        ASSERT_TRUE(set.insert(source, util::string_hash(source))) << i;
        source.assign(source.size(), '?');  // the set keeps its own copy
    }
    for (int i = 0; i < 50000; ++i) {
        std::string key = "codex:request:" + std::to_string(i);
        if (i % 10000 == 0) key.append(std::size_t{1} << 21, 'x');
        EXPECT_TRUE(set.contains(key)) << i;
        EXPECT_FALSE(set.insert(key)) << i;
    }
    EXPECT_FALSE(set.contains("codex:request:50000"));
    EXPECT_EQ(set.size(), 50003u);
    EXPECT_TRUE(set.contains(nul));
    EXPECT_TRUE(set.contains(""));
}

// The set keeps hashes only, so a hash of zero, which marks an empty slot, is kept apart.
TEST(FlatStringSet, AHashOfZeroIsAKeyLikeAnyOther) {
    util::FlatStringSet set;
    EXPECT_FALSE(set.contains("zero", 0));
    EXPECT_TRUE(set.insert("zero", 0));
    EXPECT_FALSE(set.insert("zero", 0));
    EXPECT_TRUE(set.contains("zero", 0));
    EXPECT_TRUE(set.insert("one", 1));
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
