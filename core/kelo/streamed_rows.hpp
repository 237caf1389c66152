#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelo/cache_lines.hpp"
#include "kelo/lanes.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelo::detail {

/**
 * Output larger than this goes to memory with non-temporal stores: it would
 * not stay in the caches anyway, and whole lines written that way are not
 * read from memory first.
 */
constexpr std::size_t kStreamingBytes = std::size_t{8} << 20;

/**
 * Whether `bytes` of output at out are worth streaming: more than
 * kStreamingBytes, in memory already. The system zeroes a page that a call
 * touches first into the caches, where ordinary stores find it; a streamed
 * store would first have to write those zeros back. The first and the last
 * page stand for the rest: a result just allocated has neither.
 */
inline bool worthStreaming(const void* out, std::size_t bytes) {
    if (out == nullptr || bytes < kStreamingBytes) {
        return false;
    }
#if defined(__linux__)
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto resident = [page](std::uintptr_t address) {
        unsigned char state = 0;
        return mincore(reinterpret_cast<void*>(address / page * page), 1, &state) == 0 && (state & 1) != 0;
    };
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(out);
    return resident(first) && resident(first + bytes - 1);
#else
    return false;
#endif
}

/**
 * The rows of a group of points, built in cache and copied from there to the
 * output with non-temporal stores, a whole cache line at a time. Written
 * directly, every line of the output would be read from memory before it is
 * written; lines that non-temporal stores leave part-written for a while go
 * to memory piece by piece.
 *
 * Rows of up to kTogetherBytes in all are built together, laid out as the
 * output (the same place within a cache line). Longer ones are built each in
 * a window of its own, which holds what the stage wrote since its lines were
 * last sent, so that the group's stores stay in L1: on Intel Xeon, stores
 * that missed it kept the streamed lines from overlapping the arithmetic,
 * and float64 gradients at lmax 16, whose rows take 55 KB a group, ran 1.10
 * times as fast in windows. A line that two rows share is sent whole at the
 * end, from the end of the one and the start of the other, kept aside; the
 * lines at either end of the group, which neighbouring groups share, go in
 * parts (streamPart).
 *
 * markWritten() sends the lines that a flush of the stage made final and
 * moves the windows on, after which the stage writes to row() again. A block
 * of groups ends with fence(), which orders the streamed stores before any
 * that follow.
 */
template <typename Real>
class alignas(kInterferenceSize) StreamedRows {  // its counters change with every line sent
public:
    static constexpr std::size_t kLineBytes = 64;
    static constexpr std::size_t kPieceBytes = 16;  // of a non-temporal store
    /** The most bytes of a group's rows that are built together. */
    static constexpr std::size_t kTogetherBytes = std::size_t{32} << 10;

    /**
     * Room for up to `rows` rows of `rowReals` Reals each, of which the stage
     * writes at most `flushReals` between two markWritten(); none, and
     * streaming off, for 0 Reals.
     * @throws std::bad_alloc if the buffer cannot be allocated
     */
    StreamedRows(std::size_t rows, std::size_t rowReals, std::size_t flushReals)
        : m_rowBytes(rowReals * sizeof(Real)),
          m_windowBytes(windowBytes(flushReals)),
          m_windowed(rows * m_rowBytes > kTogetherBytes && m_rowBytes > m_windowBytes),
          m_buffer(rowReals == 0 ? 0
                   : m_windowed  ? rows * m_windowBytes / sizeof(Real)
                                 : rows * rowReals + 2 * kLineBytes / sizeof(Real)),
          m_heads(m_windowed ? rows * kLineBytes : 0),
          m_base(rowReals == 0 ? 0 : rows),
          m_sent(rowReals == 0 ? 0 : rows) {}

    bool enabled() const { return !m_buffer.empty(); }

    /** Whether the rows move on as their lines are sent: the stage then takes row() after markWritten(). */
    bool windowed() const { return m_windowed; }

