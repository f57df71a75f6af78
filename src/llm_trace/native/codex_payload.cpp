/*
 * Finds the JSON body that a bundle's payload reference names. Under schema 1 the reference gives
 * a file path, which is opened directly. Under any other schema it gives a shard number and an id:
 * the shard is decompressed whole into one string, indexed by id, and the entry is parsed from
 * there. The caller owns the parser and the one-shard cache, so a run of references to one shard
 * costs a single decompression.
 */
#include "llm_trace/native/codex_payload.hpp"

#include <zstd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "llm_trace/native/native.hpp"
#include "util/io.hpp"
#include "util/text.hpp"

namespace llm_trace::native::codex {

namespace fs = std::filesystem;
namespace dom = simdjson::dom;

namespace {

struct DStreamFree {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// Builds the value from the last byte down, so the bytes 34 12 (hex) give 0x1234. The cast keeps a
// byte above 0x7f from sign-extending into the higher bits.
std::uint64_t little_endian(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The decompressed bytes, or nothing on any failure but a frame cut at the end.
std::optional<std::string> decompress(int fd) {
    std::unique_ptr<ZSTD_DCtx, DStreamFree> ctx(ZSTD_createDCtx());
    if (!ctx) return std::nullopt;
    // Set before any input is decoded, so a frame that needs a larger window ends in a decoder
    // error instead of a large allocation.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kWindowLogMax)))
        return std::nullopt;
    std::vector<char> in(ZSTD_DStreamInSize());
    std::vector<char> chunk(ZSTD_DStreamOutSize());
    std::string out;
    std::uint64_t read_total = 0;
    std::size_t hint = 0;  // 0: between frames
    for (;;) {
        // A read never exceeds the remaining allowance, so the subtraction cannot wrap. At the
        // limit it yields 0 and the loop ends like an end of file, keeping what was decoded.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(in.size(), kMaxShardBytes - read_total));
        if (want == 0) break;
        const ssize_t n = util::read_some(fd, in.data(), want);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        read_total += static_cast<std::uint64_t>(n);
        ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(n), 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
            hint = ZSTD_decompressStream(ctx.get(), &output, &input);
            if (ZSTD_isError(hint)) return std::nullopt;
            // Tested before appending, so the string never passes the limit. Unlike the limit on
            // input, this one drops the whole shard.
            if (out.size() + output.pos > kMaxShardBytes) return std::nullopt;
            out.append(chunk.data(), output.pos);
        }
        // Drain what the decoder still holds for this input.
        for (;;) {
            // A full chunk may leave decoded bytes inside the decoder although the input is used
            // up; only a chunk with room left shows that it is drained.
            ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
            const std::size_t r = ZSTD_decompressStream(ctx.get(), &output, &input);
            if (ZSTD_isError(r)) return std::nullopt;
            hint = r;
            if (out.size() + output.pos > kMaxShardBytes) return std::nullopt;
            out.append(chunk.data(), output.pos);
            if (output.pos < output.size) break;
        }
    }
    // hint != 0 here: the input stopped inside a frame, as a file still being written
    // does; what was decoded so far stays.
    return out;
}

}  // namespace

std::string shard_path(std::uint64_t shard) {
    std::string digits = std::to_string(shard);
    // The test also guards the unsigned subtraction: seven digits or more stay as they are.
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return "payloads/" + digits + ".zst";
}

std::optional<PayloadShard> load_shard(const fs::path& bundle, std::uint64_t shard) {
    auto fd = bounded_file(bundle, shard_path(shard));
    if (!fd) return std::nullopt;
    auto data = decompress(fd->get());
    if (!data) return std::nullopt;
    PayloadShard out;
    out.shard = shard;
    out.data = std::move(*data);
    const std::string& d = out.data;
    std::size_t pos = 0;
    // Ten bytes are the two length fields. With an id of 3 bytes and data of 20, an entry at 0 has
    // its data at 13 and the next entry starts at 33. An incomplete last entry ends the loop, and
    // the entries before it stay usable.
    while (d.size() - pos >= 10) {
        const std::uint64_t id_len = little_endian(d.data() + pos, 2);
        const std::uint64_t data_len = little_endian(d.data() + pos + 2, 8);
        const std::uint64_t rest = d.size() - pos - 10;
        // Compared without adding, so a huge announced length cannot wrap.
        if (id_len > rest || data_len > rest - id_len) break;
        const std::string_view id(d.data() + pos + 10, static_cast<std::size_t>(id_len));
        if (!util::is_valid_utf8(id)) return std::nullopt;
        const std::size_t start = pos + 10 + static_cast<std::size_t>(id_len);
        const std::size_t length = static_cast<std::size_t>(data_len);
        // Offsets are stored rather than pointers, so the index stays valid when the shard is
        // moved into the cache.
        if (!out.index.emplace(std::string(id), std::make_pair(start, length)).second)
            return std::nullopt;
        pos = start + length;
    }
    return out;
}

std::optional<std::uint64_t> unsigned_member(Json value, std::string_view key) {
    auto v = util::json::member(value, key);
    if (!v) return std::nullopt;
    // simdjson reports an integer as UINT64 only when it does not fit a signed 64-bit value, so
    // ordinary numbers arrive through the INT64 branch.
    if (v->type() == dom::element_type::UINT64) return std::uint64_t(*v);
    if (v->type() == dom::element_type::INT64) {
        const std::int64_t i = std::int64_t(*v);
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

std::optional<std::string> payload_key(std::uint64_t schema, std::optional<Json> reference) {
    if (!reference) return std::nullopt;
    if (schema == 1) {
        const auto path = field(*reference, "path");
        if (!path) return std::nullopt;
        return "path:" + std::string(*path);
    }
    const auto shard = unsigned_member(*reference, "shard");
    const auto id = field(*reference, "raw_payload_id");
    if (!shard || !id) return std::nullopt;
    // The digits end at the first colon, so an id with colons of its own stays unambiguous, and no
    // such key can equal one that starts with "path:".
    return std::to_string(*shard) + ":" + std::string(*id);
}

std::optional<Json> read_payload(util::json::Parser& parser, const fs::path& bundle,
                                 std::uint64_t schema, std::optional<Json> reference,
                                 std::optional<PayloadShard>& cache) {
    if (!reference) return std::nullopt;
    if (schema == 1) {
        const auto path = field(*reference, "path");
        if (!path) return std::nullopt;
        return json_file(parser, bundle, *path);
    }
    const auto shard = unsigned_member(*reference, "shard");
    const auto id = field(*reference, "raw_payload_id");
    if (!shard || !id) return std::nullopt;
    // Only the shard number is compared, so a cache must not be carried over to another bundle.
    if (!cache || cache->shard != *shard) {
        cache.reset();  // one decoded shard at a time
        cache = load_shard(bundle, *shard);
        if (!cache) return std::nullopt;
    }
    const auto entry = cache->index.find(std::string(*id));
    if (entry == cache->index.end()) return std::nullopt;
    const auto [start, length] = entry->second;
    const std::string_view text(cache->data.data() + start, length);
    // The second argument counts the shard's bytes behind this entry, which are readable memory
    // past the end of the text.
    return parser.parse(text, cache->data.size() - start - length);
}

}  // namespace llm_trace::native::codex
