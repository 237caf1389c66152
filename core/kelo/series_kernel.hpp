#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kelo/column_stage.hpp"
#include "kelo/complex_arithmetic.hpp"
#include "kelo/harmonic_terms.hpp"
#include "kelo/lanes.hpp"
#include "kelo/series_coefficients.hpp"
#include "kelo/streamed_rows.hpp"
#include "kelo/subnormal_assists.hpp"

namespace kelo::detail {

/**
 * Writes the series of a group of up to kLanes points at a time, bit for bit
 * as PointSPHEvaluator and its iterator define it.
 *
 * Every value is the same IEEE operation on the same operands as there; only
 * the arrangement differs:
 * - the points of a group are evaluated side by side, each table entry
 *   holding one value per point, so every loop runs across the group in
 *   vector lanes, each lane performing the same operations in the same order;
 * - the Jacobi recurrence runs by degree, keeping the last two degrees, with
 *   its coefficients stored by degree, and computes only the entries that
 *   degrees up to lmax use;
 * - what does not depend on the point is computed once: the constant
 *   polynomials p_0^(m) and the ladder factors sqrt((l + m + 1)(l - m));
 * - what depends on the order only is computed once per point: the phases
 *   exp(i m theta), the products of their parts with the zero imaginary part
 *   of a real factor, and m cot(phi);
 * - each Legendre entry is divided by sqrt(2 pi) once for m and -m;
 * - a degree's harmonics and gradients come from one pass over its orders,
 *   which keeps the harmonics of the order before for the ladder terms;
 * - near the poles, on CPUs where float products that round to subnormals,
 *   or take one, cost a microcode assist each, they are formed in double and
 *   rounded once (Lanes::productInDouble): the same bits, without the assist;
 * - a point's phases are formed one after the other, for the C library's
 *   branches to follow;
 * - with gradients, where a group's phases, exp(-i theta), m cot(phi) and
 *   Legendre entries are clear of zero, as for most points, the products
 *   with the zero imaginary part of a real factor change nothing and are
 *   left out, and the conjugate order's terms are its order's negated.
 *
 * Each degree's outputs are staged lane-major and written to the points' rows
 * in transposed blocks (ColumnStage). Past kStreamingBytes of output, the
 * rows of a group are built in cache and streamed to memory (StreamedRows).
 *
 * The products here leave out the recovery of infinite products, and the
 * gradients leave out the pole limit. Both matter only where a value is not
 * finite, so a point is written again, degree by degree, with the iterator's
 * own terms (harmonic_terms.hpp) read from the same tables, where any of its
 * Legendre entries, phases or d/dphi is not finite, or m cot(phi) is not.
 *
 * The coefficients are shared, read-only, by every kernel of a call; a kernel
 * holds tables of one entry per order, O(lmax), and when it streams them the
 * rows of one group, or a window of each, so each thread has its own.
 *
 * In a convention other than kelo's own (their Form), a harmonic or derivative
 * is written as its column's factor times the value above, one rounding more;
 * real output takes the parts of the orders m >= 0 and computes no other.
 */
/** Which outputs of a call a kernel streams to memory (see StreamedRows). */
struct Streaming {
    bool harmonics = false;
    bool gradients = false;
};

template <typename Real>
class SeriesKernel {
    using L = Lanes<Real>;
    using Vector = typename L::Vector;
    using Mask = typename L::Mask;

public:
    /** Points evaluated side by side, one per vector lane. */
    static constexpr std::size_t kLanes = L::count;

    /**
     * @param coefficients the call's shared tables, which must outlive the kernel
     * @param negative_m whether the orders -1..-l follow 0..l in every degree
     * @param streaming the outputs to stream, as streamingFor() advises
     * @throws std::bad_alloc if a table cannot be allocated
     */
    SeriesKernel(const SeriesCoefficients<Real>& coefficients, bool negative_m, Streaming streaming = {})
        : m_coefficients(&coefficients),
          m_lmax(coefficients.lmax()),
          m_negativeM(negative_m || coefficients.form() == Form::real),
          m_form(coefficients.form()),
          m_tinyOrders(kTinyOrders && subnormalProductsTakeAssists()),
          m_sinPowers(m_lmax + 1),
          m_cosM(m_lmax + 1),
          m_sinM(m_lmax + 1),
          m_zeroCosM(m_lmax + 1),
          m_zeroSinM(m_lmax + 1),
          m_rows{LaneTable(m_lmax + 1), LaneTable(m_lmax + 1), LaneTable(m_lmax + 1)},
          m_cotangents(coefficients.gradients() ? m_lmax + 1 : 0),
          m_valueColumns(ColumnStage<Real>::bufferSize(degreeWidth(m_lmax))),
          m_gradientColumns(coefficients.gradients() ? ColumnStage<Real>::bufferSize(2 * degreeWidth(m_lmax)) : 0),
          m_valueRows(kLanes, streaming.harmonics ? valueWidth() : 0, flushWidth(degreeWidth(m_lmax))),
          m_gradientRows(kLanes, streaming.gradients && coefficients.gradients() ? 2 * valueWidth() : 0,
                         flushWidth(2 * degreeWidth(m_lmax))) {}

