#include "shape_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "directed_rounding.h"
#include "thread_pool.h"

namespace lumivex {

namespace {

// Step 13: a thin triangle lying across its box fills little of it, and a
// fan of them fills the same boxes many times over. Such triangles are
// referenced by up to kMostPieces boxes, each bounding the part of them
// between two planes across the box's longest axis; the pieces beyond the
// first take at most kExtraPieces refs per shape in the tree, or
// kExtraPiecesInAll where that is more: a scene of fewer shapes gives all
// its thin triangles their pieces, for about 170 MB at most.
constexpr int kMostPieces = 16;
constexpr double kExtraPieces = 3.0;
constexpr double kExtraPiecesInAll = 1 << 20;

using Corners = std::array<Vec3d, 3>;

PrimitiveKind kind_of(ShapeKind kind) {
  switch (kind) {
    case ShapeKind::kSphere: return PrimitiveKind::kSphere;
    case ShapeKind::kTriangle: return PrimitiveKind::kTriangle;
    case ShapeKind::kRectangle: return PrimitiveKind::kRectangle;
  }
  return PrimitiveKind::kTriangle;
}

// The box of the part of triangle between lower <= x[axis] <= upper, grown
// into box; the clipping is done in double and only rounds in the last bits.
void add_slab_part(const Corners& triangle, int axis, double lower, double upper, Box& box) {
  std::array<Vec3d, 5> polygon;
  int count = 0;
  for (const Vec3d& corner : triangle) polygon[static_cast<std::size_t>(count++)] = corner;
  for (int side = 0; side < 2; ++side) {
    const double plane = side == 0 ? lower : upper;
    const auto inside = [&](const Vec3d& p) {
      return side == 0 ? p[axis] >= plane : p[axis] <= plane;
    };
    std::array<Vec3d, 5> clipped;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      const Vec3d& a = polygon[static_cast<std::size_t>(i)];
      const Vec3d& b = polygon[static_cast<std::size_t>((i + 1) % count)];
      if (inside(a)) clipped[static_cast<std::size_t>(kept++)] = a;
      if (inside(a) != inside(b) && kept < 5) {
        const double f = (plane - a[axis]) / (b[axis] - a[axis]);
        Vec3d crossing;
        for (int k = 0; k < 3; ++k) crossing[k] = a[k] + f * (b[k] - a[k]);
        crossing[axis] = plane;
        clipped[static_cast<std::size_t>(kept++)] = crossing;
      }
    }
    polygon = clipped;
    count = kept;
  }
  for (int i = 0; i < count; ++i) box.add(polygon[static_cast<std::size_t>(i)]);
}

// The floats a shape's own test reads, as bits: shapes with the same kind
// and bits report the same hits at the same distances for every ray.
struct Geometry {
  ShapeKind kind;
  int count = 0;
  std::uint32_t bits[12];

  explicit Geometry(const Shape& shape) : kind(shape.kind()) {
    if (const auto* sphere = shape_as<Sphere>(shape)) {
      add(sphere->position);
      add_float(sphere->radius);
    } else if (const auto* triangle = shape_as<Triangle>(shape)) {
      for (const Vec3f* p : {&triangle->p0, &triangle->p1, &triangle->p2}) add(*p);
    } else {
      const auto& rectangle = static_cast<const Rectangle&>(shape);
      for (const Vec3f* p : {&rectangle.p0, &rectangle.p1, &rectangle.p2, &rectangle.p3}) add(*p);
    }
  }
  void add_float(float f) { std::memcpy(&bits[count++], &f, sizeof f); }
  void add(const Vec3f& p) {
    for (int a = 0; a < 3; ++a) add_float(p[a]);
  }
  bool operator==(const Geometry& other) const {
    return kind == other.kind && count == other.count &&
           std::memcmp(bits, other.bits, sizeof(std::uint32_t) * static_cast<std::size_t>(count)) ==
               0;
  }
  std::uint32_t hash() const {
    std::uint32_t h = 0x811C9DC5u ^ static_cast<std::uint32_t>(kind);
    for (int i = 0; i < count; ++i) h = (h ^ bits[i]) * 0x01000193u + (h >> 15);
    return h;
  }
};

// The ref of box, rounded outwards to floats.
TreeRef ref_of(const Box& box, std::uint32_t primitive) {
  TreeRef ref;
  for (int a = 0; a < 3; ++a) {
    ref.lower[a] = round_down(box.lower[a]);
    ref.upper[a] = round_up(box.upper[a]);
  }
  ref.primitive = primitive;
  return ref;
}

}  // namespace

