/*
 * Decides whether a window may close by numbering each question, so that late answers or timeouts
 * for an older question change nothing.
 */
#include "host/window_close.hpp"

namespace host {

WindowClose::Step WindowClose::requested() {
    if (closing_) return {Step::let_close};
    // A repeated request while a question is out gets that same number.
    if (out_) return {Step::wait, *out_};
    out_ = ++last_;
    return {Step::ask, *out_};
}

bool WindowClose::answered(std::uint64_t question, bool held) {
    if (closing_ || out_ != question) return false;
    out_.reset();
    return held ? false : close_now();
}

bool WindowClose::waited(std::uint64_t question) {
    if (closing_ || out_ != question) return false;
    out_.reset();
    return close_now();
}

bool WindowClose::close_now() {
    closing_ = true;
    return true;
}

}  // namespace host