    /**
     * The outputs of a call on N points worth streaming (see worthStreaming);
     * either may be null.
     */
    static Streaming streamingFor(const SeriesCoefficients<Real>& coefficients, bool negative_m, std::size_t N,
                                  const Real* harmonics, const Real* gradients) {
        const bool real = coefficients.form() == Form::real;
        const std::size_t width = count(coefficients.lmax(), negative_m || real) * (real ? 1 : 2);
        const std::size_t bytes = N * width * sizeof(Real);
        return {worthStreaming(harmonics, bytes), worthStreaming(gradients, 2 * bytes)};
    }

    /** Values per point: (lmax + 1)^2, or (lmax + 1)(lmax + 2)/2 without negative orders. */
    static std::size_t count(unsigned int lmax, bool negative_m) { return seriesCount(lmax, negative_m); }

    std::size_t count() const { return count(m_lmax, m_negativeM); }

    /** Orders the rows streamed so far before any later store: the last call of a block of groups. */
    void finish() const { StreamedRows<Real>::fence(); }

    /** Reals of a point's harmonics: a real, or a complex value's two parts, per harmonic. */
    std::size_t valueWidth() const { return m_form == Form::real ? count() : 2 * count(); }

    /**
     * Writes the count() harmonics of each of the points (phi[p], theta[p]),
     * p < n <= kLanes, to out + p valueWidth().
     */
    KELO_VECTOR_CLONES void values(const Real* phi, const Real* theta, std::size_t n, Real* out) {
        switch (m_form) {
            case Form::complex:
                return valuesIn<Form::complex>(phi, theta, n, out);
            case Form::scaledComplex:
                return valuesIn<Form::scaledComplex>(phi, theta, n, out);
            case Form::real:
                return valuesIn<Form::real>(phi, theta, n, out);
        }
    }

    /**
     * Writes the count() pairs (dY/dphi, dY/dtheta) of each of the points
     * (phi[p], theta[p]), p < n <= kLanes, to gradients + 2 p valueWidth(),
     * and their harmonics to harmonics + p valueWidth() unless that is null.
     */
    KELO_VECTOR_CLONES void gradients(const Real* phi, const Real* theta, std::size_t n,
                                      Real* gradients, Real* harmonics) {
        switch (m_form) {
            case Form::complex:
                return gradientsIn<Form::complex>(phi, theta, n, gradients, harmonics);
            case Form::scaledComplex:
                return gradientsIn<Form::scaledComplex>(phi, theta, n, gradients, harmonics);
            case Form::real:
                return gradientsIn<Form::real>(phi, theta, n, gradients, harmonics);
        }
    }

private:
    /** One Vector per order m. */
    using LaneTable = detail::LaneTable<Real>;

    template <Form form>
    KELO_LANE_INLINE void valuesIn(const Real* phi, const Real* theta, std::size_t n, Real* out) {
        Group group = prepareGroup(phi, theta, n);
        ColumnStage<Real> stage = stageOf(m_valueColumns, m_valueRows, out, n, valueWidth());
        for (std::size_t l = 0; l <= m_lmax; ++l) {
            degree<form, false>(l, group, stage.append(degreeWidth(l)), nullptr);
            flushBlocks(m_valueRows, stage, n);
        }
        stage.finish();
        finishRows(m_valueRows);
        const Mask recover = toRecover(group);
        for (std::size_t p = 0; p < n; ++p) {
            if (L::any(recover, p)) {
                recoveredValues<form>(phi[p], theta[p], out + p * valueWidth());
            }
        }
    }

    template <Form form>
    KELO_LANE_INLINE void gradientsIn(const Real* phi, const Real* theta, std::size_t n, Real* gradients,
                                      Real* harmonics) {
        Group group = prepareGroup(phi, theta, n);
        prepareCotangents(group);
        findClearOrders(group);
        ColumnStage<Real> gradientStage = stageOf(m_gradientColumns, m_gradientRows, gradients, n, 2 * valueWidth());
        ColumnStage<Real> harmonicStage = stageOf(m_valueColumns, m_valueRows, harmonics, n, valueWidth());
        for (std::size_t l = 0; l <= m_lmax; ++l) {
            degree<form, true>(l, group, harmonics == nullptr ? nullptr : harmonicStage.append(degreeWidth(l)),
                               gradientStage.append(2 * degreeWidth(l)));
            flushBlocks(m_gradientRows, gradientStage, n);
            if (harmonics != nullptr) {
                flushBlocks(m_valueRows, harmonicStage, n);
            }
        }
        gradientStage.finish();
        finishRows(m_gradientRows);
        if (harmonics != nullptr) {
            harmonicStage.finish();
            finishRows(m_valueRows);
        }
        const Mask recover = toRecover(group);
        for (std::size_t p = 0; p < n; ++p) {
            if (L::any(recover, p)) {
                recoveredGradients<form>(phi[p], theta[p], gradients + 2 * p * valueWidth(),
                                         harmonics == nullptr ? nullptr : harmonics + p * valueWidth());
            }
        }
    }

    /** What a group knows of each of its points; lanes past the last point repeat it. */
    struct Group {
        Vector cosPhi;
        Vector sinPhi;
        Vector stepCos;  // exp(-i theta), as the evaluator forms it
        Vector stepSin;
        Vector zeroStepCos;  // 0 * cos, the product with a real factor's zero imaginary part
        Vector zeroStepSin;
        Vector sums;   // of the phases, Legendre entries and d/dphi: finite unless one is not
        Mask recover;  // all ones: m cot(phi) is not finite
        // The orders whose sin(phi)^m may be tiny (mayRoundToSubnormal), if any
        // and if such products are formed in double.
        std::size_t tinyBegin;
        std::size_t tinyEnd;
        // With gradients, whether every phase part of the orders m > 0, part of
        // exp(-i theta) and m cot(phi) is at least kClearFactor: an order m > 0
        // whose Legendre entries are clear of zero (clearOfZeros) may then leave
        // out the zero products.
        bool clearFactors;
        // The orders 0 < m < clearEnd, whose sin(phi)^m is at least kClearPower,
        // take their entries to be clear, which a degree checks after them; the
        // others check each entry first. 0 unless clearFactors.
        std::size_t clearEnd;
    };