// Where a shape goes: into the tree, tested on every ray, or nowhere when
// no unit direction can make its test report a hit. A wide one is bounded,
// but too loosely for the tree: it is tested on every ray unless it joins a
// fan.
enum class Place : std::uint8_t { kTree, kLoose, kTooLoose, kNowhere };

struct ShapeCandidates::Candidate {
  Primitive primitive;
  ErrorBound error;
  Place place;
  bool grazing;       // also filed by its normal
  bool listed_only;   // filed only for the anchors rays start from
  bool live[2];       // the halves that can report a hit: a triangle's is live[0]
  float band;         // of a grazing candidate, as looked up
  float listed_band;  // and as listed for the anchors rays start from
};

// What place() reads of a shape: where it goes and, for the tree, the box
// of the whole shape and how many pieces it asks for.
struct ShapeCandidates::Placement {
  TreeRef ref;
  Place place;
  std::uint8_t pieces;
  std::uint32_t geometry_hash;  // of a shape that goes somewhere
};

// The halves of a shape that can report a hit, their box and their area.
struct ShapeCandidates::Outline {
  std::array<Corners, 2> parts;
  int count = 0;
  Box box;
  double area = 0.0;
};

ShapeCandidates::ShapeCandidates(const std::vector<std::unique_ptr<Shape>>& shapes)
    : shapes(shapes), placements(new Placement[shapes.size()]) {
  const std::size_t count = shapes.size();
  const std::size_t part_count = parts_for(count, kMinPartItems);
  run_in_parallel(part_count, [&](std::size_t part) {
    const std::size_t last = part_begin(count, part + 1, part_count);
    for (std::size_t i = part_begin(count, part, part_count); i < last; ++i)
      placements[i] = placement(i);
  });
}

ShapeCandidates::~ShapeCandidates() = default;

