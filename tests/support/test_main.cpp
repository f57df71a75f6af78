// The test program ends as the application does (src/main.cpp): work handed to the pools (a
// long transcript freed once its answer is written, a watcher's last check) may still be
// running, and tearing down the libraries it uses under it would end the program with an
// error after every test passed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define FENNELWICK_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FENNELWICK_TEST_LEAK_CHECK 1
#endif
#endif

#ifdef FENNELWICK_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
#ifdef FENNELWICK_TEST_LEAK_CHECK
    // The leak check a normal exit would run; it ends the program itself on a leak.
    __lsan_do_leak_check();
#endif
    std::fflush(nullptr);
    std::_Exit(status);
}
