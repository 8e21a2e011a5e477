// check_md and purifymd_once fibre by fibre (purify/sweep_careful.hpp).
//
// The C++ passes (core/sweep_flagged.hpp) run without the GIL and give every
// fibre's average and flags.  Then, with the GIL, the fibres are visited in
// numpy's order; a fibre whose flags numpy acts on under the caller's
// errstate (looked up again after every fibre numpy redid: its reporting may
// run Python code) is redone by numpy's literal step on the caller's arrays,
// so that numpy itself warns, raises, calls or logs; every other fibre keeps
// the C++ result, which is numpy's bit for bit.
#include "purify/sweep_careful.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "core/fpflags.hpp"
#include "core/sweep_flagged.hpp"
#include "purify/sweep.hpp"
#include "py/fperror.hpp"
#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {

namespace pk = velmora::core;
namespace sw = velmora::sweep;
using probe::ArrayRef;

namespace {

// What numpy acts on, as of now.
class Reported {
public:
    Reported() : mask_(fperror::reported_categories()) {}
    bool operator()(int flags) const { return (flags & mask_) != 0; }
    // After numpy ran: its reporting may have run Python code that changed
    // the errstate.
    void refresh() { mask_ = fperror::reported_categories(); }

private:
    int mask_;
};

std::vector<Py_ssize_t> marginal_shape(const std::vector<pk::idx> &shape, std::size_t k) {
    std::vector<Py_ssize_t> s;
    for (std::size_t a = 0; a < shape.size(); ++a)
        if (a != k) s.push_back(static_cast<Py_ssize_t>(shape[a]));
    return s;
}

// `kept` made ready for these densities and a table of x's shape: emptied
// when it was kept for others.  nullptr stays nullptr.
StepMode::Kept *kept_for(StepMode::Kept *kept, py::handle densities, const ArrayRef &x) {
    if (kept && (kept->densities != densities.ptr() || kept->shape != x.shape)) {
        const std::size_t n = x.shape.size();
        kept->densities = densities.ptr();
        kept->shape = x.shape;
        kept->den.assign(n, {});
        kept->fl.assign(n, {});
        kept->hint.assign(n, {});
    }
    return kept;
}

// The weights of axis k (view v) for the flagged passes: with `kept`, the
// fibre sums kept there, formed on first use.  Call without the GIL.
sw::FibreWeights weights_of(StepMode::Kept *kept, const double *wp, const sw::AxisView &v,
                            std::size_t k, pk::idx chunk) {
    if (wp == nullptr || kept == nullptr) return {wp, nullptr, nullptr};
    std::vector<double> &den = kept->den[k];
    std::vector<int> &fl = kept->fl[k];
    const auto fibres = static_cast<std::size_t>(v.O * v.I);
    if (den.size() != fibres || fl.size() != fibres) {
        den.assign(fibres, 0.0);
        fl.assign(fibres, 0);
        sw::flagged_weight_sums(wp, v, chunk, den.data(), fl.data());
    }
    return {wp, den.data(), fl.data()};
}

// Whether a check of a table of this shape (two axes) takes both axes in
// one pass on the calling thread: where the passes axis by axis would run
// on at most two threads.  (Those are no faster: between numpy's fibres the
// team's threads sleep, and are woken for each pass.)  Larger tables keep
// the passes axis by axis on their team.
bool one_pass_check(const std::vector<pk::idx> &shape) {
    const pk::idx cells = shape[0] * shape[1];
    return shape[1] <= sw::kTileWidth && sw::pass_threads(cells, cells) <= 2;
}

// The hints of axis k for its next pass (nullptr when there are none).
const char *hint_of(const StepMode::Kept *kept, std::size_t k, std::size_t fibres) {
    if (kept == nullptr || kept->hint[k].size() != fibres) return nullptr;
    return kept->hint[k].data();
}

// Notes the fibres of axis k whose average raised a flag in the pass just
// made (flags fl).
void note_hints(StepMode::Kept *kept, std::size_t k, const std::vector<int> &fl) {
    if (kept == nullptr) return;
    std::vector<char> &h = kept->hint[k];
    h.resize(fl.size());
    for (std::size_t f = 0; f < fl.size(); ++f) h[f] = fl[f] != 0;
}

}  // namespace