    /** The lanes whose points take the iterator's path. */
    KELO_LANE_INLINE static Mask toRecover(const Group& group) {
        return group.recover | L::nan(group.sums - group.sums);
    }

    /** Reals that a stage flushes at most at once, from `widest` columns a degree. */
    static std::size_t flushWidth(std::size_t widest) { return widest + kLanes - 1; }

    /**
     * The stage of a group's n rows of `width` Reals bound for out, from
     * `columns`: it writes to out, or where the rows are streamed from.
     */
    KELO_LANE_INLINE static ColumnStage<Real> stageOf(CacheLineVector<Real>& columns, StreamedRows<Real>& streamed,
                                                      Real* out, std::size_t n, std::size_t width) {
        if (!streamed.enabled() || out == nullptr) {
            return ColumnStage<Real>(columns.data(), laneRows(out, width, n));
        }
        streamed.begin(out, n);
        return ColumnStage<Real>(columns.data(), streamedRows(streamed, n));
    }

    /** The rows of a group's lanes where they are streamed from: lanes past the last point share its row. */
    static std::array<Real*, kLanes> streamedRows(StreamedRows<Real>& streamed, std::size_t n) {
        std::array<Real*, kLanes> lanes{};
        for (std::size_t j = 0; j < kLanes; ++j) {
            lanes[j] = streamed.row(j < n ? j : n - 1);
        }
        return lanes;
    }

    /** Writes the whole blocks staged, which are final; a streamed row's final lines go out. */
    KELO_LANE_INLINE static void flushBlocks(StreamedRows<Real>& streamed, ColumnStage<Real>& stage, std::size_t n) {
        stage.flushBlocks();
        if (streamed.enabled()) {
            streamed.markWritten(stage.written());
            if (streamed.windowed()) {
                stage.moveRows(streamedRows(streamed, n));
            }
        }
    }

    /**
     * Sends the rest of a group's rows. The points that take the iterator's
     * path are then written in the output itself, over lines already sent.
     */
    static void finishRows(StreamedRows<Real>& streamed) {
        if (streamed.enabled()) {
            streamed.finish();
        }
    }

    /** The row of each lane: lanes past the last point share its row. */
    static std::array<Real*, kLanes> laneRows(Real* rows, std::size_t width, std::size_t n) {
        std::array<Real*, kLanes> lanes{};
        for (std::size_t j = 0; rows != nullptr && j < kLanes; ++j) {
            lanes[j] = rows + (j < n ? j : n - 1) * width;
        }
        return lanes;
    }

    /** Position of the first order of degree l in a point's series. */
    std::size_t degreeStart(std::size_t l) const { return m_negativeM ? l * l : triangle(l); }

    /** Position of (l, m), m signed, among the orders of degree l. */
    static std::size_t orderColumn(std::size_t l, std::int64_t m) {
        return static_cast<std::size_t>(m >= 0 ? m : std::int64_t(l) - m);
    }

    /** Position of (l, m), m signed, in a point's series. */
    std::size_t column(std::size_t l, std::int64_t m) const { return degreeStart(l) + orderColumn(l, m); }

    /** Reals that degree l adds to a point's harmonics. */
    std::size_t degreeWidth(std::size_t l) const {
        return (m_negativeM ? 2 * l + 1 : l + 1) * (m_form == Form::real ? 1 : 2);
    }

    /** The tables of the group's points that depend on the order only. */
    KELO_LANE_INLINE Group prepareGroup(const Real* phi, const Real* theta, std::size_t n) {
        Group group{};
        Real perLane[4][kLanes];
        // A point's phases one after the other: the C library's branches follow
        // one angle growing step by step far better than the lanes' angles in turn.
        for (std::size_t j = 0; j < kLanes; ++j) {
            // Lanes past the last point evaluate it again and write the same bits to the same place.
            const std::size_t p = j < n ? j : n - 1;
            perLane[0][j] = std::cos(phi[p]);
            perLane[1][j] = std::sin(phi[p]);
            for (std::size_t m = 0; m <= m_lmax; ++m) {
                const std::complex<Real> phase = unitPhase(m_coefficients->order(m) * theta[p]);
                m_cosM.setLane(m, j, phase.real());
                m_sinM.setLane(m, j, phase.imag());
            }
            // cos is even, so cos(theta) stands for cos(-theta): the phase of order 1 holds it.
            const Real negTheta = -theta[p];
            perLane[2][j] = negTheta == Real(0) ? Real(1) : m_lmax >= 1 ? m_cosM.lane(1, j) : std::cos(theta[p]);
            perLane[3][j] = negTheta == Real(0) ? negTheta : std::sin(negTheta);
        }
        group.cosPhi = L::load(perLane[0]);
        group.sinPhi = L::load(perLane[1]);
        group.stepCos = L::load(perLane[2]);
        group.stepSin = L::load(perLane[3]);
        group.zeroStepCos = Real(0) * group.stepCos;
        group.zeroStepSin = Real(0) * group.stepSin;
        group.sums = group.stepCos + group.stepSin;

        group.tinyBegin = group.tinyEnd = m_lmax + 1;
        Vector sinPower = L::broadcast(Real(1));
        for (std::size_t m = 0; m <= m_lmax; ++m) {
            const Vector cosM = m_cosM[m];
            const Vector sinM = m_sinM[m];
            group.sums += cosM + sinM;
            m_zeroCosM.set(m, Real(0) * cosM);
            m_zeroSinM.set(m, Real(0) * sinM);
            m_sinPowers.set(m, sinPower);
            if (m_tinyOrders && mayRoundToSubnormal(sinPower)) {
                group.tinyBegin = std::min<std::size_t>(group.tinyBegin, m);
                group.tinyEnd = m + 1;
            }
            sinPower = L::productInDouble(sinPower, group.sinPhi);
        }
        return group;
    }

