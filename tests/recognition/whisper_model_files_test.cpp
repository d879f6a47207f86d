// Which file a model source means, and that only complete Whisper model files ever reach
// whisper.cpp: cut, foreign and damaged files give an error naming the file, never a crash.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "acquisition/hub_client.h"
#include "recognition/model_files.h"
#include "recognition/whisper_engine.h"
#include "support/fake_hub.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "whisper_test_support.h"

namespace tindrel::recognition {
namespace {
namespace fs = std::filesystem;
using tindrel::testing::read_file;
using tindrel::testing::write_file;

// Where the parts of a GGML Whisper file lie, read from the file itself.
struct Layout {
    // The hyper-parameters follow the 4-byte magic number. Eleven values of 4 bytes fill the bytes
    // 4 to 47, which puts the mel filters at 48. The offsets left at 0 depend on the file and are
    // filled in by layout_of.
    std::size_t hyper_parameters = 4;
    std::size_t mel_filters = 48;
    std::size_t vocabulary = 0;
    std::size_t blank_token = 0;  // the byte of the one-blank token
    std::size_t first_tensor = 0;
    // A tensor record is three 4-byte numbers (dimension count, name length, type), then the
    // dimensions, the name and the data. All positions here count from the start of the file, and
    // size is in bytes.
    struct Tensor {
        std::string name;
        std::size_t header = 0;
        std::size_t name_at = 0;
        std::size_t type_at = 0;
        std::size_t data = 0;
        std::size_t size = 0;
    };
    std::vector<Tensor> tensors;
};

// Names and tokens have any length, so a number may lie at an unaligned offset; copying its bytes
// is valid there, while reading through a cast pointer would not be. The caller makes sure that
// four bytes exist at the offset.
std::int32_t i32_at(const std::string& bytes, std::size_t at) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Overwrites four bytes in place. The length stays the same, so offsets taken from a Layout of the
// undamaged bytes still fit afterwards.
void put_i32(std::string& bytes, std::size_t at, std::int32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

// Walks the file from front to back, each part's position following from the lengths before it.
// Nothing is checked against the end of the bytes, so the input must be a complete model file; the
// tests parse the good bytes first and cut or damage a copy.
Layout layout_of(const std::string& bytes) {
    Layout layout;
    const auto n_mel = static_cast<std::size_t>(i32_at(bytes, 48));
    const auto n_fft = static_cast<std::size_t>(i32_at(bytes, 52));
    // Two 4-byte sizes come before the filter values, which are 4 bytes each. With 80 bands of 201
    // values the vocabulary starts at 56 + 80 * 201 * 4 = 64376.
    layout.vocabulary = 56 + n_mel * n_fft * 4;
    std::size_t at = layout.vocabulary;
    const std::int32_t count = i32_at(bytes, at);
    at += 4;
    for (std::int32_t i = 0; i < count; ++i) {
        const auto length = static_cast<std::size_t>(i32_at(bytes, at));
        // A token is a 4-byte length followed by its bytes, so the text starts 4 past the offset.
        // The position of the blank is kept for the test that overwrites it.
        if (length == 1 && bytes[at + 4] == ' ') layout.blank_token = at + 4;
        at += 4 + length;
    }
    layout.first_tensor = at;
    // The file has no tensor count: records follow one another until the bytes run out.
    while (at < bytes.size()) {
        Layout::Tensor tensor;
        tensor.header = at;
        const std::int32_t n_dims = i32_at(bytes, at);
        const std::int32_t name_length = i32_at(bytes, at + 4);
        const std::int32_t type = i32_at(bytes, at + 8);
        tensor.type_at = at + 8;
        std::size_t elements = 1;
        for (std::int32_t d = 0; d < n_dims; ++d)
            elements *= static_cast<std::size_t>(i32_at(bytes, at + 12 + 4 * d));
        // The name comes after the three fixed numbers and the dimensions, so with two dimensions
        // it starts 12 + 8 = 20 bytes into the record.
        tensor.name_at = at + 12 + 4 * static_cast<std::size_t>(n_dims);
        tensor.name = bytes.substr(tensor.name_at, static_cast<std::size_t>(name_length));
        tensor.data = tensor.name_at + static_cast<std::size_t>(name_length);
        // Type 0 is f32 with 4 bytes per element, type 1 is f16 with 2. Any other type is taken as
        // q8_0, which packs 32 elements into 34 bytes: 64 elements need 68 bytes. Another
        // quantisation would need its own formula here.
        tensor.size = type == 0 ? elements * 4 : type == 1 ? elements * 2 : elements / 32 * 34;
        at = tensor.data + tensor.size;
        layout.tensors.push_back(tensor);
    }
    return layout;
}

// The file is read on the first call and kept for the whole process. Callers get a const reference
// and must copy it before changing anything.
const std::string& model_bytes() {
    static const std::string bytes = read_file(testing::test_whisper_model("f16"));
    return bytes;
}

// The id may stay empty because the path already says where to look; it matters when the path is a
// folder, where it can pick the file.
std::unique_ptr<WhisperModel> build_from(const fs::path& path, const std::string& id = "") {
    return whisper_engine().build_model(WhisperModelSpec{.model = {.model_size = id}, .model_path = path});
}

// The error of building a model from the path; empty when it loaded.
std::string load_error(const fs::path& path) {
    try {
        // The model is dropped as soon as it is built, since only the outcome counts. Exceptions
        // of other kinds are not turned into text and fail the calling test.
        build_from(path);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(WhisperModelFile, EveryWeightTypeOfTheTestModelLoadsAndDecodes) {
    // These are the weight types that layout_of knows sizes for. Decoding as well as loading shows
    // that the weights can be used and not merely read.
    for (const char* ftype : {"f16", "f32", "q8_0"}) {
        const auto model = build_from(testing::test_whisper_model(ftype));
        WhisperOptions options = testing::program_options(true);
        options.beam_size = 1;
        const auto result =
            model->transcribe(std::span<const float>(testing::spoken(testing::SHORT_SPEECH)), options);
        EXPECT_FALSE(result.segments.empty()) << ftype;
    }
}

TEST(WhisperModelFile, ACutFileIsRefusedWherEverItEnds) {
    const std::string& bytes = model_bytes();
    const Layout layout = layout_of(bytes);
    // A wrong step in layout_of would give another count, and the cut positions below would then
    // not lie where their names say.
    ASSERT_EQ(layout.tensors.size(), 167u);
    const Layout::Tensor& middle = layout.tensors[layout.tensors.size() / 2];
    struct Cut {
        std::string where;
        std::size_t length;
        std::string reason;
    };
    // The cut points go through the file in order. A cut within a part is reported as ending
    // inside it; a cut exactly between two records leaves a file that parses to its end, so only
    // the check for absent tensors can find it. Header + 10 is still within the 12 bytes of fixed
    // numbers.
    const std::vector<Cut> cuts = {
        {"empty", 0, "it is empty"},
        {"inside the magic", 2, "ends inside the magic number"},
        {"inside the hyper-parameters", 20, "ends inside the hyper-parameters"},
        {"inside the mel filters", layout.mel_filters + 1000, "ends inside the mel filters"},
        {"inside the vocabulary", layout.vocabulary + 5000, "ends inside the vocabulary"},
        {"after the vocabulary", layout.first_tensor, "is missing"},
        {"inside a tensor header", middle.header + 10, "ends inside a tensor header"},
        {"inside a tensor name", middle.name_at + 3, "ends inside a tensor header"},
        {"inside a tensor's data", middle.data + middle.size / 2,
         "ends inside the data of the tensor '" + middle.name},
        {"after a tensor", middle.data + middle.size, "is missing"},
        {"one byte short", bytes.size() - 1, "ends inside the data of the tensor"},
    };
    tindrel::testing::TempDir dir;
    for (const Cut& cut : cuts) {
        // The length in the name gives each cut a file of its own, so an error naming an earlier
        // file cannot match.
        const fs::path path = dir / ("cut-" + std::to_string(cut.length) + ".bin");
        write_file(path, std::string_view(bytes).substr(0, cut.length));
        const std::string error = load_error(path);
        EXPECT_NE(error.find("Not a usable whisper.cpp model file: " + path.string()), std::string::npos)
            << cut.where << ": " << error;
        EXPECT_NE(error.find(cut.reason), std::string::npos) << cut.where << ": " << error;
    }
}

TEST(WhisperModelFile, ForeignAndDamagedFilesAreRefusedWithTheReason) {
    const std::string& good = model_bytes();
    const Layout layout = layout_of(good);
    const Layout::Tensor& tensor = layout.tensors[5];
    struct Damage {
        std::string what;
        std::function<void(std::string&)> damage;
        std::string reason;
    };
    // Makes a damage that replaces one hyper-parameter. Index 0 lies at byte 4, right after the
    // magic number, and index 10 at byte 44, the last one before the mel filters.
    const auto hyper = [](int index, std::int32_t value) {
        return [index, value](std::string& b) { put_i32(b, 4 + 4 * static_cast<std::size_t>(index), value); };
    };
    // The test model is 64 wide: 3 heads do not divide it, a decoder width of 128 disagrees with
    // it, and blocks of 256 weights do not fit its rows. Removing a tensor takes out its whole
    // record, so the rest still parses and only the absence shows. The duplicate is copied from
    // the good bytes for the same reason. Seven extra bytes are fewer than the 12 that a tensor
    // header starts with.
    const std::vector<Damage> damages = {
        {"text", [](std::string& b) { b = "just some text that is not a model at all"; }, "GGML magic"},
        {"another GGML-like format", [](std::string& b) { b.replace(0, 4, "GGUF"); }, "GGML magic"},
        {"a tiny vocabulary", hyper(0, 100), "vocabulary size 100"},
        {"another audio context", hyper(1, 1000), "context sizes 1000"},
        {"a negative width", hyper(2, -64), "widths -64"},
        {"heads that do not divide the width", hyper(3, 3), "head count 3"},
        {"no layers", hyper(4, 0), "layer count 0"},
        {"decoder wider than encoder", hyper(6, 128), "widths 64 and 128"},
        {"an unknown weight type", hyper(10, 99), "weight type 99"},
        {"a weight type ggml cannot map", hyper(10, 4), "weight type 4"},
        {"a quantisation the width does not fit", hyper(10, 2000 + 10), "quantised"},  // q2_k blocks of 256
        {"90 mel bands", hyper(9, 90), "mel band count 90"},
        {"mel filters of another size", [](std::string& b) { put_i32(b, 52, 200); },
         "mel filters are 80 x 200"},
        {"no blank token", [&](std::string& b) { b[layout.blank_token] = 'x'; }, "no blank token"},
        {"a vocabulary count past the size", [&](std::string& b) { put_i32(b, layout.vocabulary, 60000); },
         "lists 60000 tokens"},
        {"a renamed tensor", [&](std::string& b) { b[tensor.name_at] = 'X'; },
         "which a Whisper model has not"},
        {"a tensor of another type", [&](std::string& b) { put_i32(b, tensor.type_at, 8); }, "has type 8"},
        {"a tensor of another shape", [&](std::string& b) { put_i32(b, tensor.header + 12, 65); },
         "has the wrong shape"},
        {"five dimensions", [&](std::string& b) { put_i32(b, tensor.header, 5); }, "has 5 dimensions"},
        {"a huge name length", [&](std::string& b) { put_i32(b, tensor.header + 4, 1 << 30); }, "bytes long"},
        {"a tensor twice",
         [&](std::string& b) { b += good.substr(tensor.header, tensor.data + tensor.size - tensor.header); },
         "twice"},
        {"bytes after the last tensor", [](std::string& b) { b += std::string(7, '\0'); },
         "ends inside a tensor header"},
        {"a tensor left out",
         [&](std::string& b) { b.erase(tensor.header, tensor.data + tensor.size - tensor.header); },
         "'" + tensor.name + "' is missing"},
    };
    tindrel::testing::TempDir dir;
    for (const Damage& d : damages) {
        // Each damage starts from a new copy, so damages do not add up and the reason found
        // belongs to this case alone.
        std::string bytes = good;
        d.damage(bytes);
        const fs::path path = dir / "damaged.bin";
        write_file(path, bytes);
        const std::string error = load_error(path);
        EXPECT_NE(error.find("Not a usable whisper.cpp model file: " + path.string()), std::string::npos)
            << d.what << ": " << error;
        EXPECT_NE(error.find(d.reason), std::string::npos) << d.what << ": " << error;
    }
}

TEST(WhisperModelFile, MissingPathsAndPathsThatAreNoFileAreNamed) {
    tindrel::testing::TempDir dir;
    EXPECT_NE(load_error(dir / "nowhere.bin").find("does not exist: " + (dir / "nowhere.bin").string()),
              std::string::npos);
    // The device exists, so this reaches the check of what kind of thing the path is, and not the
    // one for missing paths.
    EXPECT_NE(load_error("/dev/null").find("neither a file nor a folder: /dev/null"), std::string::npos);
}

TEST(WhisperModelFile, AFolderGivesTheTableFileOrItsOneModelFile) {
    const fs::path model = testing::test_whisper_model("f16");
    tindrel::testing::TempDir dir;
    // The id's table file wins over other model files beside it.
    fs::create_directories(dir / "table");
    // The f16 model lies here under the q8_0 name: the file is chosen by its name, whatever
    // weights it holds.
    fs::copy_file(model, dir / "table" / "ggml-tiny-q8_0.bin");
    // Picking this file, or counting it as a second candidate, would make the load fail, so
    // success proves that the table file was used. The id " Tiny" also shows that blanks and upper
    // case do not matter.
    write_file(dir / "table" / "other.bin", "not a model");
    EXPECT_NO_THROW(build_from(dir / "table", " Tiny"));
    // Without the id's file: the one *.bin there (files of other kinds do not count).
    fs::create_directories(dir / "one");
    fs::copy_file(model, dir / "one" / "my-model.bin");
    write_file(dir / "one" / "notes.txt", "hello");
    // A folder whose name ends in .bin must not count as a second model file.
    fs::create_directories(dir / "one" / "folder.bin");
    EXPECT_NO_THROW(build_from(dir / "one", "tiny"));
    EXPECT_NO_THROW(build_from(dir / "one"));

    struct Case {
        std::string folder;
        std::vector<std::string> files;
        std::string error;
    };
    // In the second case the partial download ends in .partial, so it is no *.bin file. The last
    // case creates b.bin before a.bin, but the message must list them sorted.
    for (const Case& c : std::vector<Case>{
             {"empty", {}, "holds no GGML model file (*.bin)"},
             {"others", {"a.txt", "model.bin.partial"}, "holds no GGML model file (*.bin)"},
             {"two", {"b.bin", "a.bin"}, "holds several GGML model files (a.bin, b.bin)"},
         }) {
        fs::create_directories(dir / c.folder);
        // The copies are of a good model, so a refusal can only come from the names and the number
        // of the files, not from their content.
        for (const auto& name : c.files) fs::copy_file(model, dir / c.folder / name);
        const std::string error = load_error(dir / c.folder);
        EXPECT_NE(error.find("The Whisper model folder " + (dir / c.folder).string()), std::string::npos)
            << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A folder's one file is checked like any other.
    write_file(dir / "bad" / "model.bin", "not a model");
    EXPECT_NE(load_error(dir / "bad")
                  .find("Not a usable whisper.cpp model file: " + (dir / "bad" / "model.bin").string()),
              std::string::npos);
}

TEST(WhisperModelId, TheTableNamesOneHubFilePerModel) {
    struct Case {
        std::string id;
        std::optional<std::string> file;
    };
    // Ids are matched without regard to case or blanks around them. "large" maps to the v3 file,
    // which is the one entry without q8_0 in its name; ids outside the table, the empty one
    // included, give no file.
    const std::vector<Case> cases = {
        {"tiny", "ggml-tiny-q8_0.bin"},
        {" Base ", "ggml-base-q8_0.bin"},
        {"SMALL", "ggml-small-q8_0.bin"},
        {"medium", "ggml-medium-q8_0.bin"},
        {"turbo", "ggml-large-v3-turbo-q8_0.bin"},
        {"large", "ggml-large-v3.bin"},
        {"large-v2", std::nullopt},
        {"", std::nullopt},
        {"tiny.en", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto file = whisper_engine().model_file(c.id);
        // Presence is compared first, since the checks below dereference both optionals.
        ASSERT_EQ(file.has_value(), c.file.has_value()) << c.id;
        if (!file) continue;
        EXPECT_EQ(file->repo_id, "ggerganov/whisper.cpp");
        EXPECT_EQ(file->filename, *c.file);
    }
}

TEST(WhisperModelId, TheRepositorySlugNamesItsFolder) {
    struct Case {
        std::string repo;
        std::string slug;
    };
    // Each character that is not a letter, digit, dot, hyphen or underscore becomes one
    // underscore, and underscores at the ends are then removed: "a//b" keeps two, while "***" ends
    // up empty. Some literals are split in two because a hex escape takes in every hex digit after
    // it, so an "e" or "b" directly behind it would become part of the number.
    const std::vector<Case> cases = {
        {"ggerganov/whisper.cpp", "ggerganov_whisper.cpp"},
        {"org/name", "org_name"},
        {"/org/name/", "org_name"},
        {"__a__", "a"},
        {"a b:c", "a_b_c"},
        {"a//b", "a__b"},
        {"Stra\xC3\x9F"
         "e/\xC3\xBC-1.0",
         "Stra\xC3\x9F"
         "e_\xC3\xBC-1.0"},  // letters of any script stay
        {"a\xFF"
         "b",
         "a_b"},  // a broken byte is one character
        {"***", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(repo_slug(c.repo), c.slug) << c.repo;
    tindrel::testing::TempDir data;
    tindrel::testing::ScopedEnv data_dir("TINDREL_DATA_DIR", data.path().string());
    EXPECT_EQ(stt_model_folder("ggerganov/whisper.cpp"), data / "models" / "stt" / "ggerganov_whisper.cpp");
}

class WhisperModelFromHub : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake hub holds the base file and nothing else, so a request for another id of the
        // table finds no file there.
        hub_.add_file(
            {.repo_id = "ggerganov/whisper.cpp", .path = "ggml-base-q8_0.bin", .content = model_bytes()});
        // The address is known only once hub_ exists, so the variable starts without a value and
        // is set here, before the test body runs.
        endpoint_.set(hub_.endpoint());
    }
    fs::path local_file() const {
        return log_.data_dir() / "models" / "stt" / "ggerganov_whisper.cpp" / "ggml-base-q8_0.bin";
    }
    // Counts requests whose path contains the file name; the comparison adds 1 or 0. One download
    // may take several requests, so callers check for at least one or for none.
    std::size_t file_requests() const {
        std::size_t count = 0;
        for (const auto& request : hub_.requests())
            count += request.path.find("ggml-base-q8_0.bin") != std::string::npos;
        return count;
    }

    // Members are built in this order and destroyed in reverse, so the data directory is there
    // before the hub and outlives it.
    tindrel::testing::TestLog log_;  // the data directory too
    tindrel::testing::FakeHub hub_;
    tindrel::testing::ScopedEnv endpoint_{"HF_ENDPOINT", std::nullopt};
    // The token variables start without a value, so a token set on the developer's machine has no
    // part in these tests.
    tindrel::testing::ScopedEnv token_{"HF_TOKEN", std::nullopt};
    tindrel::testing::ScopedEnv other_token_{"HUGGINGFACE_HUB_TOKEN", std::nullopt};
};

TEST_F(WhisperModelFromHub, AnIdIsFetchedIntoTheDataDirectoryOnceThenLoadedFromThere) {
    const auto model = whisper_engine().build_model(WhisperModelSpec{.model = {.model_size = " Base"}});
    ASSERT_TRUE(model);
    // The stored file must equal the served one byte for byte; a successful load alone would not
    // show that.
    EXPECT_EQ(read_file(local_file()), model_bytes());
    EXPECT_GE(file_requests(), 1u);
    // Clearing the record makes the count after the second build cover that build alone. Zero then
    // means that the file came from the disk.
    hub_.clear_requests();
    EXPECT_NO_THROW(whisper_engine().build_model(WhisperModelSpec{.model = {.model_size = "base"}}));
    EXPECT_EQ(file_requests(), 0u);
}

TEST_F(WhisperModelFromHub, UnknownIdsAndMissingFilesFail) {
    // Neither this id nor the empty one below is in the table, so both are bad arguments. "tiny"
    // is in the table but not on the fake hub, so it fails later, as an error of the hub.
    EXPECT_THROW(whisper_engine().build_model(WhisperModelSpec{.model = {.model_size = "huge"}}),
                 std::invalid_argument);
    EXPECT_THROW(whisper_engine().build_model(WhisperModelSpec{}), std::invalid_argument);
    EXPECT_THROW(whisper_engine().build_model(WhisperModelSpec{.model = {.model_size = "tiny"}}),
                 acquisition::HubError);
    // A failed fetch must leave nothing under the final name, where a later build would take it
    // for a fetched file.
    EXPECT_FALSE(fs::exists(local_file().parent_path() / "ggml-tiny-q8_0.bin"));
    EXPECT_TRUE(hub_.requests().size() > 0);
}

TEST_F(WhisperModelFromHub, ACutFileFromTheHubIsRefusedNamingIt) {
    // The cut file is put where a fetched one would lie. The hub has a complete copy, yet the
    // build must fail and name the local file instead of passing over the damage.
    write_file(local_file(), std::string_view(model_bytes()).substr(0, model_bytes().size() / 3));
    try {
        whisper_engine().build_model(WhisperModelSpec{.model = {.model_size = "base"}});
        ADD_FAILURE() << "a cut file loaded";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(local_file().string()), std::string::npos) << error.what();
    }
}

TEST(WhisperEngineDevices, NoCudaHereAndEveryDeviceAskIsChecked) {
    WhisperEngine& engine = whisper_engine();
    // Equal addresses show that each call returns the same engine object.
    EXPECT_EQ(&engine, &whisper_engine());
    EXPECT_EQ(engine.cuda_device_count(), 0);
    // Even index 0 is refused, because a device count of 0 leaves no valid index.
    for (const int index : {0, 1, -1})
        EXPECT_THROW(engine.supported_compute_types(index), std::runtime_error) << index;
    const fs::path model = testing::test_whisper_model("f16");
    try {
        // The model path is a good file, so the device is the one thing that can stop the load.
        engine.build_model(
            WhisperModelSpec{.model = {.device = "cuda", .device_index = 0}, .model_path = model});
        ADD_FAILURE() << "loaded on a CUDA device that is not there";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("CUDA device 0 is not available to whisper.cpp"),
                  std::string::npos);
    }
    // An unknown device name is a bad argument, while the known but absent "cuda" above is a
    // runtime error; callers can tell the two apart by type.
    EXPECT_THROW(engine.build_model(WhisperModelSpec{.model = {.device = "tpu"}, .model_path = model}),
                 std::invalid_argument);
    EXPECT_NO_THROW(engine.build_model(
        WhisperModelSpec{.model = {.device = "cpu", .compute_type = "float16"}, .model_path = model}));
}

// whisper.cpp and ggml print every step of a load and a transcription to the standard error
// unless told otherwise; here they go to the program log (at debug level, below what it keeps).
TEST(WhisperEngineLog, TheLibrariesNeverWriteToTheTerminal) {
    // The log is set up before the capture starts, and the load, a transcription and a refused
    // call all run within the capture.
    tindrel::testing::TestLog log;
    ::testing::internal::CaptureStderr();
    const auto model = build_from(testing::test_whisper_model("f16"));
    WhisperOptions options = testing::program_options(true);
    model->transcribe(std::span<const float>(testing::spoken(testing::SHORT_SPEECH)), options);
    EXPECT_THROW(model->transcribe(std::span<const float>(), {.language = "xx"}), WhisperArgumentError);
    // This ends the capture and hands back what was written, so later output goes to the terminal
    // again.
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(terminal, "");
    // The load line in the log shows that messages do arrive there, so the empty terminal is not
    // simply a matter of logging being off.
    EXPECT_NE(log.text().find("whisper model loaded path=" + testing::test_whisper_model("f16").string()),
              std::string::npos);
}

}  // namespace
}  // namespace tindrel::recognition
