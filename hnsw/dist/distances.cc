/*
 * Implements the float distances, the wrapper around a caller-supplied function and the error
 * record of the distance that cannot be evaluated. For the float distances, a vector first passes
 * check, aux then derives what is cached with it, and eval_n or eval_batch compares vectors of one
 * common length n. Batches either collect raw sums in groups and finish each lane, go to the
 * dedicated cosine routine, or loop over the pair kernel. The span-based eval handles differing
 * lengths itself, by cutting to the shorter one or returning infinity.
 */
#include "hnsw/dist/distances.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/float_text.h"
#include "common/log.h"
#include "hnsw/dist/batch_f32.h"
#include "hnsw/dist/batch_groups.h"
#include "hnsw/dist/kernels.h"

namespace vantor::dist {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Reports the index of the first NaN or infinity; an empty vector passes.
std::optional<std::string> check_finite(std::span<const float> v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) {
      return fmt::format("vector component {} is not a finite number", i);
    }
  }
  return std::nullopt;
}

// Probability-like vectors: finite and not negative.
std::optional<std::string> check_non_negative(std::span<const float> v) {
  // Finiteness is tested first because NaN < 0 is false, so a NaN would slip through the sign test
  // below. The whole vector is scanned for it, so {-1, NaN} is reported for component 1. Negative
  // zero passes.
  if (auto e = check_finite(v)) return e;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] < 0.0f) return fmt::format("vector component {} is negative", i);
  }
  return std::nullopt;
}

// The raw L1 sum already is the distance, but in_groups needs some finishing function to apply to
// each lane.
float identity(float x) { return x; }
float sqrt_f(float x) { return std::sqrt(x); }

}  // namespace

// ---- DistL1 ----------------------------------------------------------------
float DistL1::eval(std::span<const float> a, std::span<const float> b) const {
  // The shorter length bounds the loop, so the extra components of the longer vector have no
  // influence.
  return kernel::l1(a.data(), b.data(), std::min(a.size(), b.size()));
}
std::optional<std::string> DistL1::check(std::span<const float> v) { return check_finite(v); }
DistL1::Aux DistL1::aux(const float*, size_t) { return {}; }
float DistL1::eval_n(const float* a, Aux, const float* b, Aux, size_t n) const { return kernel::l1(a, b, n); }
void DistL1::eval_batch(const float* q, Aux, const float* const* rows, const Aux*, size_t count, size_t n,
                        float* out) const {
  batch::in_groups(batch::l1, identity, q, rows, count, n, out);
}

// ---- DistL2 ----------------------------------------------------------------
float DistL2::eval(std::span<const float> a, std::span<const float> b) const {
  return kernel::l2(a.data(), b.data(), std::min(a.size(), b.size()));
}
std::optional<std::string> DistL2::check(std::span<const float> v) { return check_finite(v); }
DistL2::Aux DistL2::aux(const float*, size_t) { return {}; }
float DistL2::eval_n(const float* a, Aux, const float* b, Aux, size_t n) const { return kernel::l2(a, b, n); }
void DistL2::eval_batch(const float* q, Aux, const float* const* rows, const Aux*, size_t count, size_t n,
                        float* out) const {
  // The batch kernel yields squared sums and the root is taken once per lane, so squared values
  // never leave this method: a raw sum of 25 comes out as 5.
  batch::in_groups(batch::l2_sq, sqrt_f, q, rows, count, n, out);
}

// ---- DistDot ---------------------------------------------------------------
float DistDot::eval(std::span<const float> a, std::span<const float> b) const {
  return kernel::dot(a.data(), b.data(), std::min(a.size(), b.size()));
}
std::optional<std::string> DistDot::check(std::span<const float> v) { return check_finite(v); }
DistDot::Aux DistDot::aux(const float*, size_t) { return {}; }
float DistDot::eval_n(const float* a, Aux, const float* b, Aux, size_t n) const { return kernel::dot(a, b, n); }
void DistDot::eval_batch(const float* q, Aux, const float* const* rows, const Aux*, size_t count, size_t n,
                         float* out) const {
  // The lanes hold plain dot products; dot_finish turns each into the distance, including the
  // clamp of results below 0.
  batch::in_groups(batch::dot, kernel::dot_finish, q, rows, count, n, out);
}

// ---- DistCosine ------------------------------------------------------------
float DistCosine::eval(std::span<const float> a, std::span<const float> b) const {
  // Unlike the prefix distances, a length mismatch makes the pair infinitely far apart instead of
  // comparing the common part.
  if (a.size() != b.size()) return kInf;
  size_t n = a.size();
  return kernel::cosine_finish(kernel::dot64(a.data(), b.data(), n), kernel::sq_norm64(a.data(), n),
                               kernel::sq_norm64(b.data(), n));
}
// Besides finiteness, a component whose square overflows f32 would make the
// cosine NaN; such vectors are refused.
std::optional<std::string> DistCosine::check(std::span<const float> v) {
  if (auto e = check_finite(v)) return e;
  for (size_t i = 0; i < v.size(); ++i) {
    // The square must be held in a float for the overflow to show: 1e20 squared is 1e40, beyond
    // the f32 maximum of about 3.4e38, so it becomes infinite and is refused, while 1e19 gives
    // 1e38 and passes. In a double both would look finite.
    float s = v[i] * v[i];
    if (!std::isfinite(s)) return fmt::format("vector component {} is too large for DistCosine", i);
  }
  return std::nullopt;
}
// The norm comes from the same sq_norm64 that eval calls, so a cached value and a fresh one have
// the same bits. For an all-zero vector the norm is 0 and the smallest magnitude is +inf.
DistCosine::Aux DistCosine::aux(const float* v, size_t n) {
  return CosineAux{kernel::sq_norm64(v, n), batch::min_abs_nonzero(v, n)};
}
float DistCosine::eval_n(const float* a, Aux aa, const float* b, Aux ab, size_t n) const {
  // The cached bounds decide whether summation order can matter for this pair. If no order rounds,
  // dot64_free may sum freely; otherwise dot64_one settles it. Both give the result of the ordered
  // sum, so the choice affects speed, not the distance. Calling dot64_free without this test could
  // change bits.
  double dot = batch::order_free(aa.sq_norm, aa.min_abs, ab.sq_norm, ab.min_abs) ? batch::dot64_free(a, b, n)
                                                                                 : batch::dot64_one(a, b, n);
  return kernel::cosine_finish(dot, aa.sq_norm, ab.sq_norm);
}
void DistCosine::eval_batch(const float* q, Aux qa, const float* const* rows, const Aux* ra, size_t count,
                            size_t n, float* out) const {
  // ra runs parallel to rows: ra[j] must be the aux of rows[j], or the distance is finished with
  // another vector's norm.
  batch::cosine(q, qa, rows, ra, count, n, out);
}

