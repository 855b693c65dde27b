#pragma once

#include <cstdint>

namespace lumivex {

// An empty lane of a node, in the hierarchy's tree and in the grazing
// index's tree of normals alike: no index of a node, primitive or block
// takes this value.
constexpr std::uint32_t kNoChild = 0xffffffffu;

}  // namespace lumivex