    /**
     * Whether a group can have tiny orders, whose products are formed in
     * double: only floats have a wider type to form them in.
     */
    static constexpr bool kTinyOrders = std::is_same_v<Real, float>;

    /** All ones in the lanes where |v| < bound; NaN is not. */
    KELO_LANE_INLINE static Mask smallerThan(Vector v, Real bound) { return (v < bound) & (v > -bound); }

    /**
     * Whether products of these values may round to subnormal floats in some
     * lane: the margin covers the phases and ladder factors that multiply
     * them. Zeros give zeros, which take no assist. Near the poles the Jacobi
     * factor is at least about 0.7, so only the orders whose sin(phi)^m may be
     * tiny can have tiny Legendre entries.
     */
    KELO_LANE_INLINE static bool mayRoundToSubnormal(Vector values) {
        constexpr Real kTiny = std::numeric_limits<Real>::min() * 1024;
        return kTinyOrders && L::anyLane(smallerThan(values, kTiny) & (values != Real(0)));
    }

    /**
     * Bounds that keep products clear of zeros: a Legendre entry of at least
     * kClearEntry times two factors of at least kClearFactor each (phase parts,
     * m cot(phi), parts of exp(-i theta)) is at least the smallest normal Real.
     */
    static constexpr Real kClearFactor = std::is_same_v<Real, float> ? Real(0x1p-31) : Real(0x1p-255);
    static constexpr Real kClearEntry = std::is_same_v<Real, float> ? Real(0x1p-64) : Real(0x1p-512);
    // The entries of an order whose sin(phi)^m is at least kClearPower are clear but
    // where its Jacobi factor is below about 2^-18, close to one of its roots.
    static constexpr Real kClearPower = kClearEntry * Real(0x1p20);

    /**
     * Whether Legendre entries of at least `smallest` in magnitude keep every
     * product of their harmonics and derivatives with phase parts, m cot(phi),
     * parts of exp(-i theta) and m, in a clear group, away from zero.
     */
    KELO_LANE_INLINE static bool clearOfZeros(Vector smallest) { return !L::anyLane(smallest < kClearEntry); }

    /** x y; for a tiny order, formed in double (L::productInDouble), which gives the same bits. */
    template <bool tiny>
    KELO_LANE_INLINE static Vector times(Vector x, Vector y) {
        if constexpr (tiny) {
            return L::productInDouble(x, y);
        } else {
            return x * y;
        }
    }

    /**
     * m cot(phi) for m = 0..lmax; a point where one is not finite takes the
     * pole limit. That of -m, (-m) cos(phi) / sin(phi), is its negation, bit for
     * bit: rounding is symmetric.
     */
    KELO_LANE_INLINE void prepareCotangents(Group& group) {
        for (std::size_t m = 0; m <= m_lmax; ++m) {
            const Vector cotangent = m_coefficients->order(m) * group.cosPhi / group.sinPhi;
            m_cotangents.set(m, cotangent);
            // Finite x gives a finite x - x; inf and NaN give NaN.
            group.recover |= L::nan(cotangent - cotangent);
        }
    }

    /** Finds group.clearFactors and group.clearEnd, once the phases, powers and m cot(phi) are known. */
    KELO_LANE_INLINE void findClearOrders(Group& group) const {
        Mask small = smallerThan(group.stepCos, kClearFactor) | smallerThan(group.stepSin, kClearFactor);
        group.clearEnd = m_lmax + 1;
        for (std::size_t m = 1; m <= m_lmax; ++m) {
            small |= smallerThan(m_cosM[m], kClearFactor) | smallerThan(m_sinM[m], kClearFactor) |
                     smallerThan(m_cotangents[m], kClearFactor);
            if (group.clearEnd > m && L::anyLane(smallerThan(m_sinPowers[m], kClearPower))) {
                group.clearEnd = m;
            }
        }
        group.clearFactors = !L::anyLane(small);
        if (!group.clearFactors) {
            group.clearEnd = 0;
        }
    }

