/*
 * Checks the mapping from in-memory materials to the scene message's materials. TypeFromMaterial
 * must name a preset from its values, with ivory as the answer when nothing matches, while
 * CustomFromMaterial must write the values themselves into a message. The last test closes the
 * loop by reading such a message back through MaterialFromCustom. The tests share no state beyond
 * the preset constants, which they copy before altering.
 */
#include "example_writer.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "material.h"
#include "scene_materials.h"

namespace lumivex {
namespace {

// red_rubber and red_plastic share their colour and must still be told apart.
TEST(TypeFromMaterial, FindsEveryPresetByItsOwnValues) {
  const std::vector<std::pair<Material, Scene_MaterialType>> presets = {
      {ivory, Scene::ivory},
      {red_rubber, Scene::red_rubber},
      {green_rubber, Scene::green_rubber},
      {blue_rubber, Scene::blue_rubber},
      {orange_rubber, Scene::orange_rubber},
      {pink_rubber, Scene::pink_rubber},
      {red_plastic, Scene::red_plastic},
      {black_plastic, Scene::black_plastic},
      {mirror, Scene::mirror},
      {glass, Scene::glass},
      {chessboard, Scene::chessboard},
  };
  for (const auto& [material, type] : presets)
    EXPECT_EQ(TypeFromMaterial(material), type) << Scene_MaterialType_Name(type);
}

// Glass with a changed specular colour is still reported as glass, so that field takes no part in
// the match.
TEST(TypeFromMaterial, IgnoresSpecularColour) {
  Material tinted = glass;
  tinted.specular_color = Vec3f(0.5f, 0.5f, 0.5f);
  EXPECT_EQ(TypeFromMaterial(tinted), Scene::glass);
}

TEST(TypeFromMaterial, FallsBackToIvoryWhenNothingMatches) {
  Material almost_glass = glass;
  // This literal rounds to the float one step above 1.5, so a match within a tolerance would fail
  // here.
  almost_glass.refractive_index = 1.5000001f;
  EXPECT_EQ(TypeFromMaterial(almost_glass), Scene::ivory);

  // NaN compares unequal to everything, itself included. Each copy of glass gets it in a different
  // field, so a comparison that skips one of them shows up.
  const float nan = std::nanf("");
  Material nan_colour = glass;
  nan_colour.diffuse_color[1] = nan;
  Material nan_albedo = glass;
  nan_albedo.albedo[3] = nan;
  Material nan_exponent = glass;
  nan_exponent.specular_exponent = nan;
  Material nan_index = glass;
  nan_index.refractive_index = nan;
  for (const Material& material : {nan_colour, nan_albedo, nan_exponent, nan_index})
    EXPECT_EQ(TypeFromMaterial(material), Scene::ivory);
}

TEST(CustomFromMaterial, ExportsEveryFieldOfTheExampleCustomSphere) {
  const Material violet(Vec3f(180.0f, 10.0f, 220.0f), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10.0f, 1.0f);
  const std::unique_ptr<Scene_Material> custom(CustomFromMaterial(violet));
  // A protobuf message is initialized once its required fields are set; stop here if one is
  // missing.
  ASSERT_TRUE(custom->IsInitialized());
  EXPECT_EQ(custom->color().r(), 180);
  EXPECT_EQ(custom->color().g(), 10);
  EXPECT_EQ(custom->color().b(), 220);
  EXPECT_EQ(custom->albedo().a0(), 0.9f);
  EXPECT_EQ(custom->albedo().a1(), 0.1f);
  EXPECT_EQ(custom->albedo().a2(), 0.0f);
  EXPECT_EQ(custom->albedo().a3(), 0.0f);
  EXPECT_EQ(custom->specular_comp(), 10.0f);
  EXPECT_EQ(custom->refractive_index(), 1.0f);
}

// All 256 values are tried because rounding may spoil just some: truncating 179.99998 would export
// 179 instead of 180.
TEST(CustomFromMaterial, ColourComponentsRoundTripThroughTheMaterialConstructor) {
  for (int value = 0; value <= 255; ++value) {
    const float v = static_cast<float>(value);
    const Material material(Vec3f(v, v, v), Vec4f(1.0f, 0.0f, 0.0f, 0.0f), 1.0f, 1.0f);
    const std::unique_ptr<Scene_Material> custom(CustomFromMaterial(material));
    EXPECT_EQ(custom->color().r(), value);
    EXPECT_EQ(custom->color().g(), value);
    EXPECT_EQ(custom->color().b(), value);
  }
}

TEST(CustomFromMaterial, ReadsBackAsTheSameMaterial) {
  const std::unique_ptr<Scene_Material> custom(CustomFromMaterial(glass));
  EXPECT_TRUE(MaterialFromCustom(*custom) == glass);
}

}  // namespace
}  // namespace lumivex
