#pragma once

// The main window's close, asked of the page first, so that work the user has not saved
// is never dropped without the user's word. The toolkit stays in the front end: it hands
// over each close request, the page's answers and the end of each wait, and does what
// they return. Everything here runs on the main thread.
//
// The rule:
// - A close request while no question is out asks the page and keeps the window open;
//   the front end waits `answer_wait` for the answer.
// - The page answers "held" when it asks the user itself: the window stays open. The
//   page's own dialog closes the window through the ordinary exit (`window_exit_app`)
//   once the user discards the work; keeping it needs no word to the host.
// - The page answers "not held" (nothing unsaved, or no guard at all): the window closes.
// - No answer within the wait (a page that hangs, or one that never loaded its bridge):
//   the window closes as it did before the page could hold it, so a broken page never
//   keeps the user from closing. A wait that ends after its answer came changes nothing.
// - A close request while a question is out asks nothing more: that question's answer or
//   its wait decides.
// - A close request after a "held" answer (the user closes again while the page's dialog
//   is shown) asks again, and the page, still holding the work, holds again: a second
//   close never drops it. Only a page that does not answer lets the window close with
//   work unsaved.
// - Once the window is closing, every request lets it close; answers and waits of an
//   earlier question are ignored.

#include <chrono>
#include <cstdint>
#include <optional>

namespace host {

class WindowClose {
  public:
    // How long a close waits for the page's answer.
    static constexpr std::chrono::milliseconds answer_wait{3000};

    // What a close request asks of the front end.
    struct Step {
        enum Kind {
            ask,       // keep the window open and ask the page question `question`
            wait,      // keep the window open: a question is out
            let_close  // let the window close: it is already closing
        } kind;
        std::uint64_t question = 0;
    };

    Step requested();
    // The page's answer to `question`; true when the window must now close.
    bool answered(std::uint64_t question, bool held);
    // The wait for `question` ended; true when the window must now close.
    bool waited(std::uint64_t question);

    bool closing() const { return closing_; }

  private:
    bool close_now();

    std::uint64_t last_ = 0;
    std::optional<std::uint64_t> out_;
    bool closing_ = false;
};

}  // namespace host
