#include <cstdio>
#include <cstdlib>

#include "frontend/run.hpp"

int main() {
    const int status = frontend::run({});
    // Command tasks may still be running on the pools; the process ends here
    // without tearing down what they use.
    std::fflush(nullptr);
    std::_Exit(status);
}
