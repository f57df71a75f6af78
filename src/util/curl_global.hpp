#pragma once

// libcurl's process-wide set-up, done once before the first handle of any client.

namespace util {

// Whether libcurl is ready; the first call initialises it.
bool curl_ready();

}  // namespace util
