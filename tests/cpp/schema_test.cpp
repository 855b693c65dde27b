/*
 * Parses small scene texts into Scene messages and checks which fields come out, which defaults
 * stand in for the rest, and which texts are refused. Each test goes through parse_strictly, and
 * kMinimal serves as the shortest accepted text, to which most cases append one more piece.
 * Refused texts are paired with an accepted one where the difference matters, so that a failure
 * can be traced to a single change. The last tests look at the text form itself: comments, and the
 * order and number format of printed fields. The tests share no mutable state and may run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "scene.pb.h"

namespace lumivex {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// The default text parser over a stream, which also refuses a scene that
// lacks a required field; the render job reads such a scene and only reports
// the fields, so what is checked here is the schema itself.
bool parse_strictly(const std::string& text, Scene& scene) {
  // The stream reads the string's bytes in place, without a copy, so text must stay alive and
  // unchanged until the parse is done. The stream takes its size as an int, hence the cast.
  google::protobuf::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  // Parse clears the scene, merges the fields it reads and only then looks for missing required
  // ones. A false result can therefore come with a partly filled scene, which
  // FailedParseKeepsTheFieldsItRead relies on.
  return TextFormat::Parse(&input, &scene);
}

// The trailing newline lets a test append further fields directly; without it, "true" and the next
// field name would run together into one word.
const char kMinimal[] = "width: 4\nheight: 2\nsaveFile: true\n";

TEST(SceneSchema, MinimalFileReadsDefaultsWithNoOptionalFieldPresent) {
  Scene scene;
  ASSERT_TRUE(parse_strictly(kMinimal, scene));

  // ListFields reports only fields that are set, sorted by field number. A default that is merely
  // readable does not count, so a size of 3 shows that the parse filled in nothing by itself.
  std::vector<const google::protobuf::FieldDescriptor*> present;
  scene.GetReflection()->ListFields(scene, &present);
  ASSERT_EQ(present.size(), 3u);
  EXPECT_EQ(present[0]->name(), "width");
  EXPECT_EQ(present[1]->name(), "height");
  EXPECT_EQ(present[2]->name(), "saveFile");

  EXPECT_EQ(scene.width(), 4);
  EXPECT_EQ(scene.height(), 2);
  EXPECT_EQ(scene.fname(), "RenderTest.png");
  EXPECT_TRUE(scene.multithread());
  EXPECT_TRUE(scene.show_elapsed_time());
  EXPECT_FALSE(scene.show_checkerboard());
  // Presence is checked apart from the value: an ambient_light left out and one written as 0 both
  // read as 0, and only has_ambient_light tells them apart.
  EXPECT_FALSE(scene.has_background_color());
  EXPECT_FALSE(scene.has_ambient_light());
  EXPECT_EQ(scene.ambient_light(), 0.0f);
}

TEST(SceneSchema, SubMessagesReadBackWithTheirDefaults) {
  Scene scene;
  // The first obj gives only its fname, while the second sets translation and material too, so
  // unset and set fields are compared within one parse.
  ASSERT_TRUE(parse_strictly(std::string(kMinimal) +
                                 "sphere { position { x: 1 y: 2 z: -3.5 } radius: 0.5 }\n"
                                 "obj{ fname: \"mesh.obj\" }\n"
                                 "obj{ fname: \"b.obj\" translation{ x: 1 y: 2 z: 3 } "
                                 "material: glass }\n",
                             scene));
  ASSERT_EQ(scene.sphere_size(), 1);
  EXPECT_EQ(scene.sphere(0).position().z(), -3.5f);
  EXPECT_EQ(scene.sphere(0).material(), Scene::ivory);
  EXPECT_FALSE(scene.sphere(0).custom_material_enabled());
  ASSERT_EQ(scene.obj_size(), 2);
  EXPECT_FALSE(scene.obj(0).has_translation());
  // Reading a sub-message that is not set yields its default instance, here all zeros, and does
  // not make it present. Code that must know whether a translation was given has to ask
  // has_translation.
  EXPECT_EQ(scene.obj(0).translation().x(), 0.0f);
  EXPECT_EQ(scene.obj(0).translation().y(), 0.0f);
  EXPECT_EQ(scene.obj(0).translation().z(), 0.0f);
  EXPECT_EQ(scene.obj(1).translation().y(), 2.0f);
  EXPECT_EQ(scene.obj(1).material(), Scene::glass);
}

TEST(SceneSchema, InvalidFilesFailToParse) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Differs from the custom material in the failing case below only by its albedo. As this one is
  // accepted at the end of the test, the other can only fail for the missing albedo.
  const std::string complete_material =
      "custom_material { color { r: 1 g: 2 b: 3 } albedo { a0: 1 a1: 0 a2: 0 a3: 0 } "
      "specular_comp: 10 refractive_index: 1 }";
  // Most entries are a valid text with one thing broken, so that each failure has one cause. Text
  // format also takes enum values by number, which is why a material of 11 is tried beside unknown
  // names.
  const Case cases[] = {
      {"empty file", ""},
      {"saveFile missing despite its default", "width: 4 height: 2"},
      {"light without intensity", std::string(kMinimal) + "light { position { x: 0 y: 0 z: 0 } }"},
      {"position without z", std::string(kMinimal) + "sphere { position { x: 0 y: 0 } radius: 1 }"},
      {"unused custom material still has to be complete",
       std::string(kMinimal) +
           "sphere { position { x: 0 y: 0 z: 0 } radius: 1 custom_material_enabled: false "
           "custom_material { color { r: 1 g: 2 b: 3 } specular_comp: 10 refractive_index: 1 } }"},
      {"material given as 11",
       std::string(kMinimal) + "sphere { position { x: 0 y: 0 z: 0 } radius: 1 material: 11 }"},
      {"unknown material name",
       std::string(kMinimal) + "sphere { position { x: 0 y: 0 z: 0 } radius: 1 material: gold }"},
      {"material name with other capitals",
       std::string(kMinimal) + "sphere { position { x: 0 y: 0 z: 0 } radius: 1 material: Glass }"},
      {"field name with other capitals", "width: 4 height: 2 savefile: true"},
      {"unknown field", std::string(kMinimal) + "depth: 3"},
      {"value of the wrong type", "width: 4.5 height: 2 saveFile: true"},
      {"syntax error", std::string(kMinimal) + "light {"},
  };
  // The parser logs an error for each refused text; the silencer mutes that until it goes out of
  // scope at the end of the test.
  google::protobuf::LogSilencer quiet;
  for (const Case& c : cases) {
    Scene scene;
    EXPECT_FALSE(parse_strictly(c.text, scene)) << c.what;
  }
  // The same custom material, complete, is accepted.
  Scene scene;
  EXPECT_TRUE(parse_strictly(std::string(kMinimal) +
                                 "sphere { position { x: 0 y: 0 z: 0 } radius: 1 " +
                                 complete_material + " }",
                             scene));
}

TEST(SceneSchema, FailedParseKeepsTheFieldsItRead) {
  google::protobuf::LogSilencer quiet;
  Scene scene;
  // The syntax is fine and only saveFile is missing, which is noticed after the whole text has
  // been read. Width and fname are therefore already stored when the parse returns false.
  EXPECT_FALSE(parse_strictly("width: 7 height: 3 fname: \"x.png\"", scene));
  EXPECT_EQ(scene.width(), 7);
  EXPECT_EQ(scene.fname(), "x.png");
}

TEST(SceneSchema, CommentsChangeNothing) {
  const std::string body =
      std::string(kMinimal) + "light { position { x: 1 y: 2 z: 3 } intensity: 1.5 }\n";
  // A # runs to the end of its line, so a block is switched off only if each of its lines has one,
  // closing brace included.
  const std::string commented =
      "# proto-file: ./../proto/scene.proto \n"
      "# proto-message: Scene\n" +
      body +
      "#obj{\n"
      "#  fname: \"model.obj\"\n"
      "#  translation{ x: 0 y: 0 z: -5 }\n"
      "#}\n";
  Scene plain;
  Scene with_comments;
  ASSERT_TRUE(parse_strictly(body, plain));
  ASSERT_TRUE(parse_strictly(commented, with_comments));
  // Equals also counts a field set to its default as different from an unset one, so it is
  // stricter than comparing getter results.
  EXPECT_TRUE(MessageDifferencer::Equals(plain, with_comments));
  EXPECT_EQ(with_comments.obj_size(), 0);
}

TEST(SceneSchema, PrintThenParseRoundTripsInFieldNumberOrder) {
  // Fields deliberately out of number order.
  const std::string source =
      "ambient_light: 0.05\n"
      "background_color { r: 10 g: 20 b: 30 }\n"
      "sphere { material: pink_rubber radius: 1.25 position { z: -4 y: 0 x: 0.8 } }\n"
      "light { intensity: 1.5 position { x: 1 y: 2 z: 3 } }\n"
      "saveFile: false\n"
      "fname: \"out.png\"\n"
      "height: 2\n"
      "width: 4\n"
      "show_checkerboard: true\n";
  Scene scene;
  ASSERT_TRUE(parse_strictly(source, scene));

  std::string printed;
  ASSERT_TRUE(TextFormat::PrintToString(scene, &printed));
  Scene reparsed;
  ASSERT_TRUE(parse_strictly(printed, reparsed));
  EXPECT_TRUE(MessageDifferencer::Equals(scene, reparsed));

  // Sub-messages are looked up by their opening brace. This keeps "light {" from matching inside
  // "ambient_light: 0.05", which would give a false position.
  const char* in_order[] = {
      "width: 4", "height: 2",         "saveFile: false",    "fname: \"out.png\"", "light {",
      "sphere {", "show_checkerboard", "background_color {", "ambient_light: 0.05"};
  // Positions are offsets into the printed text and may only grow. Each search starts again at the
  // beginning, so a field printed too early is found there and fails the comparison with previous.
  size_t previous = 0;
  for (const char* field : in_order) {
    const size_t at = printed.find(field);
    ASSERT_NE(at, std::string::npos) << field << " missing from\n" << printed;
    EXPECT_GE(at, previous) << field << " out of order in\n" << printed;
    previous = at;
  }
  // Four spaces mean two levels down, position within sphere. The float nearest 0.8 is printed in
  // its shortest form that reads back the same, not as 0.800000012, and a whole number such as -4
  // gets no decimal point.
  EXPECT_NE(printed.find("    x: 0.8\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("    z: -4\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  radius: 1.25\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  material: pink_rubber\n"), std::string::npos) << printed;
}

}  // namespace
}  // namespace lumivex
