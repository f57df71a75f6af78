// A prompt text through the reference lifting with and without bare paths,
// the prompt references of Claude Code, the transcript post-processing of a
// user message and the prompt subtitle.

#include "transcript/path_refs.hpp"

#include "agents/claude/prompt_refs.hpp"
#include "support.hpp"
#include "transcript/msg_builders.hpp"
#include "transcript/postprocess.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    // Relative names are looked up in a directory that exists and is small.
    const std::string base = fuzz::scratch().string();
    (void)transcript::lift_paths_from_text_with_options(text, true, base);
    (void)transcript::lift_paths_from_text_with_options(text, false);
    (void)transcript::truncate_subtitle(text);
    (void)agents::claude::extract_file_refs(text, base);

    std::vector<types::Msg> msgs(1);
    msgs[0].role = "user";
    msgs[0].blocks.push_back(transcript::text_block("text", text));
    types::Block image;
    image.kind = "image";
    image.image_src = "/tmp/clipboard-1.png";
    msgs[0].blocks.push_back(std::move(image));
    const std::vector<std::optional<std::string>> bases{base};
    transcript::post_process_session_msgs_inner(msgs, true, bases);
    return 0;
}
