#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "error_bounds.h"
#include "fan_builder.h"
#include "fan_index.h"
#include "grazing_index.h"
#include "primitive.h"
#include "shapes.h"
#include "tree_builder.h"
#include "vector_math.h"

namespace lumivex {

// What the hierarchy makes of each shape of a list before it builds the
// tree: whether the shape goes into the tree, is tested on every ray or can
// never be hit, its error bound, and the boxes that reference it (several
// pieces for a thin triangle). Only the boxes are kept until place(): the
// rest is read again from the shape where a leaf needs it, which costs less
// than the memory to hold it for every shape while the tree is built.
class ShapeCandidates {
 public:
  // Reads every shape, on two threads for a long list.
  explicit ShapeCandidates(const std::vector<std::unique_ptr<Shape>>& shapes);
  ~ShapeCandidates();
  ShapeCandidates(const ShapeCandidates&) = delete;
  ShapeCandidates& operator=(const ShapeCandidates&) = delete;

  // Decides where each shape goes and returns the refs of those in the
  // tree, in list order, with one ref for each fan; the shapes tested on
  // every ray are then loose(). Frees the boxes read by the constructor.
  std::vector<TreeRef> place();
  // Positions in the shape list, in list order.
  const std::vector<int>& loose() const { return loose_shapes; }

  // Copies the primitives of refs[begin, end) to the same positions of
  // primitives, marks in by_normal those also filed by their normal, and
  // returns their error bound; a LeafGather, safe to run on several threads
  // over ranges apart.
  ErrorBound gather_leaf(const std::vector<TreeRef>& refs, std::uint32_t begin, std::uint32_t end,
                         std::vector<Primitive>& primitives,
                         std::vector<std::uint8_t>& by_normal) const;

  // Asks for the shapes that gathering refs[begin, end) reads, which lie
  // anywhere in memory; a LeafPrefetch.
  void prefetch_leaf(const std::vector<TreeRef>& refs, std::uint32_t begin,
                     std::uint32_t end) const;

  // Files each fan in index under the number its ref took.
  void gather_fans(FanIndex& index) const;

  // After every leaf is gathered: the positions in primitives of the
  // spheres, each live half of a grazing triangle filed by its normal, at
  // its first position however many pieces reference it, and each fan,
  // filed by its normal as a whole.
  void file_by_kind(const std::vector<Primitive>& primitives,
                    const std::vector<std::uint8_t>& by_normal, std::vector<std::uint32_t>& spheres,
                    std::vector<GrazingIndex::Member>& grazing,
                    std::vector<GrazingIndex::Member>& fan_grazing) const;

 private:
  struct Candidate;
  struct Placement;
  struct Outline;
  // What is known of a shape when it is read: nothing yet, that it goes
  // into the tree (which spares a triangle the test of its determinant), or
  // that it goes into the tree as a member of a fan.
  enum class Known : std::uint8_t { kNothing, kInTree, kFanMember };
  // A function of the shape and of what is known of it alone.
  Candidate candidate(std::size_t index, Known known) const;
  Placement placement(std::size_t index) const;
  // Files a large-floored triangle by its normal where that tightens its bound.
  static void consider_grazing(Candidate& c);
  Outline outline_of(const Candidate& c) const;
  static int wanted_pieces(const Outline& outline);
  // Forms the fans of the thin triangles in the tree and marks their
  // members in in_fan.
  void find_fans();
  // Sends every later copy of a shape nowhere.
  void drop_copies();
  void add_refs(std::uint32_t index, int pieces, std::vector<TreeRef>& refs) const;

  const std::vector<std::unique_ptr<Shape>>& shapes;
  // Made in parts side by side; left uninitialised so that the thread that
  // fills a part is the one to map its memory.
  std::unique_ptr<Placement[]> placements;
  std::vector<int> loose_shapes;
  std::vector<FanPlan> fans;
  std::vector<bool> in_fan;  // by position in the shape list, once placed
};

}  // namespace lumivex
