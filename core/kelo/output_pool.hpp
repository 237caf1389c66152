#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelo {

/**
 * Memory for large outputs, kept when it is given back and handed out again.
 *
 * The system zeroes every page of new memory as it is first touched, which
 * costs about as much again as writing the harmonics into it. A block given
 * back keeps its pages, marked free to the system (MADV_FREE): the system may
 * take them whenever it needs memory, and until it does they stay resident, so
 * the next output of about the same size is written as fast as into a caller's
 * own array. Blocks are whole huge pages, aligned to them. Elsewhere than on
 * Linux, blocks come from std::malloc and none is kept. Thread-safe; blocks
 * still lent when the pool is destroyed are freed with it.
 */
class OutputPool {
public:
    /** The unit and alignment of blocks: a huge page of x86-64 and of most arm64 kernels. */
    static constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
    /** The most blocks kept for reuse; the oldest go back to the system first. */
    static constexpr std::size_t kKeptBlocks = 4;

    /** @throws std::bad_alloc */
    OutputPool() { m_kept.reserve(kKeptBlocks); }
    OutputPool(const OutputPool&) = delete;
    OutputPool& operator=(const OutputPool&) = delete;

    ~OutputPool() {
        for (const Block& block : m_kept) {
            unmap(block);
        }
        for (const auto& [address, bytes] : m_lent) {
            unmap({address, bytes});
        }
    }

    /**
     * A block of at least `bytes` bytes: a kept one if one fits without
     * wasting more than a quarter of it, else a new one.
     *
     * @return the block, or null if the system has no memory for it
     */
    void* acquire(std::size_t bytes) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return lend(bytes);
    }

    /** Takes back a block that acquire or resize lent; null is ignored. */
    void release(void* address) {
        if (address == nullptr) {
            return;
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        keep(takeBack(address));
    }

    /**
     * A block of at least `bytes` bytes that begins with the contents of the
     * block at address (null for none), as std::realloc; the block at address
     * is released unless it is returned.
     *
     * @return the block, or null, leaving the block at address as it was, if
     *         the system has no memory for it
     */
    void* resize(void* address, std::size_t bytes) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (address == nullptr) {
            return lend(bytes);
        }
        const std::size_t held = m_lent.find(address)->second;
        if (bytes <= held) {
            return address;
        }
        void* const resized = lend(bytes);
        if (resized != nullptr) {
            std::memcpy(resized, address, held);
            keep(takeBack(address));
        }
        return resized;
    }

private:
    struct Block {
        void* address;
        std::size_t bytes;
    };

    void* lend(std::size_t bytes) {
        if (bytes > SIZE_MAX - kBlockBytes) {
            return nullptr;
        }
        const std::size_t rounded = std::max(kBlockBytes, (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes);
        Block block = takeKept(rounded);
        if (block.address == nullptr) {
            block = map(rounded);
            if (block.address == nullptr) {
                return nullptr;
            }
        }
        try {
            m_lent.emplace(block.address, block.bytes);
        } catch (...) {
            unmap(block);
            return nullptr;
        }
        return block.address;
    }

    /**
     * The smallest kept block of `bytes` to 4/3 `bytes`, the newest of equals,
     * whose lines the caches most likely still hold; removed from the kept
     * ones. None if there is no such block.
     */
    Block takeKept(std::size_t bytes) {
        auto best = m_kept.end();
        for (auto block = m_kept.begin(); block != m_kept.end(); ++block) {
            if (block->bytes >= bytes && block->bytes / 4 * 3 <= bytes &&
                (best == m_kept.end() || block->bytes <= best->bytes)) {
                best = block;
            }
        }
        if (best == m_kept.end()) {
            return {nullptr, 0};
        }
        const Block found = *best;
        m_kept.erase(best);
        return found;
    }

    Block takeBack(void* address) {
        const auto lent = m_lent.find(address);
        const Block block{lent->first, lent->second};
        m_lent.erase(lent);
        return block;
    }

    void keep(const Block& block) {
        if (!markFree(block)) {
            unmap(block);
            return;
        }
        if (m_kept.size() == kKeptBlocks) {
            unmap(m_kept.front());
            m_kept.erase(m_kept.begin());
        }
        m_kept.push_back(block);  // within the capacity reserved: it cannot throw
    }

#if defined(__linux__)
    /** New memory of `bytes`, a multiple of kBlockBytes, aligned to kBlockBytes, in huge pages where it can be. */
    static Block map(std::size_t bytes) {
        const std::size_t mapped = bytes + kBlockBytes;
        void* const start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start == MAP_FAILED) {
            return {nullptr, 0};
        }
        char* const first = static_cast<char*>(start);
        const std::size_t before = (kBlockBytes - reinterpret_cast<std::uintptr_t>(first) % kBlockBytes) % kBlockBytes;
        if (before != 0) {
            munmap(first, before);
        }
        munmap(first + before + bytes, kBlockBytes - before);
        madvise(first + before, bytes, MADV_HUGEPAGE);  // a hint: small pages serve as well, only slower
        return {first + before, bytes};
    }

    static void unmap(const Block& block) { munmap(block.address, block.bytes); }

    /** Whether the system now may take the block's pages, and keeps them until it does. */
    static bool markFree(const Block& block) {
#if defined(MADV_FREE)
        return madvise(block.address, block.bytes, MADV_FREE) == 0;
#else
        return false;
#endif
    }
#else
    static Block map(std::size_t bytes) { return {std::malloc(bytes), bytes}; }
    static void unmap(const Block& block) { std::free(block.address); }
    static bool markFree(const Block&) { return false; }
#endif

    std::mutex m_mutex;
    std::vector<Block> m_kept;  // oldest first
    std::unordered_map<void*, std::size_t> m_lent;
};

}  // namespace kelo
