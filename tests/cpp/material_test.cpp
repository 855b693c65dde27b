/*
 * Checks how materials are built, from a preset type, from a custom protobuf message, or from
 * whichever of the two a flag picks. Results with spelled-out values go through one field-by-field
 * helper, while those that should be a preset unchanged are compared with that preset by ==. The
 * tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "material.h"
#include "scene_materials.h"

namespace lumivex {
namespace {

// Diffuse is compared with EXPECT_FLOAT_EQ, which allows a few units of rounding, because it comes
// from a division by 255. The other fields must match exactly, and specular colour has no
// parameter because 1 is expected in each channel for presets and custom materials alike.
void expect_material(const Material& m, const Vec3f& diffuse, const Vec4f& albedo,
                     float specular_exponent, float refractive_index) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(m.diffuse_color[i], diffuse[i]) << "diffuse " << i;
    EXPECT_EQ(m.specular_color[i], 1.0f) << "specular colour " << i;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.albedo[i], albedo[i]) << "albedo " << i;
  EXPECT_EQ(m.specular_exponent, specular_exponent);
  EXPECT_EQ(m.refractive_index, refractive_index);
}

struct PresetCase {
  Scene_MaterialType type;
  const Material* preset;
  Vec3f color;  // 0..255
  Vec4f albedo;
  float specular_exponent;
  float refractive_index;
};

TEST(Presets, MatchTheTableAndMaterialFromType) {
  const Vec4f rubber(0.9f, 0.1f, 0.0f, 0.0f);
  const PresetCase cases[] = {
      {Scene::ivory, &ivory, Vec3f(100, 100, 75), Vec4f(0.6f, 0.3f, 0.15f, 0.0f), 50, 1},
      {Scene::red_rubber, &red_rubber, Vec3f(150, 15, 15), rubber, 10, 1},
      {Scene::green_rubber, &green_rubber, Vec3f(15, 150, 15), rubber, 10, 1},
      {Scene::blue_rubber, &blue_rubber, Vec3f(15, 15, 150), rubber, 10, 1},
      {Scene::orange_rubber, &orange_rubber, Vec3f(220, 165, 0), rubber, 10, 1},
      {Scene::pink_rubber, &pink_rubber, Vec3f(200, 50, 100), rubber, 10, 1},
      {Scene::red_plastic, &red_plastic, Vec3f(150, 15, 15), Vec4f(0.6f, 0.6f, 0.15f, 0.0f), 250,
       1},
      {Scene::black_plastic, &black_plastic, Vec3f(0, 0, 0), Vec4f(0.0f, 0.6f, 0.15f, 0.0f), 300,
       1},
      {Scene::mirror, &mirror, Vec3f(255, 255, 255), Vec4f(0.0f, 10.0f, 0.8f, 0.0f), 1500, 1},
      {Scene::glass, &glass, Vec3f(150, 180, 205), Vec4f(0.0f, 0.5f, 0.1f, 0.8f), 125, 1.5f},
      {Scene::chessboard, &chessboard, Vec3f(120, 80, 40), rubber, 10, 1},
  };
  // Each row is checked twice, against the global preset and against what MaterialFromType
  // returns, so the two cannot drift apart. The trace names the failing type.
  for (const PresetCase& c : cases) {
    SCOPED_TRACE(Scene_MaterialType_Name(c.type));
    // The table holds colours on the 0..255 scale; ivory's 100, 100, 75 becomes about 0.392,
    // 0.392, 0.294.
    const Vec3f diffuse = c.color / 255.0f;
    expect_material(*c.preset, diffuse, c.albedo, c.specular_exponent, c.refractive_index);
    expect_material(MaterialFromType(c.type), diffuse, c.albedo, c.specular_exponent,
                    c.refractive_index);
  }
}

TEST(MaterialFromType, ValuesOutsideTheEnumGiveRedRubber) {
  for (int value : {11, -1}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(MaterialFromType(static_cast<Scene_MaterialType>(value)) == red_rubber);
  }
}

// Only the colour varies. The callers repeat the albedo, exponent 10 and index 1.3 as expected
// values, so a change here must be made there too.
Scene_Material custom(int r, int g, int b) {
  Scene_Material m;
  m.mutable_color()->set_r(r);
  m.mutable_color()->set_g(g);
  m.mutable_color()->set_b(b);
  Scene_Material_Albedo* albedo = m.mutable_albedo();
  albedo->set_a0(0.9f);
  albedo->set_a1(0.1f);
  albedo->set_a2(0.0f);
  albedo->set_a3(0.25f);
  m.set_specular_comp(10.0f);
  m.set_refractive_index(1.3f);
  return m;
}

TEST(MaterialFromCustom, DividesColoursBy255WithoutClamping) {
  const Vec4f albedo(0.9f, 0.1f, 0.0f, 0.25f);
  expect_material(MaterialFromCustom(custom(255, 128, 0)), Vec3f(1.0f, 128.0f / 255.0f, 0.0f),
                  albedo, 10.0f, 1.3f);
  // Clamping would show here: 300, 510 and -51 give about 1.176, 2 and -0.2, not 1, 1 and 0.
  expect_material(MaterialFromCustom(custom(300, 510, -51)), Vec3f(300.0f / 255.0f, 2.0f, -0.2f),
                  albedo, 10.0f, 1.3f);
}

TEST(MaterialFromCustom, AbsentPartsReadAsZero) {
  const Vec4f no_albedo(0, 0, 0, 0);
  // Protobuf getters on an unset submessage return its defaults, so even the refractive index is
  // expected as 0, not the 1 most presets have.
  expect_material(MaterialFromCustom(Scene_Material::default_instance()), Vec3f(0, 0, 0), no_albedo,
                  0.0f, 0.0f);

  // With colour set and albedo absent, each part must be read independently; 51 / 255 is 0.2.
  Scene_Material colour_only;
  colour_only.mutable_color()->set_r(51);
  expect_material(MaterialFromCustom(colour_only), Vec3f(0.2f, 0, 0), no_albedo, 0.0f, 0.0f);
}

TEST(SelectMaterial, FlagDecidesBetweenCustomAndPreset) {
  const Scene_Material orange = custom(255, 128, 0);
  const Vec4f albedo(0.9f, 0.1f, 0.0f, 0.25f);
  expect_material(SelectMaterial(true, orange, Scene::glass), Vec3f(1.0f, 128.0f / 255.0f, 0.0f),
                  albedo, 10.0f, 1.3f);
  EXPECT_TRUE(SelectMaterial(false, orange, Scene::glass) == glass);
  EXPECT_TRUE(SelectMaterial(false, Scene_Material::default_instance(), Scene::ivory) == ivory);
  // An empty custom message still wins when the flag is true: the result is all zeros, with no
  // fallback to mirror.
  expect_material(SelectMaterial(true, Scene_Material::default_instance(), Scene::mirror),
                  Vec3f(0, 0, 0), Vec4f(0, 0, 0, 0), 0.0f, 0.0f);
}

}  // namespace
}  // namespace lumivex
