// Stand-in for libFuzzer's main when building with GCC: runs LLVMFuzzerTestOneInput over every file of
// the given corpus folders, then over random mutations of them (or of random bytes) until --seconds
// elapse. Deterministic for a given --seed so a failure can be replayed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Supplied by the fuzz target this driver is linked with. Its return value is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

// Each path may be a folder, read one level deep and keeping only regular files, or a single file.
// Paths that are neither, or whose status cannot be read, are skipped through the error code
// rather than by an exception.
std::vector<Input> loadCorpus(const std::vector<std::string>& paths) {
    std::vector<Input> corpus;
    for (const auto& path : paths) {
        std::error_code ec;
        auto addFile = [&corpus](const std::filesystem::path& file) {
            std::ifstream in(file, std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        if (std::filesystem::is_directory(path, ec)) {
            // Entries come in directory listing order, so the corpus order, and with it which
            // input a given seed picks, can differ between file systems.
            for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
                if (entry.is_regular_file())
                    addFile(entry.path());
            }
        } else if (std::filesystem::is_regular_file(path, ec)) {
            addFile(path);
        }
    }
    return corpus;
}

// Applies 1 to 8 random edits to a copy. The offset is drawn before the operation, so it lies
// within the current size, or is 0 on an empty input, where only insertion and truncation act.
Input mutate(Input input, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> op(0, 5);
    std::uniform_int_distribution<int> byte(0, 255);
    const int steps = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < steps; ++i) {
        const size_t pos = input.empty() ? 0 : rng() % input.size();
        switch (op(rng)) {
        case 0: // flip a bit
            if (!input.empty())
                input[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1: // overwrite a byte with an interesting value
            if (!input.empty()) {
                static const uint8_t interesting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '"', '{', '}', '0', '9'};
                input[pos] = interesting[rng() % sizeof(interesting)];
            }
            break;
        case 2: // insert random bytes
            // Inserts 1 to 4 copies of a single random byte.
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(pos), 1 + rng() % 4,
                         static_cast<uint8_t>(byte(rng)));
            break;
        case 3: // erase a run
            if (!input.empty()) {
                // Clamped so the erased run never passes the end. With size 10 and pos 7, at most
                // 3 bytes go.
                const size_t len = std::min<size_t>(input.size() - pos, 1 + rng() % 16);
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(pos),
                            input.begin() + static_cast<std::ptrdiff_t>(pos + len));
            }
            break;
        case 4: // truncate
            // Keeps only the bytes before pos. On an empty input pos is 0 and nothing changes.
            input.resize(pos);
            break;
        default: // duplicate a run
            if (!input.empty()) {
                const size_t len = std::min<size_t>(input.size() - pos, 1 + rng() % 32);
                Input run(input.begin() + static_cast<std::ptrdiff_t>(pos),
                          input.begin() + static_cast<std::ptrdiff_t>(pos + len));
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(pos), run.begin(), run.end());
            }
            break;
        }
    }
    // Insertions and duplications can grow an input, so each result is capped at 64 KiB.
    if (input.size() > 64 * 1024)
        input.resize(64 * 1024);
    return input;
}

} // namespace

// Anything other than --seconds or --seed followed by a value is taken as a corpus path. atof and
// strtoull give 0 on text they cannot parse, so a bad --seconds skips the mutation phase.
int main(int argc, char** argv) {
    double seconds = 10;
    uint64_t seed = 1;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else
            paths.emplace_back(argv[i]);
    }
    const std::vector<Input> corpus = loadCorpus(paths);
    // Every corpus input runs once, unmutated, before the timed phase.
    for (const auto& input : corpus)
        LLVMFuzzerTestOneInput(input.data(), input.size());

    // All randomness comes from this one generator, so a seed replays the same inputs as long as
    // the corpus order is the same.
    std::mt19937_64 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        Input input;
        // About seven runs in eight mutate a corpus entry. The rest, and every run with an empty
        // corpus, use 0 to 511 random bytes.
        if (!corpus.empty() && rng() % 8 != 0) {
            input = mutate(corpus[rng() % corpus.size()], rng);
        } else {
            input.resize(rng() % 512);
            for (auto& b : input)
                b = static_cast<uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    // Reached only if no input ended the process.
    std::printf("fuzz driver: %zu corpus inputs, %llu mutated runs, seed %llu, no crash\n", corpus.size(),
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed));
    return 0;
}