    /**
     * Steps the Jacobi recurrence to degree l and returns its row, which holds
     * p_(l-m)^(m)(cos phi) for m = 0..l. Degrees are stepped in order from 0.
     */
    KELO_LANE_INLINE const LaneTable& stepRecurrence(std::size_t l, const Group& group) {
        LaneTable& current = m_rows[l % 3];
        const LaneTable& previous = m_rows[(l + 2) % 3];
        const LaneTable& beforePrevious = m_rows[(l + 1) % 3];
        const Vector x = group.cosPhi;
        if (l >= 1) {
            const Real* a = m_coefficients->a(l);
            const Real* b = m_coefficients->b(l);
            for (std::size_t m = 0; m + 1 < l; ++m) {
                current.set(m, (x * a[m]) * previous[m] + b[m] * beforePrevious[m]);
            }
            current.set(l - 1, (x * a[l - 1]) * previous[l - 1]);
        }
        current.set(l, L::broadcast(m_coefficients->constant(l)));
        return current;
    }

    /** The Legendre entry of order m of the degree in jacobi, divided by sqrt(2 pi). */
    template <bool tiny>
    KELO_LANE_INLINE Vector scaledLegendre(std::size_t m, const LaneTable& jacobi) const {
        return L::scaleBySqrt2Pi(times<tiny>(m_sinPowers[m], jacobi[m]));
    }

    /**
     * Steps to degree l and stages its harmonics, unless `harmonics` is null,
     * and its gradients if asked for, each among the degree's columns.
     *
     * The harmonics are (L, 0)(c, s) = (L c - 0 s, L s + 0 c) for m >= 0 and
     * the same with the conjugate phase for m < 0. The gradients are
     *
     *     d/dphi = m cot(phi) Y_l^m -+ (ladder, 0)(exp(-i theta)) Y_l^(m+1),   d/dtheta = (0, m) Y_l^m,
     *
     * with + for negative orders and no ladder term for m = l, each a full
     * complex product. Y_l^(m+1) of the order -m is the conjugate one order
     * lower, so both come from the harmonics of the orders m - 1 and m.
     */
    template <Form form, bool withGradients>
    KELO_LANE_INLINE void degree(std::size_t l, Group& group, Real* harmonics, Real* gradients) {
        if constexpr (kTinyOrders) {
            // Kept in line, but laid out as the rare path: out of line, a call for each
            // degree cost a polar group of floats a seventh of its time on Intel Xeon.
            if (__builtin_expect(group.tinyBegin <= l, 0)) {
                degreeOf<form, withGradients, true>(l, group, harmonics, gradients);
                return;
            }
        }
        degreeOf<form, withGradients, false>(l, group, harmonics, gradients);
    }

    /**
     * degree(); if anyTiny, the orders in [group.tinyBegin, group.tinyEnd)
     * form their products in double. With gradients, the orders before
     * group.clearEnd leave out their zero products, which change nothing
     * where their Legendre entries are clear of zero (clearOfZeros). A degree
     * finds that out as it goes, and where they are not, stages its orders
     * again with them; each later order checks its entries before it leaves
     * its zero products out.
     */
    template <Form form, bool withGradients, bool anyTiny>
    KELO_LANE_INLINE void degreeOf(std::size_t l, Group& group, Real* harmonics, Real* gradients) {
        const LaneTable& jacobi = stepRecurrence(l, group);
        // In a local, sums stays in a register: the staged stores may alias the group.
        Vector sums = group.sums;
        if constexpr (withGradients && !anyTiny) {
            if (group.clearEnd > 1 &&
                clearOfZeros(orders<form, true, false, true>(l, jacobi, group, harmonics, gradients, sums))) {
                group.sums = sums;
                return;
            }
            sums = group.sums;
        }
        orders<form, withGradients, anyTiny, false>(l, jacobi, group, harmonics, gradients, sums);
        group.sums = sums;
    }