    /** Starts a group of `rows` rows bound for out. */
    void begin(Real* out, std::size_t rows) {
        // Offsets count from the start of the line that holds out.
        m_first = lineOffset(out);
        m_to = reinterpret_cast<char*>(out) - m_first;
        m_from = reinterpret_cast<char*>(m_buffer.data());
        m_rows = rows;
        m_written = 0;
        for (std::size_t j = 0; j < rows; ++j) {
            m_sent[j] = lineAfter(start(j));
            m_base[j] = lineFloor(start(j));
        }
    }

    /** Where the stage writes column `column` and on of row j: row(j) + column - written(). */
    Real* row(std::size_t j) {
        if (m_windowed) {
            return reinterpret_cast<Real*>(window(j) + (start(j) + m_written - m_base[j]));
        }
        return reinterpret_cast<Real*>(m_from + start(j));
    }

    /** The columns of every row that the stage has written, as markWritten() last had them. */
    std::size_t written() const { return m_written / sizeof(Real); }

    /**
     * The first `reals` Reals of each row are final: sends their whole lines
     * that start in the row, and moves each window on to the last of them.
     */
    KELO_LANE_INLINE void markWritten(std::size_t reals) {
        const std::size_t written = reals * sizeof(Real);
        for (std::size_t j = 0; j < m_rows; ++j) {
            const std::size_t end = start(j) + written;
            const std::size_t whole = lineFloor(end);
            if (whole > m_sent[j]) {
                sendLines(j, m_sent[j], whole);
                m_sent[j] = whole;
            }
            if (m_windowed && whole > m_base[j]) {
                keepHead(j);
                // The last line, part-written, moves to the window's start.
                copyLine(window(j), window(j) + (whole - m_base[j]));
                m_base[j] = whole;
            }
        }
        m_written = written;
    }

    /** Sends the rest of the group, which is final: its rows are all written. */
    void finish() {
        const std::size_t end = start(m_rows);
        if (!m_windowed) {
            std::size_t line = std::min(lineAfter(m_first), end);
            streamPart(m_to + m_first, m_from + m_first, line - m_first);
            for (std::size_t j = 0; j < m_rows; ++j) {
                // The lines that start in row j after those sent, the last one maybe spilling into the next rows;
                // a row that starts in the group's last line, which is not whole, has none.
                for (line = std::max(line, std::min(m_sent[j], lineFloor(end)));
                     line + kLineBytes <= end && line < start(j + 1); line += kLineBytes) {
                    streamLine(m_to + line, m_from + line);
                }
            }
            streamPart(m_to + line, m_from + line, end - line);
            return;
        }
        for (std::size_t j = 0; j < m_rows; ++j) {
            keepHead(j);
        }
        streamPart(m_to + m_first, head(0) + m_first, lineAfter(m_first) - m_first);
        for (std::size_t j = 0; j < m_rows; ++j) {
            const std::size_t rowEnd = start(j + 1);
            const std::size_t tail = lineFloor(rowEnd);
            if (tail > m_sent[j]) {
                sendLines(j, m_sent[j], tail);
            }
            if (j + 1 == m_rows) {
                streamPart(m_to + tail, window(j) + (tail - m_base[j]), rowEnd - tail);
            } else if (tail < rowEnd) {
                // The line that row j shares with row j + 1, whole once it has row j's part.
                std::memcpy(head(j + 1), window(j) + (tail - m_base[j]), rowEnd - tail);
                streamLine(m_to + tail, head(j + 1));
            }
        }
    }

    /** Orders the streamed stores before any later store: the end of a block of groups. */
    static void fence() {
#if defined(__SSE2__)
        _mm_sfence();
#endif
    }

private:
    /** Bytes of a row's window: what a flush adds, after up to a line that it continues, in whole lines. */
    static std::size_t windowBytes(std::size_t flushReals) {
        return lineAfter(flushReals * sizeof(Real) + 2 * kLineBytes);
    }

