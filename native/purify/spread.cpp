// _spread_sums: the tables of purify_booster's folds (core/fold.hpp).  Each
// job is (merged, parts): the merged grid (one split array per axis) and the
// tables to add up on it in order, each (table, split arrays).  The result
// per job is a new float64 table of the merged shape, or None where numpy's
// own steps must decide (edges that are not plain ascending numbers, tables
// that are not float64 arrays or do not match their split arrays).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/fold.hpp"
#include "purify/module.hpp"
#include "py/numpy_refs.hpp"
#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {

namespace {

namespace fk = velmora::fold;

// A float64 ndarray (any strides in whole elements), or nothing.
bool float_array(py::handle obj, py::array &out) {
    if (!numpy_refs::is_ndarray(obj.ptr())) return false;
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (!a.dtype().equal(py::dtype::of<double>())) return false;
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        if (a.strides(d) % static_cast<py::ssize_t>(sizeof(double)) != 0) return false;
    out = a;
    return true;
}

// The edges of a 1-D float64 array, copied.
bool edges_of(py::handle obj, std::vector<double> &out) {
    py::array a;
    if (!float_array(obj, a) || a.ndim() != 1) return false;
    const char *p = static_cast<const char *>(a.data());
    out.resize(static_cast<std::size_t>(a.shape(0)));
    for (std::size_t i = 0; i < out.size(); ++i)
        std::memcpy(&out[i], p + static_cast<py::ssize_t>(i) * a.strides(0), sizeof(double));
    return true;
}

struct Job {
    fk::SpreadSum sum;
    std::vector<std::vector<std::int64_t>> offsets;  // storage of sum.off
};

// The plan of one job, or false (numpy decides).
bool plan_job(py::handle job_o, Job &job, std::vector<py::object> &keep) {
    py::tuple job_t = py::reinterpret_borrow<py::object>(job_o).cast<py::tuple>();
    if (job_t.size() != 2) throw py::value_error("_spread_sums: a job is (merged, parts)");
    py::list merged = job_t[0].cast<py::list>();
    py::list parts = job_t[1].cast<py::list>();
    const std::size_t m = merged.size();
    if (m == 0 || m > fk::kMaxSpreadAxes || parts.size() == 0) return false;
    std::vector<std::vector<double>> grid(m);
    for (std::size_t d = 0; d < m; ++d) {
        if (!edges_of(merged[d], grid[d]) || grid[d].size() < 2) return false;
        job.sum.shape.push_back(grid[d].size() - 1);
    }
    std::vector<std::size_t> owner;
    for (py::handle part_o : parts) {
        py::tuple part = py::reinterpret_borrow<py::object>(part_o).cast<py::tuple>();
        if (part.size() != 2) throw py::value_error("_spread_sums: a part is (table, splits)");
        py::array table;
        if (!float_array(part[0], table) || static_cast<std::size_t>(table.ndim()) != m) return false;
        py::list splits = part[1].cast<py::list>();
        if (splits.size() != m) return false;
        std::vector<const std::int64_t *> off;
        for (std::size_t d = 0; d < m; ++d) {
            std::vector<double> s;
            if (!edges_of(splits[d], s) || s.size() < 2 ||
                static_cast<py::ssize_t>(s.size() - 1) != table.shape(static_cast<py::ssize_t>(d)))
                return false;
            if (!fk::spread_owner(s.data(), s.size(), grid[d].data(), grid[d].size(), owner)) return false;
            const std::int64_t stride = table.strides(static_cast<py::ssize_t>(d)) /
                                        static_cast<py::ssize_t>(sizeof(double));
            std::vector<std::int64_t> o(owner.size());
            for (std::size_t c = 0; c < owner.size(); ++c) o[c] = static_cast<std::int64_t>(owner[c]) * stride;
            job.offsets.push_back(std::move(o));
            off.push_back(job.offsets.back().data());
        }
        job.sum.src.push_back(static_cast<const double *>(table.data()));
        job.sum.off.push_back(std::move(off));
        keep.push_back(table);
    }
    return true;
}

py::object run_spread(PyObject *jobs_o) {
    py::list jobs = py::reinterpret_borrow<py::object>(jobs_o).cast<py::list>();
    std::vector<py::object> keep;
    std::vector<fk::SpreadSum> sums;
    std::vector<Job> planned(jobs.size());
    py::list result;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job &job = planned[i];
        if (!plan_job(jobs[i], job, keep)) {
            result.append(py::none());
            continue;
        }
        std::vector<py::ssize_t> shape(job.sum.shape.begin(), job.sum.shape.end());
        py::array_t<double> out(shape);
        job.sum.out = out.mutable_data();
        sums.push_back(job.sum);   // offsets stay in `planned`
        result.append(out);
    }
    {
        pyfunc::ReleaseGil nogil;
        fk::spread_sums(sums);
    }
    return std::move(result);
}

}  // namespace

PyObject *spread_sums_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!pyfunc::bind_args<1>("_spread_sums", {"jobs"}, 1, args, nargs, kwnames, a)) return nullptr;
    return pyfunc::guarded([&] { return run_spread(a[0]); });
}

}  // namespace purify
}  // namespace velmora