    /**
     * Stages the orders of degree l from its Jacobi row, without the zero
     * products of the orders 0 < m < group.clearEnd if clear, and returns the
     * smallest of their Legendre entries' magnitudes then; sums collects the
     * entries and d/dphi. Any other order m > 0 whose entries are clear of
     * zero in a group with clear factors leaves out its zero products too.
     *
     * If anyTiny, the orders in [group.tinyBegin, group.tinyEnd) form their
     * products in double. With gradients, an order checks its Legendre entries
     * first, since degrees well above the order lift those of a tiny power
     * clear of the subnormals (the Jacobi factor grows with the degree): its
     * other products, and those of the derivatives of the order before, are
     * formed in double only where its entries, or those of the order before,
     * may be tiny. Values have too few products for the check to pay.
     */
    template <Form form, bool withGradients, bool anyTiny, bool clear>
    KELO_LANE_INLINE Vector orders(std::size_t l, const LaneTable& jacobi, const Group& group, Real* harmonics,
                                   Real* gradients, Vector& sums) {
        constexpr bool kConjugates = form != Form::real;
        const Real* ladder = withGradients ? m_coefficients->ladder(l) : nullptr;
        Vector smallest = L::broadcast(std::numeric_limits<Real>::infinity());
        Vector previousConjRe{};
        Vector previousConjIm{};
        OrderTerms previousTerms{};
        // The body of order m, from its scaled Legendre entry, with its products formed in double if
        // tiny, and without the zero products if clear: x - 0 y is x where x is not zero.
        const auto order = [&](std::size_t m, Vector scaled, auto tinyOrder, auto clearOrder) KELO_LAMBDA_INLINE {
            constexpr bool tiny = decltype(tinyOrder)::value;
            constexpr bool withoutZeros = decltype(clearOrder)::value;
            sums += scaled;
            const Vector cosPart = times<tiny>(scaled, m_cosM[m]);
            const Vector sinPart = times<tiny>(scaled, m_sinM[m]);
            const Vector re = withoutZeros ? cosPart : cosPart - m_zeroSinM[m];
            const Vector im = withoutZeros ? sinPart : sinPart + m_zeroCosM[m];
            Vector conjRe = re;
            Vector conjIm = im;
            if (kConjugates && m_negativeM && m > 0) {
                // The conjugate phase's products, bit for bit: a - (-b) is a + b, and
                // rounding is symmetric, so that -(L s) is L (-s) where L is not NaN
                // (a NaN in a lane sends its point to the iterator's path).
                conjRe = withoutZeros ? cosPart : cosPart + m_zeroSinM[m];
                conjIm = withoutZeros ? -sinPart : -sinPart + m_zeroCosM[m];
            }
            if (withGradients ? harmonics != nullptr : true) {
                stageHarmonic<form, tiny>(harmonics, l, static_cast<std::int64_t>(m), re, im);
                if (kConjugates && m_negativeM && m > 0) {
                    stageHarmonic<form, tiny>(harmonics, l, -static_cast<std::int64_t>(m), conjRe, conjIm);
                }
            }
            if constexpr (withGradients) {
                const ClearProducts products =
                    withoutZeros ? clearProducts(re, im, m_cotangents[m], m_coefficients->order(m)) : ClearProducts{};
                if (m > 0) {
                    const Step step = stepOf<withoutZeros>(ladder[m - 1], group);
                    stageDerivatives<form, tiny>(gradients, l, static_cast<std::int64_t>(m - 1),
                                                 derivatives<Ladder::Subtract, tiny>(previousTerms, re, im, step, sums));
                    if (kConjugates && m_negativeM) {
                        const OrderTerms conjTerms =
                            withoutZeros ? products.conjugateTerms()
                                        : termsOf<tiny>(conjRe, conjIm, -m_cotangents[m], -m_coefficients->order(m));
                        stageDerivatives<form, tiny>(
                            gradients, l, -static_cast<std::int64_t>(m),
                            derivatives<Ladder::Add, tiny>(conjTerms, previousConjRe, previousConjIm, step, sums));
                    }
                }
                previousConjRe = conjRe;
                previousConjIm = conjIm;
                previousTerms = withoutZeros ? products.terms()
                                            : termsOf<tiny>(re, im, m_cotangents[m], m_coefficients->order(m));
            }
        };
        // The body of order m also forms the derivatives of order m - 1, from its harmonics.
        bool previousTiny = false;
        for (std::size_t m = 0; m <= l; ++m) {
            const bool tinyPower = anyTiny && group.tinyBegin <= m && m < group.tinyEnd;
            const Vector scaled = tinyPower ? scaledLegendre<true>(m, jacobi) : scaledLegendre<false>(m, jacobi);
            const bool tiny = tinyPower && (!withGradients || mayRoundToSubnormal(scaled));
            if (tiny || (withGradients && previousTiny)) {
                order(m, scaled, std::true_type{}, std::false_type{});
            } else if (clear && m > 0 && m < group.clearEnd) {
                smallest = L::min(smallest, L::magnitude(scaled));
                order(m, scaled, std::false_type{}, std::bool_constant<clear>{});
            } else if (withGradients && m > 0 && group.clearFactors && clearOfZeros(L::magnitude(scaled))) {
                // Near a pole, where clearEnd is low, the entries of most orders past it are clear
                // all the same once the degree has lifted them.
                order(m, scaled, std::false_type{}, std::true_type{});
            } else {
                order(m, scaled, std::false_type{}, std::false_type{});
            }
            previousTiny = tiny;
        }
        if constexpr (withGradients) {
            stageDerivatives<form, false>(gradients, l, static_cast<std::int64_t>(l),
                                          derivatives<Ladder::None, false>(previousTerms, Vector{}, Vector{}, Step{}, sums));
        }
        return smallest;
    }

    /**
     * Stages the harmonic (re, im) of (l, m) among its degree's columns, in the
     * form asked for; real output takes both columns of |m| from the order m >= 0.
     */
    template <Form form, bool tiny>
    KELO_LANE_INLINE void stageHarmonic(Real* staged, std::size_t l, std::int64_t m, Vector re, Vector im) const {
        if constexpr (form == Form::complex) {
            Real* const column = staged + 2 * orderColumn(l, m) * kLanes;
            L::store(column, re);
            L::store(column + kLanes, im);
        } else if constexpr (form == Form::scaledComplex) {
            const Vector factor = L::broadcast(m_coefficients->factor(l, m));
            Real* const column = staged + 2 * orderColumn(l, m) * kLanes;
            L::store(column, times<tiny>(factor, re));
            L::store(column + kLanes, times<tiny>(factor, im));
        } else {
            const Vector factor = L::broadcast(m_coefficients->factor(l, m));
            L::store(staged + orderColumn(l, m) * kLanes, times<tiny>(factor, re));
            if (m > 0) {
                const Vector conjugateFactor = L::broadcast(m_coefficients->factor(l, -m));
                L::store(staged + orderColumn(l, -m) * kLanes, times<tiny>(conjugateFactor, im));
            }
        }
    }

    /** How the ladder term joins the d/dphi of an order. */
    enum class Ladder { Subtract, None, Add };

    /** d/dphi and d/dtheta of one harmonic, in parts. */
    struct Derivatives {
        Vector phiRe;
        Vector phiIm;
        Vector thetaRe;
        Vector thetaIm;
    };

