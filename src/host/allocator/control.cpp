#include "host/allocator/control.hpp"

#include <malloc.h>

#include <cstddef>
#include <string>

// jemalloc's control interface where jemalloc is the allocator, null where it is not. The
// one declaration of it: every control of the allocator goes through this file.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                       std::size_t new_size) __attribute__((weak));

namespace host::allocator {

namespace {

bool allocator_controls() {
    return mallctl != nullptr;
}

// Reads a control into `old` (when given) and writes `value` (when given); false when the
// allocator refused.
template <class Old, class New>
bool control(const char* name, Old* old, const New* value) {
    std::size_t size = sizeof(Old);
    return mallctl(name, old, old != nullptr ? &size : nullptr,
                   const_cast<void*>(static_cast<const void*>(value)),
                   value != nullptr ? sizeof(New) : 0) == 0;
}

constexpr ssize_t kUnsetDecay = -2;

std::string arena_decay(unsigned arena) {
    return "arena." + std::to_string(arena) + ".dirty_decay_ms";
}

}  // namespace

void share_workers_arena() {
    if (!allocator_controls()) return;
    static const unsigned arena = [] {
        unsigned index = 0;
        return control<unsigned, unsigned>("arenas.create", &index, nullptr) ? index : ~0u;
    }();
    thread_local bool bound = false;
    if (bound || arena == ~0u) return;
    bound = true;
    (void)control<unsigned, unsigned>("thread.arena", nullptr, &arena);
}

void give_back_freed() {
    if (!allocator_controls()) {
        ::malloc_trim(0);
        return;
    }
    (void)control<int, int>("arena.4096.purge", nullptr, nullptr);  // 4096: every arena
}

void FreedMemoryHold::hold() {
    if (!allocator_controls() || !saved_.empty()) return;
    unsigned arenas = 0;
    if (!control<unsigned, unsigned>("arenas.narenas", &arenas, nullptr)) return;
    const ssize_t keep = -1;
    (void)control("arenas.dirty_decay_ms", &default_, &keep);
    saved_.assign(arenas, kUnsetDecay);
    for (unsigned i = 0; i < arenas; ++i) {
        ssize_t old = 0;
        // Arenas not in use yet answer with an error and are left alone.
        if (control(arena_decay(i).c_str(), &old, &keep)) saved_[i] = old;
    }
}

void FreedMemoryHold::give_back() {
    give_back_freed();
    if (!allocator_controls() || saved_.empty()) return;
    (void)control<ssize_t, ssize_t>("arenas.dirty_decay_ms", nullptr, &default_);
    for (unsigned i = 0; i < saved_.size(); ++i) {
        if (saved_[i] == kUnsetDecay) continue;
        (void)control<ssize_t, ssize_t>(arena_decay(i).c_str(), nullptr, &saved_[i]);
    }
    // Arenas first used meanwhile started without decay: they get the default.
    unsigned arenas = 0;
    if (control<unsigned, unsigned>("arenas.narenas", &arenas, nullptr)) {
        for (unsigned i = static_cast<unsigned>(saved_.size()); i < arenas; ++i)
            (void)control<ssize_t, ssize_t>(arena_decay(i).c_str(), nullptr, &default_);
    }
    saved_.clear();
}

}  // namespace host::allocator
