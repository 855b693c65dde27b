#include "vector_math.h"

namespace lumivex {

Vec3f reflect(const Vec3f& I, const Vec3f& N) { return I - N * (2.0f * dot(I, N)); }

namespace {

Vec3f refract_entering(const Vec3f& I, const Vec3f& N, float eta_t, float eta_i, float c) {
  const float cos_i = -c;
  const float eta = eta_i / eta_t;
  const float k = 1.0f - eta * eta * (1.0f - c * c);
  if (k < 0.0f) return Vec3f(1.0f, 0.0f, 0.0f);
  return I * eta + N * (eta * cos_i - std::sqrt(k));
}

float clamped_cosine(const Vec3f& I, const Vec3f& N) {
  const float d = dot(I, N);
  const float c = d < 1.0f ? d : 1.0f;  // a NaN dot product becomes 1
  return c > -1.0f ? c : -1.0f;
}

}  // namespace

Vec3f refract(const Vec3f& I, const Vec3f& N, float eta_t, float eta_i) {
  const float c = clamped_cosine(I, N);
  if (c > 0.0f) {
    // Leaving the medium: flip the normal and swap the indices, once only, so
    // that a NaN cosine (clamped to 1 again) cannot recurse without end.
    const Vec3f flipped = -N;
    return refract_entering(I, flipped, eta_i, eta_t, clamped_cosine(I, flipped));
  }
  return refract_entering(I, N, eta_t, eta_i, c);
}

}  // namespace lumivex