    /**
     * Stages the derivatives of (l, m) among its degree's columns, in the form
     * asked for; real output takes both columns of |m| from the order m >= 0.
     */
    template <Form form, bool tiny>
    KELO_LANE_INLINE void stageDerivatives(Real* staged, std::size_t l, std::int64_t m,
                                           const Derivatives& d) const {
        if constexpr (form == Form::real) {
            const Vector factor = L::broadcast(m_coefficients->factor(l, m));
            Real* const column = staged + 2 * orderColumn(l, m) * kLanes;
            L::store(column, times<tiny>(factor, d.phiRe));
            L::store(column + kLanes, times<tiny>(factor, d.thetaRe));
            if (m > 0) {
                const Vector conjugateFactor = L::broadcast(m_coefficients->factor(l, -m));
                Real* const conjugate = staged + 2 * orderColumn(l, -m) * kLanes;
                L::store(conjugate, times<tiny>(conjugateFactor, d.phiIm));
                L::store(conjugate + kLanes, times<tiny>(conjugateFactor, d.thetaIm));
            }
        } else {
            const Vector parts[] = {d.phiRe, d.phiIm, d.thetaRe, d.thetaIm};
            Real* const column = staged + 4 * orderColumn(l, m) * kLanes;
            const Vector factor = L::broadcast(form == Form::complex ? Real(1) : m_coefficients->factor(l, m));
            for (std::size_t k = 0; k < 4; ++k) {
                L::store(column + k * kLanes, form == Form::complex ? parts[k] : times<tiny>(factor, parts[k]));
            }
        }
    }

    /** m cot(phi) Y and i m Y of a harmonic Y of order m, in parts: its derivatives but the ladder term. */
    struct OrderTerms {
        Vector firstRe;
        Vector firstIm;
        Vector thetaRe;
        Vector thetaIm;
    };

    /**
     * The terms of the harmonic (re, im) of order `order`, whose m cot(phi) is
     * `cotangent`, as full complex products. Products by zero give no subnormals.
     */
    template <bool tiny>
    KELO_LANE_INLINE static OrderTerms termsOf(Vector re, Vector im, Vector cotangent, Real order) {
        return {times<tiny>(cotangent, re) - Real(0) * im, times<tiny>(cotangent, im) + Real(0) * re,
                Real(0) * re - times<tiny>(L::broadcast(order), im),
                Real(0) * im + times<tiny>(L::broadcast(order), re)};
    }

    /**
     * The products of a harmonic of order m > 0 clear of zeros (clearOfZeros)
     * with m cot(phi) and m. None is zero, so the zero products of the full
     * complex products leave them as they are (x - 0 y is x, x not zero), and
     * the conjugate order's are theirs negated: (-c) re, (-c)(-im) = c im.
     */
    struct ClearProducts {
        Vector cotRe;
        Vector cotIm;
        Vector orderRe;
        Vector orderIm;

        KELO_LANE_INLINE OrderTerms terms() const { return {cotRe, cotIm, -orderIm, orderRe}; }
        KELO_LANE_INLINE OrderTerms conjugateTerms() const { return {-cotRe, cotIm, -orderIm, -orderRe}; }
    };

    KELO_LANE_INLINE static ClearProducts clearProducts(Vector re, Vector im, Vector cotangent, Real order) {
        return {cotangent * re, cotangent * im, order * re, order * im};
    }

    /** (ladder, 0) exp(-i theta), in parts; clear of zeros, without the zero products. */
    struct Step {
        Vector re;
        Vector im;
    };

    template <bool clear>
    KELO_LANE_INLINE static Step stepOf(Real ladder, const Group& group) {
        if constexpr (clear) {
            return {ladder * group.stepCos, ladder * group.stepSin};
        } else {
            return {ladder * group.stepCos - group.zeroStepSin, ladder * group.stepSin + group.zeroStepCos};
        }
    }

    /**
     * The derivatives of a harmonic from its terms and, but for Ladder::None,
     * the harmonic Y_l^(m+1) that the ladder term takes; sums collects d/dphi.
     */
    template <Ladder ladderTerm, bool tiny>
    KELO_LANE_INLINE static Derivatives derivatives(const OrderTerms& terms, Vector nextRe, Vector nextIm,
                                                    const Step& step, Vector& sums) {
        Vector phiRe = terms.firstRe;
        Vector phiIm = terms.firstIm;
        if constexpr (ladderTerm != Ladder::None) {
            const Vector secondRe = times<tiny>(step.re, nextRe) - times<tiny>(step.im, nextIm);
            const Vector secondIm = times<tiny>(step.re, nextIm) + times<tiny>(step.im, nextRe);
            phiRe = ladderTerm == Ladder::Add ? terms.firstRe + secondRe : terms.firstRe - secondRe;
            phiIm = ladderTerm == Ladder::Add ? terms.firstIm + secondIm : terms.firstIm - secondIm;
        }
        sums += phiRe + phiIm;
        return {phiRe, phiIm, terms.thetaRe, terms.thetaIm};
    }

    /** The first lane of v: a group of one point holds it in every lane. */
    KELO_LANE_INLINE static Real firstLane(Vector v) {
        Real lanes[kLanes];
        L::store(lanes, v);
        return lanes[0];
    }

