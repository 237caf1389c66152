#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kelo/cache_lines.hpp"

namespace kelo::detail {

/**
 * What starting and joining a thread costs, counted in output values: some
 * ten microseconds, twice that on a busy machine, the time of some 8000 values.
 */
constexpr std::size_t kThreadStartWork = std::size_t{1} << 13;

/** The chunks of a thread's block, which the others may take over (see forEachBlock). */
constexpr std::size_t kChunksPerBlock = 16;

/** The next chunk of a block to write, on a cache line of its own. */
struct alignas(kInterferenceSize) ChunkCounter {
    std::atomic<std::size_t> next{0};
};

/**
 * How many blocks, one per thread, to split the points into.
 *
 * The calling thread prepares and starts the threads one after another, each
 * for `setup` + kThreadStartWork; then they share `work`. With a core for
 * each of B threads the call takes about B (setup + start) + work / B, least
 * for B = sqrt(work / (setup + start)). With fewer cores the threads only
 * cost their B (setup + start), which work / 10 bounds: many threads are then
 * never much slower than one. Every thread also needs a whole group of points
 * to itself. Tables that all threads share are built once whatever B is, so
 * they do not enter.
 *
 * @param threads the most threads to use, the calling one included; 0 counts as 1
 * @param groups the groups of points, which a block never splits
 * @param work the output values of the whole call
 * @param setup the work of preparing one thread's state, in output values
 */
inline std::size_t blockCount(unsigned int threads, std::size_t groups, std::size_t work,
                              std::size_t setup) {
    const double perThread = static_cast<double>(setup + kThreadStartWork);
    const double worthwhile = std::min(std::sqrt(static_cast<double>(work) / perThread),
                                       static_cast<double>(work) / (10 * perThread));
    const std::size_t blocks =
        std::min({std::size_t{threads}, groups, static_cast<std::size_t>(worthwhile)});
    return std::max<std::size_t>(1, blocks);
}

/**
 * Splits the points 0..N-1 into `blocks` contiguous blocks of whole groups of
 * groupSize points, as even as can be, each into up to chunksPerBlock (at least 1) chunks,
 * and runs writeBlock(state, first, last) for each chunk on up to `blocks`
 * threads, each with a state of its own from makeState().
 *
 * Each thread writes its own block, chunk by chunk, then takes over the
 * chunks that the others have yet to start: a fixed split would wait for the
 * slowest thread, on a core that other work slows down, and a shared queue
 * would scatter each thread's writes over the whole output, and over the
 * memory of other sockets.
 *
 * Every state is made before any thread starts, so a failure to allocate
 * throws before anything is written, and writeBlock must not allocate. A
 * thread that cannot be started leaves its block to the others; the calling
 * thread writes the last block itself.
 */
template <typename MakeState, typename WriteBlock>
void forEachBlock(std::size_t N, std::size_t groupSize, std::size_t blocks, MakeState makeState,
                  WriteBlock writeBlock, std::size_t chunksPerBlock = kChunksPerBlock) {
    using State = decltype(makeState());
    const std::size_t groups = (N + groupSize - 1) / groupSize;
    blocks = std::max<std::size_t>(1, std::min(blocks, groups));
    std::vector<State> states;
    states.reserve(blocks);
    while (states.size() < blocks) {
        states.push_back(makeState());
    }
    // Chunk c spans the groups [groups c / chunks, groups (c + 1) / chunks): at
    // least one, since blocks <= groups, and block b the chunks from b perBlock.
    const std::size_t perBlock = blocks == 1 ? 1 : std::min(groups / blocks, chunksPerBlock);
    const std::size_t chunks = blocks * perBlock;
    std::vector<ChunkCounter> nextChunk(blocks);
    for (std::size_t block = 0; block < blocks; ++block) {
        nextChunk[block].next = block * perBlock;
    }
    const auto writeChunks = [&](State& state, std::size_t firstBlock) {
        for (std::size_t k = 0; k < blocks; ++k) {
            const std::size_t block = (firstBlock + k) % blocks;
            const std::size_t end = (block + 1) * perBlock;
            for (std::size_t chunk; (chunk = nextChunk[block].next.fetch_add(1, std::memory_order_relaxed)) < end;) {
                const std::size_t first = groups * chunk / chunks * groupSize;
                const std::size_t last = std::min(N, groups * (chunk + 1) / chunks * groupSize);
                writeBlock(state, first, last);
            }
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(blocks - 1);
    for (std::size_t block = 0; block + 1 < blocks; ++block) {
        try {
            workers.emplace_back([&writeChunks, &state = states[block], block] { writeChunks(state, block); });
        } catch (const std::system_error&) {
            // No thread to spare: the others write its block.
        } catch (const std::bad_alloc&) {
            // Nor memory to start one.
        }
    }
    writeChunks(states.back(), blocks - 1);
    for (std::thread& worker : workers) {
        worker.join();
    }
}

}  // namespace kelo::detail