// Steps 9, 10 and 12 for shape i: its primitive, the halves that can report
// a hit, its error bound and where it goes.
ShapeCandidates::Candidate ShapeCandidates::candidate(std::size_t i, Known known) const {
  const bool in_tree = known != Known::kNothing;
  const Shape& shape = *shapes[i];
  const Vec3f zero(0.0f, 0.0f, 0.0f);
  Candidate c{
      Primitive{shape.position, zero, zero, zero, 0.0f, kind_of(shape.kind()), static_cast<int>(i)},
      ErrorBound{},
      Place::kLoose,
      false,
      false,
      {true, false},
      0.0f,
      0.0f};
  Primitive& p = c.primitive;
  bool bounded = false;
  switch (shape.kind()) {
    case ShapeKind::kSphere: {
      const auto& sphere = static_cast<const Sphere&>(shape);
      p.radius = sphere.radius;
      bounded = is_bounded(sphere.position) &&
                std::fabs(static_cast<double>(sphere.radius)) <= kLargestBounded;
      c.error = ErrorBound::of_sphere();
      break;
    }
    case ShapeKind::kTriangle:
    case ShapeKind::kRectangle: {
      // A triangle is one half, triangle_a on e1 and e2; a rectangle adds
      // triangle_b on e3 and e2. Only the halves that can report a hit are
      // bounded.
      const Vec3f* corner[4] = {};
      int half_count = 1;
      if (const auto* triangle = shape_as<Triangle>(shape)) {
        corner[0] = &triangle->p0;
        corner[1] = &triangle->p1;
        corner[2] = &triangle->p2;
      } else {
        const auto& rectangle = static_cast<const Rectangle&>(shape);
        corner[0] = &rectangle.p0;
        corner[1] = &rectangle.p1;
        corner[2] = &rectangle.p2;
        corner[3] = &rectangle.p3;
        half_count = 2;
        p.e3 = rectangle.p3 - rectangle.p0;
      }
      p.p0 = *corner[0];
      p.e1 = *corner[1] - *corner[0];
      p.e2 = *corner[2] - *corner[0];
      const Vec3f* far_corner[2] = {corner[1], corner[3]};
      const Vec3f* edge[2] = {&p.e1, &p.e3};
      bounded = true;
      bool first = true;
      for (int half = 0; half < half_count; ++half) {
        // A triangle in the tree is known to pass.
        c.live[half] = (in_tree && half_count == 1) ||
                       (is_finite(p.p0) && can_pass_determinant(*edge[half], p.e2));
        if (!c.live[half]) continue;
        // A shape in the tree is known to be bounded.
        bounded = bounded && (in_tree || (is_bounded(p.p0) && is_bounded(*corner[2]) &&
                                          is_bounded(*far_corner[half])));
        const ErrorBound half_error = ErrorBound::of_triangle(*edge[half], p.e2);
        if (first) {
          c.error = half_error;
        } else {
          c.error.merge(half_error);
        }
        first = false;
      }
      break;
    }
  }
  if (!c.live[0] && !c.live[1]) {
    c.place = Place::kNowhere;
    return c;
  }
  if (!bounded) return c;
  c.place = Place::kTree;
  // A fan is filed by its normal as a whole (step 17), its members not.
  if (known == Known::kFanMember) return c;
  consider_grazing(c);
  // Step 10: those whose bound stays too loose to be of use are tested on
  // every ray, unless they join a fan.
  if (c.error.floor_scale > kLooseFloorScale) c.place = Place::kTooLoose;
  return c;
}

// Step 8: a shape in the tree is referenced by its box padded by its static
// pad, or by pieces of it.
ShapeCandidates::Placement ShapeCandidates::placement(std::size_t i) const {
  const Candidate c = candidate(i, Known::kNothing);
  Placement placement{TreeRef{}, c.place, 1,
                      c.place == Place::kNowhere ? 0u : Geometry(*shapes[i]).hash()};
  if (c.place != Place::kTree && c.place != Place::kTooLoose) return placement;
  const Primitive& p = c.primitive;
  Box box;
  double static_pad = 0.0;
  if (p.kind == PrimitiveKind::kSphere) {
    box.add(p.p0);
    static_pad = sphere_static_pad(box, std::fabs(static_cast<double>(p.radius)));
  } else {
    const Outline outline = outline_of(c);
    box = outline.box;
    const Vec3f* edge[2] = {&p.e1, &p.e3};
    for (int half = 0; half < 2; ++half)
      if (c.live[half])
        static_pad = std::max(static_pad, triangle_static_pad(box, *edge[half], p.e2));
    placement.pieces = static_cast<std::uint8_t>(wanted_pieces(outline));
  }
  box.pad(static_pad);
  placement.ref = ref_of(box, static_cast<std::uint32_t>(i));
  return placement;
}