    /**
     * A group of one point at one degree, seen as the iterator sees the
     * evaluator's tables. It answers for that degree only: jacobi(m, k) is
     * p_k^(m) with k = l - m.
     */
    class DegreeTables {
    public:
        DegreeTables(const SeriesKernel& kernel, const Group& point, const LaneTable& jacobi)
            : m_kernel(kernel), m_point(point), m_jacobi(jacobi) {}

        Real cosPhi() const { return firstLane(m_point.cosPhi); }
        Real sinPhi() const { return firstLane(m_point.sinPhi); }
        std::complex<Real> expNegTheta() const {
            return {firstLane(m_point.stepCos), firstLane(m_point.stepSin)};
        }
        std::complex<Real> thetaHarmonic(std::uint32_t m) const {
            return {m_kernel.m_cosM.first(m), m_kernel.m_sinM.first(m)};
        }
        Real sinPower(std::uint32_t k) const { return m_kernel.m_sinPowers.first(k); }
        Real jacobi(std::uint32_t m, std::uint32_t) const { return m_jacobi.first(m); }
        Real legendre(std::uint32_t, std::uint32_t m) const { return sinPower(m) * m_jacobi.first(m); }

    private:
        const SeriesKernel& m_kernel;
        const Group& m_point;
        const LaneTable& m_jacobi;
    };

    /**
     * Calls write(tables, l, m) for each signed order m of each degree l in
     * series order, with the tables of the point (phi, theta) at degree l.
     */
    template <typename Write>
    void forEachTerm(Real phi, Real theta, Write write) {
        Group point = prepareGroup(&phi, &theta, 1);
        for (std::uint32_t l = 0; l <= m_lmax; ++l) {
            const DegreeTables tables(*this, point, stepRecurrence(l, point));
            for (std::uint32_t m = 0; m <= l; ++m) {
                write(tables, l, static_cast<std::int32_t>(m));
            }
            for (std::uint32_t m = 1; m_negativeM && m <= l; ++m) {
                write(tables, l, -static_cast<std::int32_t>(m));
            }
        }
    }

    /**
     * Writes the value z of (l, m) in the form asked for to a point's row,
     * whose columns hold `width` Reals each, at `offset` within its column (a
     * complex value takes two Reals there). Real output takes both columns of
     * |m| from the order m >= 0 and skips m < 0.
     */
    template <Form form>
    void writeTerm(Real* row, std::size_t width, std::size_t offset, std::size_t l, std::int64_t m,
                   std::complex<Real> z) const {
        Real* entries = row + width * column(l, m) + offset;
        if constexpr (form == Form::complex) {
            entries[0] = z.real();
            entries[1] = z.imag();
        } else if constexpr (form == Form::scaledComplex) {
            const Real factor = m_coefficients->factor(l, m);
            entries[0] = factor * z.real();
            entries[1] = factor * z.imag();
        } else if (m >= 0) {
            entries[0] = m_coefficients->factor(l, m) * z.real();
            if (m > 0) {
                row[width * column(l, -m) + offset] = m_coefficients->factor(l, -m) * z.imag();
            }
        }
    }

    template <Form form>
    [[gnu::noinline, gnu::cold]] void recoveredValues(Real phi, Real theta, Real* out) {
        StreamedRows<Real>::fence();  // these stores come after any streamed to the same row
        constexpr std::size_t width = form == Form::real ? 1 : 2;
        forEachTerm(phi, theta, [&](const DegreeTables& tables, std::uint32_t l, std::int32_t m) {
            writeTerm<form>(out, width, 0, l, m,
                            harmonic(tables, l, static_cast<std::uint32_t>(m < 0 ? -m : m), m < 0));
        });
    }

    template <Form form>
    [[gnu::noinline, gnu::cold]] void recoveredGradients(Real phi, Real theta, Real* gradients, Real* harmonics) {
        StreamedRows<Real>::fence();  // these stores come after any streamed to the same row
        // A column of gradients holds d/dphi, then d/dtheta, each taking a value's width.
        constexpr std::size_t width = form == Form::real ? 1 : 2;
        forEachTerm(phi, theta, [&](const DegreeTables& tables, std::uint32_t l, std::int32_t m) {
            const std::complex<Real> value =
                harmonic(tables, l, static_cast<std::uint32_t>(m < 0 ? -m : m), m < 0);
            if (harmonics != nullptr) {
                writeTerm<form>(harmonics, width, 0, l, m, value);
            }
            writeTerm<form>(gradients, 2 * width, 0, l, m, phiDerivative(tables, l, m, value));
            writeTerm<form>(gradients, 2 * width, width, l, m,
                            multiply(std::complex<Real>(Real(0), static_cast<Real>(m)), value));
        });
    }

    const SeriesCoefficients<Real>* m_coefficients;
    std::uint32_t m_lmax;
    bool m_negativeM;
    Form m_form;
    bool m_tinyOrders;  // products that may round to subnormal floats are formed in double
    LaneTable m_sinPowers;
    LaneTable m_cosM;
    LaneTable m_sinM;
    LaneTable m_zeroCosM;
    LaneTable m_zeroSinM;
    std::array<LaneTable, 3> m_rows;  // the Jacobi values of the last three degrees
    LaneTable m_cotangents;  // m cot(phi)
    CacheLineVector<Real> m_valueColumns;  // the stages of a degree's outputs
    CacheLineVector<Real> m_gradientColumns;
    StreamedRows<Real> m_valueRows;  // a group's rows, when they are streamed
    StreamedRows<Real> m_gradientRows;
};

}  // namespace kelo::detail
