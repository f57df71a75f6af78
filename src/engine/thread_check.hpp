#pragma once

// Marks of an order the thread checker cannot see by itself. It follows mutexes, atomics and
// the start and join of threads in instrumented code, but oneTBB hands tasks from thread to
// thread inside libtbb, which is not instrumented: what a worker wrote for a later stage of a
// pipeline, or before a parallel loop returned, reads as a race when the next thread takes
// it, and every such race is looked up in the suppressions, so a loop over a large file
// crawls. `handed_on(key)` on the writing side and `taken_over(key)` on the reading side
// state the order the scheduler guarantees there. Outside a thread-checker build both are
// nothing. Used by the engine's pipelines and loops only.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace engine::thread_check {

// Everything this thread did so far happens before whatever follows a later taken_over of
// the same key, on any thread. Marks of one key add up.
inline void handed_on([[maybe_unused]] const void* key) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(key));
#endif
}

// What every handed_on of `key` before it followed happens before what follows here.
inline void taken_over([[maybe_unused]] const void* key) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(key));
#endif
}

}  // namespace engine::thread_check
