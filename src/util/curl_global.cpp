#include "util/curl_global.hpp"

#include <curl/curl.h>

namespace util {

// The function-local static makes concurrent first callers wait for one initialisation.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

}  // namespace util