void settle_pending(StepMode::Pending &p) noexcept {
    if (p.data == nullptr) return;
    const std::size_t rows = p.sub.size();
    const auto I = static_cast<std::size_t>(p.shape.back());
    fpflags::Watch quiet;  // (the updates raise nothing)
    for (std::size_t j = 0; j < rows; ++j) {
        double *xr = p.data + j * I;
        const double s = p.sub[j];
        for (std::size_t i = 0; i < I; ++i) xr[i] -= s;
    }
    p.data = nullptr;
}

void careful_check(const ArrayRef &x, const double *wp, pk::idx chunk, py::handle mat,
                   py::handle densities, double &m, bool &raised, bool &reported,
                   StepMode::FirstAxis *first, const double *t0, StepMode::Kept *kept,
                   StepMode::Pending *pending) {
    const auto n = static_cast<std::size_t>(x.ndim);
    kept = kept_for(kept, densities, x);
    // The update the sweep before left: made by the pass over axis 0 when it
    // is of this table, else first.  (It stays pending until that pass made
    // it.)
    const double *row_sub = nullptr;
    if (pending != nullptr && pending->data != nullptr) {
        if (n == 2 && pending->data == reinterpret_cast<double *>(x.data) &&
            pending->shape == x.shape && x.c_contiguous())
            row_sub = pending->sub.data();
        else
            settle_pending(*pending);
    }
    std::vector<std::vector<double>> avg(n);
    std::vector<std::vector<int>> fl(n);
    std::vector<int> ufl;  // the updates' flags of axis 0, for the sweep to come
    if (!first || !x.c_contiguous()) t0 = nullptr;
    // With two or more axes, the pass over the last axis watches the cell
    // updates of axis 0 as it reads the table; only when they raise a flag
    // are they gone over again fibre by fibre.
    const bool watched = t0 != nullptr && n >= 2;
    fpflags::Collector raised0;
    sw::FirstUpdates first0;
    {
        pyfunc::ReleaseGil nogil;
        std::vector<double> xbuf;
        const double *xp = reinterpret_cast<const double *>(x.data);
        if (!x.c_contiguous()) {
            xbuf.resize(static_cast<std::size_t>(x.size()));
            pk::gather<double>(x.data, x.ndim, x.shape.data(), x.strides.data(), xbuf.data());
            xp = xbuf.data();
        }
        // A table of two axes, rows short enough for the column sums to take
        // whole (as the fast loop's fused passes) and a small team: both axes
        // in one pass on this thread, where it can tell every fibre's flags.
        bool both = false;
        if (n == 2 && one_pass_check(x.shape)) {
            const sw::AxisView v0 = sw::axis_view(x.shape, 0), v1 = sw::axis_view(x.shape, 1);
            const sw::FibreWeights w0 = weights_of(kept, wp, v0, 0, chunk);
            const sw::FibreWeights w1 = weights_of(kept, wp, v1, 1, chunk);
            if (!wp || (w0.den && w1.den)) {
                avg[0].assign(static_cast<std::size_t>(v0.I), 0.0);
                fl[0].assign(avg[0].size(), 0);
                avg[1].assign(static_cast<std::size_t>(v1.O), 0.0);
                fl[1].assign(avg[1].size(), 0);
                if (t0) ufl.assign(avg[0].size(), 0);
                both = sw::check_two_axes(const_cast<double *>(xp), wp, v0.L, v0.I, chunk, w0.den,
                                          w0.fl, w1.den, w1.fl, row_sub, avg[0].data(),
                                          fl[0].data(), avg[1].data(), fl[1].data());
                if (row_sub) {  // (made, whatever the pass could tell)
                    pending->data = nullptr;
                    row_sub = nullptr;
                }
                if (both) {
                    for (std::size_t k = 0; k < n; ++k) note_hints(kept, k, fl[k]);
                    if (watched) {  // the cell updates of axis 0, under one watch
                        fpflags::Watch watch;
                        std::uint64_t acc = 0;
                        for (pk::idx j = 0; j < v0.L; ++j)
                            acc |= sw::detail::difference_bits(xp + j * v0.I, avg[0].data(), 1, v0.I);
                        sw::detail::keep(acc);
                        raised0.add(watch.take());
                    }
                }
            }
        }
        for (std::size_t k = 0; k < n && !both; ++k) {
            const sw::AxisView v = sw::axis_view(x.shape, k);
            avg[k].assign(static_cast<std::size_t>(v.O * v.I), 0.0);
            fl[k].assign(avg[k].size(), 0);
            const double *t = k == 0 && !watched ? t0 : nullptr;
            if (k == 0 && t0) ufl.assign(avg[k].size(), 0);
            // (the pass only reads x, but for an update left pending)
            sw::flagged_averages(const_cast<double *>(xp), weights_of(kept, wp, v, k, chunk), v,
                                 chunk, avg[k].data(), fl[k].data(), t, {},
                                 t ? ufl.data() : nullptr, hint_of(kept, k, avg[k].size()),
                                 watched && k + 1 == n ? &first0 : nullptr,
                                 k == 0 ? row_sub : nullptr);
            if (k == 0 && row_sub) pending->data = nullptr;
            note_hints(kept, k, fl[k]);
            if (k == 0 && watched) first0 = {avg[0].data(), v.I, &raised0};
        }
        if (watched) {
            {
                fpflags::Watch watch;  // the marginal updates T[p] += a of axis 0
                std::uint64_t acc = 0;
                for (std::size_t f = 0; f < avg[0].size(); ++f)
                    acc |= sw::detail::bits_of(t0[f] + avg[0][f]);
                sw::detail::keep(acc);
                raised0.add(watch.take());
            }
            if (raised0.bits() != 0)
                sw::flagged_updates(xp, sw::axis_view(x.shape, 0), avg[0].data(), t0, ufl.data());
        }
    }
    reported = false;
    Reported reports;
    for (std::size_t k = 0; k < n; ++k) {
        std::vector<Py_ssize_t> tshape;
        for (std::size_t f = 0; f < fl[k].size(); ++f) {
            if (!reports(fl[k][f])) continue;
            if (tshape.empty()) tshape = marginal_shape(x.shape, k);
            reported = true;
            literal_check_fibre(mat, densities,
                                fibre_position(tshape, static_cast<Py_ssize_t>(f)),
                                static_cast<Py_ssize_t>(k));
            reports.refresh();
        }
    }
    m = sw::measure_of(avg, raised);
    if (first) {
        first->table = mat.ptr();
        first->densities = densities.ptr();
        first->t0 = t0;
        first->avg = std::move(avg[0]);
        first->fl = std::move(fl[0]);
        first->ufl = std::move(ufl);
    }
}