// Step 9: a triangle whose floor scale is large is filed by its normal when
// its steep bound is smaller: rays within its band test it directly, and its
// boxes take the steep bound. Step 15: every filed triangle is also listed
// for the anchors rays start from, with a wider band and a steeper bound
// that only the rays they serve take; one whose floor scale is smaller but
// not small is filed for those anchors alone.
void ShapeCandidates::consider_grazing(Candidate& c) {
  ErrorBound& e = c.error;
  if (c.place != Place::kTree || c.primitive.kind == PrimitiveKind::kSphere ||
      !(e.floor_scale > kListedFloorScale))
    return;
  const auto band_for = [&](double steep_scale) {
    return std::min(e.det_slack + e.angle_scale / steep_scale, kWidestBand);
  };
  const double listed_band = band_for(kListedSteepScale);
  const double listed_steep = e.angle_scale / (listed_band - e.det_slack);
  if (!(listed_band > e.det_slack && listed_steep < e.floor_scale)) return;
  c.grazing = true;
  c.listed_only = true;
  c.listed_band = static_cast<float>(listed_band);
  c.band = c.listed_band;
  e.listed_floor_scale = listed_steep;
  if (!(e.floor_scale > kGrazingFloorScale)) return;
  const double band = band_for(kSteepScale);
  const double steep = e.angle_scale / (band - e.det_slack);
  if (band > e.det_slack && steep < e.floor_scale) {
    c.listed_only = false;
    c.band = static_cast<float>(band);
    e.floor_scale = steep;
  }
}

// A later copy of a shape reports the same hits at the same distances as
// the first, and loses every tie to it: only the first can have its hit
// reported, and the copies go nowhere. Hashes are compared first, so a
// list without copies reads no shape here.
void ShapeCandidates::drop_copies() {
  struct Slot {
    std::uint32_t hash;
    std::uint32_t shape;
  };
  constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::size_t slot_count = 1;
  while (slot_count < 2 * shapes.size()) slot_count *= 2;
  std::vector<Slot> slots(slot_count, Slot{0, kEmpty});
  for (std::uint32_t k = 0; k < shapes.size(); ++k) {
    Placement& placement = placements[k];
    if (placement.place == Place::kNowhere) continue;
    for (std::size_t s = placement.geometry_hash & (slot_count - 1);;
         s = (s + 1) & (slot_count - 1)) {
      Slot& slot = slots[s];
      if (slot.shape == kEmpty) {
        slot = Slot{placement.geometry_hash, k};
        break;
      }
      if (slot.hash == placement.geometry_hash &&
          Geometry(*shapes[slot.shape]) == Geometry(*shapes[k])) {
        placement.place = Place::kNowhere;
        break;
      }
    }
  }
}

std::vector<TreeRef> ShapeCandidates::place() {
  drop_copies();
  in_fan.assign(shapes.size(), false);
  if (shapes.size() < kFanRef) find_fans();
  std::size_t in_tree = 0;
  std::size_t extra_wanted = 0;
  for (std::uint32_t k = 0; k < shapes.size(); ++k) {
    const Placement& placement = placements[k];
    if (placement.place == Place::kLoose || (placement.place == Place::kTooLoose && !in_fan[k]))
      loose_shapes.push_back(static_cast<int>(k));
    if (placement.place != Place::kTree || in_fan[k]) continue;
    ++in_tree;
    extra_wanted += static_cast<std::size_t>(placement.pieces - 1);
  }
  // Pieces beyond the first are shared out in proportion to what each
  // shape wants.
  const double extra_refs =
      std::max(kExtraPieces * static_cast<double>(in_tree), kExtraPiecesInAll);
  const double share =
      extra_wanted > 0 ? std::min(1.0, extra_refs / static_cast<double>(extra_wanted)) : 0.0;
  std::vector<TreeRef> refs;
  refs.reserve(in_tree + fans.size() +
               static_cast<std::size_t>(share * static_cast<double>(extra_wanted)));
  for (std::uint32_t k = 0; k < shapes.size(); ++k) {
    const Placement& placement = placements[k];
    if (placement.place != Place::kTree || in_fan[k]) continue;
    const int pieces = 1 + static_cast<int>(share * (placement.pieces - 1));
    if (pieces < 2) {
      refs.push_back(placement.ref);
    } else {
      add_refs(k, pieces, refs);
    }
  }
  for (const FanPlan& fan : fans) refs.push_back(fan.ref);
  placements.reset();
  return refs;
}