    static std::size_t lineOffset(const void* address) {
        return reinterpret_cast<std::uintptr_t>(address) % kLineBytes;
    }

    /** The offset of row j's first byte; start(m_rows) ends the group. */
    std::size_t start(std::size_t j) const { return m_first + j * m_rowBytes; }

    /** The offset of the first line that starts at or after `offset`. */
    static std::size_t lineAfter(std::size_t offset) { return (offset + kLineBytes - 1) / kLineBytes * kLineBytes; }

    /** The offset of the line that holds `offset`. */
    static std::size_t lineFloor(std::size_t offset) { return offset / kLineBytes * kLineBytes; }

    /** Row j's window, which holds its bytes from m_base[j] on. */
    char* window(std::size_t j) { return reinterpret_cast<char*>(m_buffer.data()) + j * m_windowBytes; }

    /**
     * The line that row j shares with row j - 1 (or the group before), as in
     * the output: once kept, it holds row j's part.
     */
    char* head(std::size_t j) { return m_heads.data() + j * kLineBytes; }

    /**
     * Keeps row j's bytes before its first line, before its window first moves
     * on, once they are written: the window then holds a whole line past them.
     */
    void keepHead(std::size_t j) {
        if (m_base[j] == lineFloor(start(j))) {
            copyLine(head(j), window(j));
        }
    }

    /** Sends the whole lines [from, to) of row j, from its window or from the rows built together. */
    KELO_LANE_INLINE void sendLines(std::size_t j, std::size_t from, std::size_t to) {
        // In locals: the streamed stores may alias the members.
        const char* const source = m_windowed ? window(j) - m_base[j] : m_from;
        char* const target = m_to;
        for (std::size_t line = from; line < to; line += kLineBytes) {
            streamLine(target + line, source + line);
        }
    }

    /**
     * Copies part of a line that the neighbouring group writes the rest of:
     * its whole 16-byte pieces with non-temporal stores, which write just
     * their bytes, and the bytes around them with ordinary ones. An ordinary
     * store would first read the line from memory, and every store after it
     * would wait.
     */
    static void streamPart(char* to, const char* from, std::size_t bytes) {
        std::size_t part = 0;
#if defined(__SSE2__)
        part = std::min(bytes, (kPieceBytes - reinterpret_cast<std::uintptr_t>(to) % kPieceBytes) % kPieceBytes);
        std::memcpy(to, from, part);
        for (; part + kPieceBytes <= bytes; part += kPieceBytes) {
            streamPiece(to + part, from + part);
        }
#endif
        std::memcpy(to + part, from + part, bytes - part);
    }

    /** 16 bytes, aligned to 16 at both ends. */
    static void streamPiece(char* to, const char* from) {
#if defined(__SSE2__)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), _mm_load_si128(reinterpret_cast<const __m128i*>(from)));
#else
        std::memcpy(to, from, kPieceBytes);
#endif
    }

    /** A line, from one whole line to another. */
    static void copyLine(char* to, const char* from) { std::memcpy(to, from, kLineBytes); }

    static void streamLine(char* to, const char* from) {
        for (std::size_t part = 0; part < kLineBytes; part += kPieceBytes) {
            streamPiece(to + part, from + part);
        }
    }

    std::size_t m_rowBytes;
    std::size_t m_windowBytes;
    bool m_windowed;
    CacheLineVector<Real> m_buffer;
    CacheLineVector<char> m_heads;        // per row, the line it shares with the row before (head())
    CacheLineVector<std::size_t> m_base;  // per row: the offset in the output that its window starts at
    CacheLineVector<std::size_t> m_sent;  // per row: the end of the lines streamed, from its first line on
    char* m_from = nullptr;  // the rows built together, laid out as from m_to
    char* m_to = nullptr;    // the line that holds the group's first byte
    std::size_t m_first = 0;  // the offset of the group's first byte
    std::size_t m_rows = 0;
    std::size_t m_written = 0;  // bytes of each row, final
};

}  // namespace kelo::detail
