/*
 * Checks that a file is a complete GGML Whisper model before whisper.cpp gets to load it. The file
 * is walked once from front to back: hyper-parameters, mel filters, vocabulary, then tensors up to
 * the end. The hyper-parameters determine the exact set of tensors, and each tensor found must
 * match its entry in name, shape and type. Tensor data is skipped, so its size is checked but its
 * values are not. The read functions share one BoundedReader and must run in file order, as each
 * starts where the last one stopped.
 */
#include "recognition/internal/whisper_model_check.h"

#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <ggml.h>

#include "recognition/whisper_engine.h"

namespace tindrel::recognition::internal {
namespace fs = std::filesystem;

namespace {

// Every Whisper model has these; whisper.cpp's encoder and decoder graphs assume them.
constexpr std::int32_t AUDIO_CTX = 1500;
constexpr std::int32_t TEXT_CTX = 448;
constexpr std::int32_t MEL_FFT_BINS = 201;  // 1 + 400 / 2
// English-only, multilingual, and large-v3 vocabularies: whisper.cpp derives its special token
// ids from the size, so any other size would send it past its tables.
constexpr std::int32_t MIN_VOCAB = 51864;
constexpr std::int32_t MAX_VOCAB = 51866;
// Bounding the width keeps the size products in read_tensors far below overflow.
constexpr std::int32_t MAX_STATE = 8192;
// Bounds the table that expected_tensors builds, which grows with both layer counts.
constexpr std::int32_t MAX_LAYERS = 128;
// Checked before a name is allocated, so a corrupt length cannot ask for a huge string.
constexpr std::int32_t MAX_NAME = 256;
// Longer vocabulary entries are skipped and not held in memory.
constexpr std::uint32_t MAX_READ_TOKEN = 4096;

// Carries only the clause that names the problem; check_whisper_model_file catches it and adds the
// engine and the path. Messages therefore start in lower case and have no full stop.
class BadModel : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The weight type of a file type that whisper.cpp loads (ggml's own mapping aborts the process on
// anything else).
std::optional<ggml_type> weight_type_of(std::int32_t file_type) {
    switch (file_type) {
        case GGML_FTYPE_ALL_F32:
            return GGML_TYPE_F32;
        case GGML_FTYPE_MOSTLY_F16:
            return GGML_TYPE_F16;
        case GGML_FTYPE_MOSTLY_Q4_0:
            return GGML_TYPE_Q4_0;
        case GGML_FTYPE_MOSTLY_Q4_1:
            return GGML_TYPE_Q4_1;
        case GGML_FTYPE_MOSTLY_Q5_0:
            return GGML_TYPE_Q5_0;
        case GGML_FTYPE_MOSTLY_Q5_1:
            return GGML_TYPE_Q5_1;
        case GGML_FTYPE_MOSTLY_Q8_0:
            return GGML_TYPE_Q8_0;
        case GGML_FTYPE_MOSTLY_Q2_K:
            return GGML_TYPE_Q2_K;
        case GGML_FTYPE_MOSTLY_Q3_K:
            return GGML_TYPE_Q3_K;
        case GGML_FTYPE_MOSTLY_Q4_K:
            return GGML_TYPE_Q4_K;
        case GGML_FTYPE_MOSTLY_Q5_K:
            return GGML_TYPE_Q5_K;
        case GGML_FTYPE_MOSTLY_Q6_K:
            return GGML_TYPE_Q6_K;
        default:
            return std::nullopt;
    }
}

// Unused dimensions are 1 and not 0, matching the way read_tensors fills up the shapes it reads.
struct ExpectedTensor {
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    ggml_type type = GGML_TYPE_F32;
};

struct Geometry {
    std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// The tensors whisper.cpp creates for these hyper-parameters, sizes innermost first.
std::map<std::string, ExpectedTensor> expected_tensors(const Geometry& g, ggml_type weight) {
    // The convolution kernels are not quantised: they are F16 in each model whose weights are not
    // F32.
    const ggml_type conv = weight == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const std::int64_t s = g.n_audio_state;
    std::map<std::string, ExpectedTensor> t;
    const auto add = [&t](const std::string& name, std::array<std::int64_t, 4> ne, ggml_type type) {
        t[name] = ExpectedTensor{ne, type};
    };
    // Biases and norms stay F32 whatever the weight type is.
    const auto vector = [&](const std::string& name, std::int64_t n) {
        add(name, {n, 1, 1, 1}, GGML_TYPE_F32);
    };
    const auto norm = [&](const std::string& prefix) {
        vector(prefix + ".weight", s);
        vector(prefix + ".bias", s);
    };
    const auto attention = [&](const std::string& prefix) {
        for (const char* part : {".query", ".key", ".value", ".out"}) {
            add(prefix + part + ".weight", {s, s, 1, 1}, weight);
            // The key projection has no bias, so one attention adds 7 tensors: 4 weights and 3
            // biases.
            if (std::string(part) != ".key") vector(prefix + part + ".bias", s);
        }
    };
    // An encoder block adds 15 tensors, a decoder block with cross-attention 24. With the 11
    // outside the blocks, a model of 6 and 6 layers has 11 + 90 + 144 = 245.
    const auto block = [&](const std::string& prefix, bool cross) {
        attention(prefix + ".attn");
        norm(prefix + ".attn_ln");
        if (cross) {
            attention(prefix + ".cross_attn");
            norm(prefix + ".cross_attn_ln");
        }
        // The first layer widens by four and the second narrows back: at width 512 the shapes are
        // 512 x 2048 and 2048 x 512.
        add(prefix + ".mlp.0.weight", {s, 4 * s, 1, 1}, weight);
        vector(prefix + ".mlp.0.bias", 4 * s);
        add(prefix + ".mlp.2.weight", {4 * s, s, 1, 1}, weight);
        vector(prefix + ".mlp.2.bias", s);
        norm(prefix + ".mlp_ln");
    };
    add("encoder.positional_embedding", {s, g.n_audio_ctx, 1, 1}, GGML_TYPE_F32);
    add("encoder.conv1.weight", {3, g.n_mels, s, 1}, conv);
    // Stored as {1, s} and not {s, 1} like the other biases, so `vector` would expect the wrong
    // shape.
    add("encoder.conv1.bias", {1, s, 1, 1}, GGML_TYPE_F32);
    add("encoder.conv2.weight", {3, s, s, 1}, conv);
    add("encoder.conv2.bias", {1, s, 1, 1}, GGML_TYPE_F32);
    norm("encoder.ln_post");
    for (std::int32_t i = 0; i < g.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i), false);
    add("decoder.positional_embedding", {s, g.n_text_ctx, 1, 1}, GGML_TYPE_F32);
    add("decoder.token_embedding.weight", {s, g.n_vocab, 1, 1}, weight);
    norm("decoder.ln");
    for (std::int32_t i = 0; i < g.n_text_layer; ++i) block("decoder.blocks." + std::to_string(i), true);
    return t;
}

// Reads a file front to back, never past its end.
class BoundedReader {
public:
    // The size is taken once at opening, and later reads are measured against it.
    explicit BoundedReader(const fs::path& path) : in_(path, std::ios::binary) {
        std::error_code ec;
        size_ = fs::file_size(path, ec);
        if (!in_ || ec) throw BadModel("it cannot be read");
    }

    // Cannot wrap below zero, because each advance of offset_ is checked by need() first.
    std::uint64_t left() const { return size_ - offset_; }
    bool at_end() const { return offset_ == size_; }

    std::int32_t i32(const char* what) {
        std::array<unsigned char, 4> b{};
        bytes(reinterpret_cast<char*>(b.data()), b.size(), what);
        // Put together byte by byte, so the little-endian file reads the same on any host.
        const std::uint32_t value = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                    std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
        return static_cast<std::int32_t>(value);
    }

    void bytes(char* out, std::uint64_t count, const char* what) {
        need(count, what);
        in_.read(out, static_cast<std::streamsize>(count));
        // The length check has passed, so this catches a failing read or a file that shrank
        // meanwhile.
        if (!in_) throw BadModel(std::string("reading ") + what + " failed");
        offset_ += count;
    }

    void skip(std::uint64_t count, const char* what) {
        // Seeking past the end of a file does not fail by itself, so this check is what finds
        // tensor data that was cut short.
        need(count, what);
        offset_ += count;
        in_.seekg(static_cast<std::streamoff>(offset_));
        if (!in_) throw BadModel(std::string("reading ") + what + " failed");
    }

private:
    void need(std::uint64_t count, const char* what) const {
        if (count > left())
            throw BadModel(std::string("the file ends inside ") + what + " (it is cut short)");
    }

    std::ifstream in_;
    std::uint64_t size_ = 0;
    // Kept equal to the stream's position; bytes() and skip() are the places that move both.
    std::uint64_t offset_ = 0;
};

// The message is built even when the condition holds, so it must not use anything that the
// condition is there to guard.
void require(bool condition, const std::string& problem) {
    if (!condition) throw BadModel(problem);
}

Geometry read_geometry(BoundedReader& in) {
    require(static_cast<std::uint32_t>(in.i32("the magic number")) == GGML_FILE_MAGIC,
            "it does not start with the GGML magic number, so it is no GGML model");
    Geometry g{};
    // The order of this list is the order of the fields in the file.
    for (std::int32_t* field :
         {&g.n_vocab, &g.n_audio_ctx, &g.n_audio_state, &g.n_audio_head, &g.n_audio_layer, &g.n_text_ctx,
          &g.n_text_state, &g.n_text_head, &g.n_text_layer, &g.n_mels, &g.ftype}) {
        *field = in.i32("the hyper-parameters");
    }
    require(g.n_vocab >= MIN_VOCAB && g.n_vocab <= MAX_VOCAB,
            "its vocabulary size " + std::to_string(g.n_vocab) + " is not a Whisper vocabulary's");
    require(g.n_audio_ctx == AUDIO_CTX && g.n_text_ctx == TEXT_CTX,
            "its context sizes " + std::to_string(g.n_audio_ctx) + " and " + std::to_string(g.n_text_ctx) +
                " are not Whisper's " + std::to_string(AUDIO_CTX) + " and " + std::to_string(TEXT_CTX));
    require(g.n_mels == 80 || g.n_mels == 128,
            "its mel band count " + std::to_string(g.n_mels) + " is not 80 or 128");
    // expected_tensors uses one width for encoder and decoder, so the two must be equal.
    require(g.n_audio_state > 0 && g.n_audio_state <= MAX_STATE && g.n_text_state == g.n_audio_state,
            "its widths " + std::to_string(g.n_audio_state) + " and " + std::to_string(g.n_text_state) +
                " are not one width of a Whisper model");
    for (const std::int32_t heads : {g.n_audio_head, g.n_text_head}) {
        // Positive is tested first, which keeps the remainder from dividing by zero. Width 512
        // with 8 heads passes, with 7 it does not.
        require(heads > 0 && g.n_audio_state % heads == 0,
                "its head count " + std::to_string(heads) + " does not divide its width");
    }
    for (const std::int32_t layers : {g.n_audio_layer, g.n_text_layer}) {
        require(layers > 0 && layers <= MAX_LAYERS,
                "its layer count " + std::to_string(layers) + " is out of range");
    }
    return g;
}

void read_mel_filters(BoundedReader& in, const Geometry& g) {
    const std::int32_t n_mel = in.i32("the mel filters");
    const std::int32_t n_fft = in.i32("the mel filters");
    require(n_mel == g.n_mels && n_fft == MEL_FFT_BINS,
            "its mel filters are " + std::to_string(n_mel) + " x " + std::to_string(n_fft) + " instead of " +
                std::to_string(g.n_mels) + " x " + std::to_string(MEL_FFT_BINS));
    // Both factors are known by now: 80 x 201 floats are 64320 bytes.
    in.skip(std::uint64_t(n_mel) * std::uint64_t(n_fft) * sizeof(float), "the mel filters");
}

void read_vocabulary(BoundedReader& in, const Geometry& g) {
    const std::int32_t count = in.i32("the vocabulary");
    // Fewer entries than n_vocab are accepted, more are not.
    require(count >= 0 && count <= g.n_vocab,
            "its vocabulary lists " + std::to_string(count) + " tokens for " + std::to_string(g.n_vocab));
    bool has_blank = false;
    std::string token;
    for (std::int32_t i = 0; i < count; ++i) {
        // As unsigned, a negative length becomes a huge one; it then misses the resize and goes to
        // skip(), which measures it against the bytes left.
        const auto length = static_cast<std::uint32_t>(in.i32("the vocabulary"));
        // Read, not skipped: a seek per token would make the stream refill its buffer each time.
        if (length <= MAX_READ_TOKEN) {
            token.resize(length);
            in.bytes(token.data(), length, "the vocabulary");
            // Only an entry of exactly one space counts as the blank token.
            has_blank = has_blank || token == " ";
        } else {
            in.skip(length, "the vocabulary");
        }
    }
    // The decoder looks the blank token up when it suppresses blanks, and aborts without it.
    require(has_blank, "its vocabulary has no blank token");
}

void read_tensors(BoundedReader& in, const Geometry& g, ggml_type weight, WhisperModelFacts& facts) {
    auto expected = expected_tensors(g, weight);
    std::set<std::string> seen;
    // The file states no tensor count, so tensors are read until it ends; stray bytes at the end
    // are parsed as a header and refused.
    while (!in.at_end()) {
        const std::int32_t n_dims = in.i32("a tensor header");
        const std::int32_t name_length = in.i32("a tensor header");
        const std::int32_t type = in.i32("a tensor header");
        // Has to come before the loop below, which indexes four sizes.
        require(n_dims >= 1 && n_dims <= 4, "a tensor has " + std::to_string(n_dims) + " dimensions");
        require(name_length > 0 && name_length <= MAX_NAME,
                "a tensor name is " + std::to_string(name_length) + " bytes long");
        std::array<std::int64_t, 4> ne{1, 1, 1, 1};
        // Sizes may still be negative or absurd here; the comparison with the expected shape rules
        // that out before they are multiplied. Dimensions not stated stay 1.
        for (std::int32_t d = 0; d < n_dims; ++d) ne[static_cast<std::size_t>(d)] = in.i32("a tensor header");
        std::string name(static_cast<std::size_t>(name_length), '\0');
        in.bytes(name.data(), name.size(), "a tensor header");

        const auto found = expected.find(name);
        // Must pass before the checks below, which use `found`.
        require(found != expected.end(), "it holds the tensor '" + name + "', which a Whisper model has not");
        require(seen.insert(name).second, "it holds the tensor '" + name + "' twice");
        require(ne == found->second.ne, "the tensor '" + name + "' has the wrong shape");
        require(type == found->second.type, "the tensor '" + name + "' has type " + std::to_string(type) +
                                                " instead of " + std::to_string(found->second.type));
        const auto element_type = static_cast<ggml_type>(type);
        const std::int64_t block = ggml_blck_size(element_type);
        // Quantised types store whole blocks of values along the innermost dimension, so a row has
        // to be a multiple of the block.
        require(block > 0 && ne[0] % block == 0, "the tensor '" + name + "' does not fill whole blocks");
        const std::uint64_t rows = std::uint64_t(ne[1]) * std::uint64_t(ne[2]) * std::uint64_t(ne[3]);
        // For F16 with 512 x 2048 values: 2048 rows of 512 blocks of 2 bytes, 2097152 bytes. The
        // data follows its header directly, without padding.
        const std::uint64_t size =
            rows * (std::uint64_t(ne[0]) / std::uint64_t(block)) * ggml_type_size(element_type);
        in.skip(size, ("the data of the tensor '" + name + "'").c_str());
    }
    // Unknown and repeated names were refused above, so once this passes the file holds exactly
    // the expected set.
    for (const auto& [name, tensor] : expected) {
        require(seen.contains(name),
                "the tensor '" + name + "' is missing (the file is cut short or incomplete)");
    }
    facts.tensor_count = static_cast<std::int32_t>(seen.size());
}

}  // namespace

WhisperModelFacts check_whisper_model_file(const fs::path& path) {
    try {
        std::error_code ec;
        // With the error code a path that does not exist gives false and no exception, so it ends
        // in the same message as a directory.
        if (!fs::is_regular_file(path, ec)) throw BadModel("it is not a regular file");
        BoundedReader in(path);
        require(!in.at_end(), "it is empty");
        const Geometry g = read_geometry(in);
        // The file type carries a quantisation version in its multiples of the factor; the
        // remainder is the type itself, so with a factor of 1000 both 7 and 2007 give 7.
        const auto weight = weight_type_of(g.ftype % GGML_QNT_VERSION_FACTOR);
        // The sign needs its own test: a negative multiple of the factor leaves the remainder 0,
        // which would pass as F32.
        require(g.ftype >= 0 && weight.has_value(), "its weight type " + std::to_string(g.ftype) +
                                                        " is not one " + WHISPER_ENGINE_NAME + " loads");
        if (*weight != GGML_TYPE_F32 && *weight != GGML_TYPE_F16) {
            // Quantised rows are s or 4 * s values long, so it is enough that s fills whole
            // blocks. With blocks of 256, width 512 passes and 384 does not.
            require(g.n_audio_state % ggml_blck_size(*weight) == 0,
                    "its width does not fit its quantised weights");
        }
        read_mel_filters(in, g);
        read_vocabulary(in, g);
        WhisperModelFacts facts{
            g.n_vocab, g.n_audio_state, g.n_audio_layer, g.n_text_layer, g.n_mels, g.ftype, 0};
        read_tensors(in, g, *weight, facts);
        return facts;
    } catch (const BadModel& problem) {
        // Gives each BadModel its full sentence with engine and path; exceptions of other types
        // pass through unchanged.
        throw std::runtime_error("Not a usable " + std::string(WHISPER_ENGINE_NAME) +
                                 " model file: " + path.string() + ": " + problem.what() + ".");
    }
}

}  // namespace tindrel::recognition::internal