// Step 17: the thin or wide triangles may form fans; those that join one go
// into the tree through their fan alone.
void ShapeCandidates::find_fans() {
  std::vector<std::uint32_t> thin;
  for (std::uint32_t k = 0; k < shapes.size(); ++k)
    if ((placements[k].place == Place::kTooLoose ||
         (placements[k].place == Place::kTree && placements[k].pieces >= 2)) &&
        shape_as<Triangle>(*shapes[k]) != nullptr)
      thin.push_back(k);
  fans = build_fans(
      shapes, thin, [this](std::uint32_t k) -> const TreeRef& { return placements[k].ref; },
      [this](std::uint32_t k, const TreeRef& fan_box) {
        Candidate c = candidate(k, Known::kFanMember);
        c.error.growth_share = piece_growth_share(c.error, c.primitive.p0, c.primitive.e1,
                                                  c.primitive.e2, fan_box.lower, fan_box.upper);
        return c.error;
      });
  for (const FanPlan& fan : fans)
    for (const auto& member : fan.members) in_fan[member.first] = true;
}

ShapeCandidates::Outline ShapeCandidates::outline_of(const Candidate& c) const {
  const Shape& shape = *shapes[static_cast<std::size_t>(c.primitive.index)];
  Outline outline;
  if (const auto* triangle = shape_as<Triangle>(shape)) {
    outline.parts[0] = {to_double(triangle->p0), to_double(triangle->p1), to_double(triangle->p2)};
    outline.count = 1;
  } else if (const auto* rectangle = shape_as<Rectangle>(shape)) {
    if (c.live[0])
      outline.parts[static_cast<std::size_t>(outline.count++)] = {
          to_double(rectangle->p0), to_double(rectangle->p1), to_double(rectangle->p2)};
    if (c.live[1])
      outline.parts[static_cast<std::size_t>(outline.count++)] = {
          to_double(rectangle->p0), to_double(rectangle->p3), to_double(rectangle->p2)};
  }
  for (int i = 0; i < outline.count; ++i) {
    const Corners& t = outline.parts[static_cast<std::size_t>(i)];
    Vec3d e1, e2;
    for (int a = 0; a < 3; ++a) {
      e1[a] = t[1][a] - t[0][a];
      e2[a] = t[2][a] - t[0][a];
    }
    for (const Vec3d& corner : t) outline.box.add(corner);
    outline.area += 0.5 * length3(cross3(e1, e2));
  }
  return outline;
}

// A well-shaped triangle fills about a quarter of its box's faces or more;
// a thinner one asks for a piece per factor of two it falls short in width.
int ShapeCandidates::wanted_pieces(const Outline& outline) {
  double box_area = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double extent = outline.box.upper[a] - outline.box.lower[a];
    const double next = outline.box.upper[(a + 1) % 3] - outline.box.lower[(a + 1) % 3];
    box_area += extent * next;
  }
  const double fill = std::sqrt(box_area / (4.0 * outline.area));
  return fill >= 2.0 && std::isfinite(fill) ? static_cast<int>(std::min(fill, double{kMostPieces}))
                                            : 1;
}

// The parts of shape k between planes across its box's longest axis.
void ShapeCandidates::add_refs(std::uint32_t k, int pieces, std::vector<TreeRef>& refs) const {
  const Candidate c = candidate(k, Known::kInTree);
  const Outline outline = outline_of(c);
  const Box& whole = outline.box;
  const Primitive& p = c.primitive;
  const Vec3f* edge[2] = {&p.e1, &p.e3};
  double static_pad = 0.0;
  for (int half = 0; half < 2; ++half)
    if (c.live[half])
      static_pad = std::max(static_pad, triangle_static_pad(whole, *edge[half], p.e2));
  const int axis = whole.longest_axis();
  const double extent = whole.upper[axis] - whole.lower[axis];
  for (int j = 0; j < pieces; ++j) {
    const double lower = j == 0 ? whole.lower[axis] : whole.lower[axis] + extent * j / pieces;
    const double upper =
        j == pieces - 1 ? whole.upper[axis] : whole.lower[axis] + extent * (j + 1) / pieces;
    Box piece;
    for (int i = 0; i < outline.count; ++i)
      add_slab_part(outline.parts[static_cast<std::size_t>(i)], axis, lower, upper, piece);
    if (piece.empty()) continue;
    piece.pad(static_pad);
    refs.push_back(ref_of(piece, k));
  }
}

