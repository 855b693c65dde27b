#pragma once

#include <cmath>

#include <Eigen/Core>

namespace lumivex {

using Vec3f = Eigen::Vector3f;
using Vec4f = Eigen::Vector4f;  // 16-byte aligned: anything holding one inherits that

// Divides by the length unless the squared length is not positive; so a zero
// vector stays zero and a NaN one is left as it is.
inline void normalize(Vec3f& v) {
  const float s = v.x() * v.x() + v.y() * v.y() + v.z() * v.z();
  if (s > 0.0f) {
    const float len = std::sqrt(s);
    v.x() /= len;
    v.y() /= len;
    v.z() /= len;
  }
}

inline Vec3f normalized(Vec3f v) {
  normalize(v);
  return v;
}

inline float dot(const Vec3f& a, const Vec3f& b) {
  return a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
}

inline Vec3f cross(const Vec3f& a, const Vec3f& b) {
  return Vec3f(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(),
               a.x() * b.y() - a.y() * b.x());
}

inline float length(const Vec3f& v) { return std::sqrt(dot(v, v)); }

// I - 2 (I.N) N; N is expected to be unit length.
Vec3f reflect(const Vec3f& I, const Vec3f& N);

// Snell's law with eta_t on the far side of the surface and eta_i on the near
// side. Total internal reflection yields (1, 0, 0). Not normalised.
Vec3f refract(const Vec3f& I, const Vec3f& N, float eta_t, float eta_i = 1.0f);

}  // namespace lumivex