// ---- DistHellinger ---------------------------------------------------------
float DistHellinger::eval(std::span<const float> a, std::span<const float> b) const {
  return kernel::hellinger(a.data(), b.data(), std::min(a.size(), b.size()));
}
// A negative component could make a product under the square root negative and the distance NaN,
// hence the stricter check.
std::optional<std::string> DistHellinger::check(std::span<const float> v) { return check_non_negative(v); }
DistHellinger::Aux DistHellinger::aux(const float*, size_t) { return {}; }
float DistHellinger::eval_n(const float* a, Aux, const float* b, Aux, size_t n) const {
  return kernel::hellinger(a, b, n);
}
void DistHellinger::eval_batch(const float* q, Aux, const float* const* rows, const Aux*, size_t count,
                               size_t n, float* out) const {
  batch::in_groups(batch::sqrt_products, kernel::hellinger_finish, q, rows, count, n, out);
}

// ---- DistJeffreys ----------------------------------------------------------
float DistJeffreys::eval(std::span<const float> a, std::span<const float> b) const {
  return kernel::jeffreys(a.data(), b.data(), std::min(a.size(), b.size()));
}
// Negative components are accepted here, as the logarithm's operands are raised to at least 1e-30.
std::optional<std::string> DistJeffreys::check(std::span<const float> v) { return check_finite(v); }
DistJeffreys::Aux DistJeffreys::aux(const float*, size_t) { return {}; }
float DistJeffreys::eval_n(const float* a, Aux, const float* b, Aux, size_t n) const {
  return kernel::jeffreys(a, b, n);
}
void DistJeffreys::eval_batch(const float* q, Aux, const float* const* rows, const Aux*, size_t count,
                              size_t n, float* out) const {
  // There is no lane kernel for this distance, so each row runs through the same pair kernel as
  // eval_n, which keeps the results identical.
  for (size_t j = 0; j < count; ++j) out[j] = kernel::jeffreys(q, rows[j], n);
}

// ---- DistJensenShannon -----------------------------------------------------
float DistJensenShannon::eval(std::span<const float> a, std::span<const float> b) const {
  // The length test exists only here; eval_n and eval_batch take a single n and rely on the caller
  // to pass vectors of that length.
  if (a.size() != b.size()) return kInf;
  return kernel::jensen_shannon(a.data(), b.data(), a.size());
}
std::optional<std::string> DistJensenShannon::check(std::span<const float> v) {
  return check_non_negative(v);
}
DistJensenShannon::Aux DistJensenShannon::aux(const float*, size_t) { return {}; }
float DistJensenShannon::eval_n(const float* a, Aux, const float* b, Aux, size_t n) const {
  return kernel::jensen_shannon(a, b, n);
}
void DistJensenShannon::eval_batch(const float* q, Aux, const float* const* rows, const Aux*, size_t count,
                                   size_t n, float* out) const {
  for (size_t j = 0; j < count; ++j) out[j] = kernel::jensen_shannon(q, rows[j], n);
}

// ---- DistCFFI ----------------------------------------------------------------
template <class T>
float DistCFFI<T>::eval_n(const T* a, Aux, const T* b, Aux, size_t n) const {
  // fn defaults to null in the struct, so it must be set before any evaluation. Its result is
  // returned unaltered; kChecked marks this distance as one whose values the index has to verify.
  float d = fn(a, b, static_cast<uint64_t>(n));
  // The level is tested first so that the message is not formatted for each pair when tracing is
  // off.
  if (zudizid::log::enabled(zudizid::log::Level::Trace)) {
    zudizid::log::write(zudizid::log::Level::Trace, kLogTarget,
                        fmt::format("DistCFFI dist_function_ptr {:#x} returning {} ",
                                    reinterpret_cast<uintptr_t>(fn), zudizid::common::float32_debug(d)));
  }
  return d;
}
template <class T>
float DistCFFI<T>::eval(std::span<const T> a, std::span<const T> b) const {
  // Only the length of a is passed on, so b must hold at least as many elements as the function
  // reads for that count.
  return eval_n(a.data(), {}, b.data(), {}, a.size());
}
template struct DistCFFI<float>;
template struct DistCFFI<i32>;
template struct DistCFFI<u16>;
template struct DistCFFI<u32>;
template struct DistCFFI<u8>;

// ---- NoDist ------------------------------------------------------------------
void NoDist::report_refusal() {
  // Despite its wording, the message only goes to the log: control returns to the caller, which
  // has to refuse the operation itself, since NoDist::eval_n would just return 0.
  ZLOG(Error, kLogTarget, "panic error : cannot call eval on NoDist");
}

}  // namespace vantor::dist