ErrorBound ShapeCandidates::gather_leaf(const std::vector<TreeRef>& refs, std::uint32_t begin,
                                        std::uint32_t end, std::vector<Primitive>& primitives,
                                        std::vector<std::uint8_t>& by_normal) const {
  ErrorBound bound;
  for (std::uint32_t k = begin; k < end; ++k) {
    ErrorBound error;
    if ((refs[k].primitive & kFanRef) != 0) {
      const std::uint32_t fan = refs[k].primitive & ~kFanRef;
      const Vec3f zero(0.0f, 0.0f, 0.0f);
      primitives[k] =
          Primitive{zero, zero, zero, zero, 0.0f, PrimitiveKind::kFan, static_cast<int>(fan)};
      by_normal[k] = false;
      error = fans[fan].error;
    } else {
      Candidate c = candidate(refs[k].primitive, Known::kInTree);
      primitives[k] = c.primitive;
      by_normal[k] = c.grazing;
      // A piece of a thin triangle may lie far from the corner its test
      // measures from.
      c.error.edge_term += first_corner_term(refs[k].lower, refs[k].upper, c.primitive.p0);
      if (c.primitive.kind == PrimitiveKind::kTriangle)
        c.error.growth_share = piece_growth_share(c.error, c.primitive.p0, c.primitive.e1,
                                                  c.primitive.e2, refs[k].lower, refs[k].upper);
      error = c.error;
    }
    if (k == begin) {
      bound = error;
    } else {
      bound.merge(error);
    }
  }
  return bound;
}

void ShapeCandidates::prefetch_leaf(const std::vector<TreeRef>& refs, std::uint32_t begin,
                                    std::uint32_t end) const {
  for (std::uint32_t k = begin; k < end; ++k)
    if ((refs[k].primitive & kFanRef) == 0) __builtin_prefetch(shapes[refs[k].primitive].get());
}

void ShapeCandidates::gather_fans(FanIndex& index) const {
  for (const FanPlan& plan : fans) {
    FanIndex::Fan fan;
    fan.apex = plan.apex;
    for (int a = 0; a < 3; ++a) {
      fan.lower[a] = plan.ref.lower[a];
      fan.upper[a] = plan.ref.upper[a];
    }
    fan.axis = plan.error.cone.axis;
    fan.members.reserve(plan.members.size());
    for (const auto& member : plan.members) {
      const auto& triangle = static_cast<const Triangle&>(*shapes[member.first]);
      fan.members.push_back(FanIndex::Member{static_cast<int>(member.first), triangle.p0,
                                             triangle.p1 - triangle.p0, triangle.p2 - triangle.p0,
                                             member.second});
    }
    index.add(fan);
  }
}

