#include "review_runtime/launch.hpp"

namespace review_runtime::launch {

void OwnedJava::shutdown() {
    // Nothing is started yet in this build, so there is no child to stop.
    shut_down_.store(true);
}

}  // namespace review_runtime::launch