bool careful_once_fits(const ArrayRef &x, const std::vector<ArrayRef> &t) {
    if (!x.c_contiguous() || t.size() != static_cast<std::size_t>(x.ndim)) return false;
    for (const ArrayRef &a : t)
        if (!a.c_contiguous()) return false;
    return true;
}

void careful_once(const ArrayRef &x, const std::vector<ArrayRef> &t, const double *wp,
                  pk::idx chunk, py::handle mat, py::handle margs, py::handle densities,
                  bool &reported, const StepMode::FirstAxis *first,
                  StepMode::Kept *kept, StepMode::Pending *defer) {
    const auto n = static_cast<std::size_t>(x.ndim);
    kept = kept_for(kept, densities, x);
    double *xp = reinterpret_cast<double *>(x.data);
    reported = false;
    std::vector<double> avg, sub, pending;
    std::vector<int> fl, ufl;
    std::vector<char> redone;
    // The cell updates of the last axis can be left for the next check (a
    // table of two axes): their flags are then formed apart.
    const bool may_defer = defer != nullptr && n == 2;
    bool updates_clean = false;
    sw::Pending pend;  // the cell updates of the previous axis, made by the next pass
    bool pend_quiet = false;  // (they raise no flag)
    for (std::size_t k = 0; k < n; ++k) {
        const sw::AxisView v = sw::axis_view(x.shape, k);
        const auto fibres = static_cast<std::size_t>(v.O * v.I);
        double *tp = reinterpret_cast<double *>(t[k].data);
        const bool known = k == 0 && first != nullptr && first->table == mat.ptr() &&
                           first->densities == densities.ptr() && first->avg.size() == fibres;
        const bool updates = known && first->t0 == tp && first->ufl.size() == fibres;
        bool quiet_updates = updates;  // this axis's updates raise no flag (known so far)
        if (updates)
            for (std::size_t f = 0; f < fibres; ++f)
                if (first->ufl[f] != 0) quiet_updates = false;
        if (known) {
            avg = first->avg;
            fl = first->fl;
            if (updates)
                for (std::size_t f = 0; f < fibres; ++f) fl[f] |= first->ufl[f];
        } else {
            avg.assign(fibres, 0.0);
            fl.assign(fibres, 0);
        }
        sub.assign(fibres, 0.0);
        redone.assign(fibres, 0);
        {
            pyfunc::ReleaseGil nogil;
            if (updates) {
                // (the check found them)
            } else if (known) {
                sw::flagged_updates(xp, v, avg.data(), tp, fl.data());
            } else {
                const bool apart = may_defer && k + 1 == n;
                if (apart) ufl.assign(fibres, 0);
                sw::flagged_averages(xp, weights_of(kept, wp, v, k, chunk), v, chunk, avg.data(),
                                     fl.data(), tp, pend, apart ? ufl.data() : nullptr,
                                     hint_of(kept, k, fibres), nullptr, nullptr, pend_quiet);
                note_hints(kept, k, fl);
                if (apart) {
                    updates_clean = true;
                    for (std::size_t f = 0; f < fibres; ++f) {
                        if (ufl[f] != 0) updates_clean = false;
                        fl[f] |= ufl[f];
                    }
                }
            }
        }
        // The fibres numpy reports on, in its order, by numpy; the others'
        // updates follow (the cells' with the next pass).  When numpy raises,
        // the fibres before the one it raised on are updated first: the
        // arrays are then as numpy's loop leaves them.
        Reported reports;
        std::vector<Py_ssize_t> tshape;
        py::object table;  // the marginal table of axis k, as numpy's loop sees it
        auto update = [&](std::size_t end) {
            for (std::size_t f = 0; f < end; ++f)
                if (!redone[f]) {
                    tp[f] += avg[f];
                    sub[f] = avg[f];
                }
        };
        for (std::size_t f = 0; f < fibres; ++f) {
            if (!reports(fl[f])) continue;
            if (!table) {
                tshape = marginal_shape(x.shape, k);
                table = py::reinterpret_borrow<py::object>(
                    PyList_GET_ITEM(margs.ptr(), static_cast<Py_ssize_t>(k)));
            }
            reported = true;
            redone[f] = 1;
            try {
                literal_sweep_fibre(mat, table, densities,
                                    fibre_position(tshape, static_cast<Py_ssize_t>(f)),
                                    static_cast<Py_ssize_t>(k));
            } catch (py::error_already_set &) {
                fpflags::Watch quiet;  // (the updates' flags are known)
                update(f);
                fpflags::Collector unused;
                sw::subtract_averages(xp, v, sub.data(), unused);
                throw;
            }
            reports.refresh();
        }
        {
            fpflags::Watch quiet;
            update(fibres);
        }
        pending.swap(sub);  // sub: zeros where numpy updated the fibre itself
        if (k + 1 < n) {
            pend = sw::pending_previous_axis(pending.data(), v, sw::axis_view(x.shape, k + 1));
            pend_quiet = quiet_updates;
        } else if (updates_clean && reported) {
            // (the next step is a careful check: it makes them)
            defer->data = xp;
            defer->shape = x.shape;
            defer->sub = std::move(pending);
        } else {
            pyfunc::ReleaseGil nogil;
            fpflags::Collector unused;
            sw::subtract_averages(xp, v, pending.data(), unused);
        }
    }
}

}  // namespace purify
}  // namespace velmora