void ShapeCandidates::file_by_kind(const std::vector<Primitive>& primitives,
                                   const std::vector<std::uint8_t>& by_normal,
                                   std::vector<std::uint32_t>& spheres,
                                   std::vector<GrazingIndex::Member>& grazing,
                                   std::vector<GrazingIndex::Member>& fan_grazing) const {
  const auto count = static_cast<std::uint32_t>(primitives.size());
  // A shape's first position stands for all of its pieces.
  constexpr std::uint32_t kNotInTree = 0xffffffffu;
  std::vector<std::uint32_t> first_position(shapes.size(), kNotInTree);
  for (std::uint32_t k = count; k-- > 0;) {
    const Primitive& p = primitives[k];
    if (p.kind != PrimitiveKind::kFan) first_position[static_cast<std::size_t>(p.index)] = k;
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    if (primitives[k].kind != PrimitiveKind::kFan) continue;
    const FanPlan& fan = fans[static_cast<std::size_t>(primitives[k].index)];
    const Vec3f& apex = fan.apex;
    fan_grazing.push_back(GrazingIndex::Member{fan.error.cone.axis,
                                               fan.band,
                                               k,
                                               {{apex.x(), apex.y(), apex.z()}},
                                               round_up(4.0 * fan.error.edge_term),
                                               round_up(fan.error.det_slack),
                                               false,
                                               fan.band});
  }
  // The shapes are read in list order, where they lie in memory, by
  // consecutive runs side by side; each run's members go straight to their
  // place in grazing, the run starting where the most the runs before it can
  // file end, and are then moved up to close the gaps.
  const std::size_t shape_count = shapes.size();
  const std::size_t part_count = parts_for(shape_count, kMinPartItems);
  const auto part_first = [&](std::size_t part) {
    return part_begin(shape_count, part, part_count);
  };
  const auto filed_here = [&](std::size_t i) {
    const std::uint32_t k = first_position[i];
    return k != kNotInTree && by_normal[k];
  };
  std::vector<std::size_t> part_at(part_count + 1, grazing.size());
  for (std::size_t part = 0; part < part_count; ++part) {
    // A member for each shape filed, or each half of a rectangle.
    std::size_t halves = 0;
    for (std::size_t i = part_first(part); i < part_first(part + 1); ++i)
      if (filed_here(i)) halves += shapes[i]->kind() == ShapeKind::kRectangle ? 2 : 1;
    part_at[part + 1] = part_at[part] + halves;
  }
  grazing.resize(part_at[part_count]);
  std::vector<std::vector<std::uint32_t>> part_spheres(part_count);
  std::vector<std::size_t> part_members(part_count, 0);
  run_in_parallel(part_count, [&](std::size_t part) {
    std::size_t filed = 0;
    for (std::size_t i = part_first(part); i < part_first(part + 1); ++i) {
      const std::uint32_t k = first_position[i];
      if (k == kNotInTree) continue;
      if (shapes[i]->kind() == ShapeKind::kSphere) part_spheres[part].push_back(k);
      if (!by_normal[k]) continue;
      const Candidate c = candidate(i, Known::kInTree);
      const Primitive& p = c.primitive;
      const auto member = [&](const Vec3f& edge) {
        return GrazingIndex::Member{unit_normal(edge, p.e2),
                                    c.band,
                                    k,
                                    {{p.p0.x(), p.p0.y(), p.p0.z()}},
                                    round_up(length3(to_double(edge)) + length3(to_double(p.e2))),
                                    round_up(c.error.det_slack),
                                    c.listed_only,
                                    c.listed_band};
      };
      if (c.live[0]) grazing[part_at[part] + filed++] = member(p.e1);
      if (c.live[1]) grazing[part_at[part] + filed++] = member(p.e3);
    }
    part_members[part] = filed;
  });
  std::size_t filed_members = part_at[0];
  for (std::size_t part = 0; part < part_count; ++part) {
    const auto from = grazing.begin() + static_cast<std::ptrdiff_t>(part_at[part]);
    if (filed_members != part_at[part])
      std::copy(from, from + static_cast<std::ptrdiff_t>(part_members[part]),
                grazing.begin() + static_cast<std::ptrdiff_t>(filed_members));
    filed_members += part_members[part];
    spheres.insert(spheres.end(), part_spheres[part].begin(), part_spheres[part].end());
  }
  grazing.resize(filed_members);
  std::sort(spheres.begin(), spheres.end());
}

}  // namespace lumivex
