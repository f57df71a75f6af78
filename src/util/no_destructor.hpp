#pragma once

// Process-wide state that is built on first use and never torn down. Threads still running
// at exit (a search, a listing, a worker finishing its answer) may use such state after
// static destruction has begun, so it must outlive it: the object lives in storage of its
// own and its destructor never runs. Declare it as a function-local static:
//
//     State& state() {
//         static util::NoDestructor<State> instance;
//         return *instance;
//     }

#include <new>
#include <utility>

namespace util {

template <class T>
class NoDestructor {
  public:
    template <class... Args>
    explicit NoDestructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    ~NoDestructor() = default;

    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace util
