/*
 * Checks how ObjLoader turns the text of an .obj file into vertices, normals and faces, and how
 * append_shapes and append_obj_shapes turn those into shapes. A test either writes a small file
 * with write_temp and reads it back through load, or hands text straight to parse with a chosen
 * number of parts. faces_of and shapes_of then flatten the result, so that one comparison covers
 * triangles and quads together. Where number syntax or rounding matters, the expected value comes
 * from a standard string stream reading the same line. Most error messages are compared in full,
 * so rewording one in the loader breaks tests here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "material.h"
#include "obj_loader.h"
#include "test_data.h"

namespace lumivex {
namespace {

using Face = std::vector<int>;
using ShapeList = std::vector<std::unique_ptr<Shape>>;

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, without an error.
std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A file in the test's temporary directory, named after the running test.
std::string write_temp(const std::string& content, const std::string& suffix = "") {
  // Null outside a running test, so this helper may be called from test bodies but not from static
  // initialisers.
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name() + suffix + ".obj";
  // A slash, as in the names of parameterised tests, would otherwise be taken for a directory that
  // does not exist.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::string path = testing::TempDir() + name;
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the caller opens the path. A second call in the same test with the same suffix overwrites the
  // first file.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Lets exceptions through, and the half-used loader is lost with them. Tests that inspect a loader
// after a failure call its load method directly instead.
ObjLoader load(const std::string& path) {
  ObjLoader loader;
  loader.load(path.c_str());
  return loader;
}

// With the default zero translation the shapes sit at the file's own coordinates. The material is
// fixed, since tests that use this helper look at positions and counts.
ShapeList shapes_of(const ObjLoader& loader, const Vec3f& translation = Vec3f::Zero()) {
  ShapeList shapes;
  append_shapes(loader, translation, red_rubber, shapes);
  return shapes;
}

// Throws rather than returning null, so a wrong kind or an index past the end fails the running
// test with a message instead of crashing it. The reference is valid as long as the list owns the
// shape.
template <typename Kind>
const Kind& shape_at(const ShapeList& shapes, std::size_t index) {
  const Kind* shape = shape_as<Kind>(*shapes.at(index));
  if (shape == nullptr) {
    throw std::logic_error("shape " + std::to_string(index) + " is of another kind");
  }
  return *shape;
}

// Puts both kinds of face in one list, triangles first, which is also the order of the shapes. The
// length of an entry, three or four, tells the kinds apart. Indices count from 0, while the
// numbers in a file count from 1.
std::vector<Face> faces_of(const ObjLoader& loader) {
  std::vector<Face> faces;
  for (const auto& f : loader.triangle_faces) faces.push_back({f[0], f[1], f[2]});
  for (const auto& f : loader.quad_faces) faces.push_back({f[0], f[1], f[2], f[3]});
  return faces;
}

std::uint32_t bits(float value) {
  std::uint32_t result;
  // Copying the bytes is the defined way to see a float's representation; reading it through a
  // cast pointer would break the aliasing rules.
  std::memcpy(&result, &value, sizeof result);
  return result;
}

// Stricter than == on floats: 0.0 and -0.0 compare equal as values but differ in their sign bit,
// so a lost minus sign shows up here. It also lets a NaN match an identical NaN.
void expect_same_bits(const Vec3f& actual, const Vec3f& expected) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bits(actual[i]), bits(expected[i]))
        << "component " << i << ": " << actual[i] << " != " << expected[i];
  }
}

// The translation goes into the shapes and not into the loader: vertex 2 stays (1, 1, 0) in the
// file's coordinates, while the corner built from it is (1, 1, 0) + (1, 3, 1) = (2, 4, 1).
TEST(ObjLoader, BuildsShapesAtTheTranslationAndKeepsFileCoordinates) {
  const Vec3f t(1.0f, 3.0f, 1.0f);
  const ObjLoader loader = load(data_path("panel.obj"));

  ASSERT_EQ(loader.vertices.size(), 4u);
  EXPECT_EQ(loader.vertices[0], Vec3f(0.0f, 0.0f, 0.0f));
  EXPECT_EQ(loader.vertices[2], Vec3f(1.0f, 1.0f, 0.0f));
  EXPECT_EQ(faces_of(loader), (std::vector<Face>{{0, 1, 2}, {0, 1, 2, 3}}));

  ShapeList shapes;
  // A shape already in the list must survive, and the mesh's shapes must follow it, hence indices
  // 1 and 2 below.
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -5.0f), ivory, 1.0f));
  append_shapes(loader, t, red_rubber, shapes);
  ASSERT_EQ(shapes.size(), 3u);
  const Triangle& triangle = shape_at<Triangle>(shapes, 1);
  EXPECT_EQ(triangle.p0, Vec3f(1.0f, 3.0f, 1.0f));
  EXPECT_EQ(triangle.p1, Vec3f(2.0f, 3.0f, 1.0f));
  EXPECT_EQ(triangle.p2, Vec3f(2.0f, 4.0f, 1.0f));
  EXPECT_TRUE(triangle.material == red_rubber);

  const Rectangle& rectangle = shape_at<Rectangle>(shapes, 2);
  // A quad 0 1 2 3 is split along its 0-2 diagonal. triangle_a takes corners 0, 1, 2 and
  // triangle_b takes 0, 3, 2, so triangle_b.p1 is corner 3, moved from (0, 1, 0) to (1, 4, 1).
  EXPECT_EQ(rectangle.triangle_a.p0, Vec3f(1.0f, 3.0f, 1.0f));
  EXPECT_EQ(rectangle.triangle_a.p1, Vec3f(2.0f, 3.0f, 1.0f));
  EXPECT_EQ(rectangle.triangle_a.p2, Vec3f(2.0f, 4.0f, 1.0f));
  EXPECT_EQ(rectangle.triangle_b.p0, Vec3f(1.0f, 3.0f, 1.0f));
  EXPECT_EQ(rectangle.triangle_b.p1, Vec3f(1.0f, 4.0f, 1.0f));
  EXPECT_EQ(rectangle.triangle_b.p2, Vec3f(2.0f, 4.0f, 1.0f));
  EXPECT_TRUE(rectangle.material == red_rubber);
}

TEST(ObjLoader, LineEndingsDoNotMatter) {
  const std::string lf = read_text(data_path("panel.obj"));
  // The second variant below cuts off the last character, which must be a newline for the rest of
  // the text to stay whole.
  ASSERT_EQ(lf.back(), '\n');
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const ObjLoader reference = load(data_path("panel.obj"));

  for (const std::string& content : {crlf, lf.substr(0, lf.size() - 1)}) {
    // The two variants differ in length, so using the size as suffix gives each its own file.
    const ObjLoader loader = load(write_temp(content, std::to_string(content.size())));
    EXPECT_EQ(loader.vertices, reference.vertices);
    EXPECT_EQ(faces_of(loader), faces_of(reference));
  }
}

TEST(ObjLoader, EmptyFileGivesNothing) {
  const ObjLoader loader = load(write_temp(""));
  EXPECT_TRUE(loader.vertices.empty());
  EXPECT_TRUE(faces_of(loader).empty());
}

// The loader lives outside the try block so that it can be examined after the throw: a failed open
// must leave it empty.
TEST(ObjLoader, MissingFileFailsNamingTheFileAndTheReason) {
  ObjLoader loader;
  const std::string path = data_path("no_such_mesh.obj");
  try {
    loader.load(path.c_str());
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(e.what(), "Failed to open the .obj file '" + path + "': No such file or directory");
  }
  EXPECT_TRUE(loader.vertices.empty());
  EXPECT_TRUE(faces_of(loader).empty());
}

TEST(ObjLoader, ReadErrorNamesTheFile) {
  // A directory opens for reading but every read of it fails.
  const std::string directory = LUMIVEX_TEST_DATA_DIR;
  try {
    load(directory);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // system's reason after the colon is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to read the .obj file '" + directory + "': ", 0),
              0u)
        << e.what();
  }
}

// The device never reports an end, so this load can finish only because the loader limits what it
// reads. The test therefore really reads up to that limit.
TEST(ObjLoader, EndlessFileStopsAtTheSizeLimit) {
  try {
    load("/dev/zero");
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to read the .obj file '/dev/zero': the file is larger than 512 MiB");
  }
}

TEST(ObjLoader, LoadsTheBunny) {
  const ObjLoader loader = load(data_path("bunny.obj"));
  EXPECT_EQ(loader.vertices.size(), 1839u);
  EXPECT_EQ(loader.triangle_faces.size(), 3674u);
  EXPECT_TRUE(loader.quad_faces.empty());
  // Without quads the triangle count equals the number of triangle faces; a quad would add two.
  EXPECT_EQ(loader.triangle_count(), 3674u);
  EXPECT_EQ(loader.vertices[0], Vec3f(1.301895f, 0.122622f, 2.550061f));
}

// An empty list of faces means that the line is dropped without an error.
struct FaceCase {
  const char* line;
  std::vector<Face> faces;  // triangles first, then quads
};

// Three vertices, the face line, then three more: positive numbers 4 to 6 name
// later vertices, negative ones count back from vertex 3.
TEST(ObjLoader, FaceLineForms) {
  // Reading a line stops at the first entry that does not start with a number, and what was read
  // so far decides the result. "f 1 2 3abc 4" has three numbers and is a triangle; "f 1 2 a 3" has
  // two and gives nothing. Five or more corners become a fan around the first: 1 2 3 4 5 gives {0,
  // 1, 2}, {0, 2, 3}, {0, 3, 4}. In "f -1/-1/-1 5/2 6//3" the -1 follows three vertices and so
  // names index 2.
  const FaceCase cases[] = {
      {"f 1 2 3", {{0, 1, 2}}},
      {"f 4 5 6", {{3, 4, 5}}},
      {"f 1 2 3 4", {{0, 1, 2, 3}}},
      {"f 1/7/1 2/8/2 3/9/3", {{0, 1, 2}}},
      {"f 1//1 2//2 3//3 4//4", {{0, 1, 2, 3}}},
      {"f 1/1 2/2 3/3", {{0, 1, 2}}},
      {"f 1 2 3/4/5 6", {{0, 1, 2, 5}}},
      {"f -3 -2 -1", {{0, 1, 2}}},
      {"f -1/-1/-1 5/2 6//3", {{2, 4, 5}}},
      {"f 1 2 3 4 5 6", {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}}},
      {"f 1 2 3 4 5", {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
      {"f 1 2", {}},
      {"f ", {}},
      {"f a b c", {}},
      {"f 1 2 a 3", {}},
      {"f /1 /2 /3", {}},
      {"f 1.5 2 3", {}},
      {"f 1 2 3 # comment", {{0, 1, 2}}},
      {"f 1 2 3abc 4", {{0, 1, 2}}},
      {"f +1 +2 +3", {{0, 1, 2}}},
      {"f 0001 2 3", {{0, 1, 2}}},
      {"f\t1 2 3", {}},
      {"f  1\t2\v3\r", {{0, 1, 2}}},
  };
  for (const FaceCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The case's index in the array is the file suffix, so a failing case's file is not
    // overwritten by the next one.
    const ObjLoader loader = load(write_temp(
        std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\n") + c.line + "\nv 1 1 0\nv 2 1 0\nv 2 2 0\n",
        std::to_string(&c - cases)));
    EXPECT_EQ(faces_of(loader), c.faces);
    // Each triangle or quad becomes one shape, so a fan of four triangles makes four shapes and a
    // quad makes one.
    EXPECT_EQ(shapes_of(loader).size(), c.faces.size());
  }
}

// Triangles and quads each keep their order in the file, but the groups are joined with triangles
// first. The five-cornered face counts as three triangles and lands before the later {4, 3, 2}.
TEST(ObjLoader, FacesKeepFileOrderWithTrianglesBeforeQuads) {
  const ObjLoader loader =
      load(write_temp("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 2 0\n"
                      "f 1 2 3 4\nf 1 2 3 4 5\nf 5 4 3\nf 4 3 2 1\n"));
  EXPECT_EQ(
      faces_of(loader),
      (std::vector<Face>{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {4, 3, 2}, {0, 1, 2, 3}, {3, 2, 1, 0}}));
  // Four triangles plus two quads at two triangles each make 8, although there are only 6 shapes.
  EXPECT_EQ(loader.triangle_count(), 8u);
  const ShapeList shapes = shapes_of(loader);
  ASSERT_EQ(shapes.size(), 6u);
  // Shape 3 is the last triangle, {4, 3, 2}, whose first corner is vertex 4. Shape 5 is the second
  // quad, {3, 2, 1, 0}, which starts at vertex 3.
  EXPECT_EQ(shape_at<Triangle>(shapes, 3).p0, Vec3f(0.0f, 2.0f, 0.0f));
  EXPECT_EQ(shape_at<Rectangle>(shapes, 5).p0, Vec3f(0.0f, 1.0f, 0.0f));
}

TEST(ObjLoader, FaceNumbersThatNameNoVertexFailTheLoad) {
  const struct {
    const char* content;
    const char* error;  // after the file name
  } cases[] = {
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "' at line 4: vertex 0 does not exist (3 vertices)"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "' at line 4: vertex 4 does not exist (3 vertices)"},
      {"v 0 0 0\nf 1 2 3\nv 1 0 0\nv 0 1 0\nf 1 2 5\nv 1 1 0\n",
       "' at line 5: vertex 5 does not exist (4 vertices)"},
      {"v 0 0 0\nv 1 0 0\nf -3 -2 -1\nv 0 1 0\n",
       "' at line 3: vertex -3 does not exist (2 vertices)"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1/1 0/2/2 3/3/3\n",
       "' at line 4: vertex 0 does not exist (3 vertices)"},
      {"v 0 0 0\r\n\r\nf 1 9\r\n", "' at line 3: vertex 9 does not exist (1 vertices)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = write_temp(c.content, std::to_string(&c - cases));
    // Declared before the try block so that the checks after it can show that vertices read before
    // the bad face are not kept.
    ObjLoader loader;
    try {
      loader.load(path.c_str());
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), "Invalid face in the .obj file '" + path + c.error);
    }
    EXPECT_TRUE(loader.vertices.empty());
    EXPECT_TRUE(faces_of(loader).empty());
  }
}

TEST(ObjLoader, VertexLineForms) {
  // A missing or unreadable coordinate and those after it become 0: "v 1 x 3" gives (1, 0, 0), as
  // the 3 is never reached. A number too large for a float gives FLT_MAX and also ends the line,
  // so "v 1e39 2 3" does not take its 2 and 3. A fourth number is ignored.
  const struct {
    const char* line;
    Vec3f vertex;
  } cases[] = {
      {"v 1 2 3", {1.0f, 2.0f, 3.0f}},
      {"v 1 2 3 4", {1.0f, 2.0f, 3.0f}},
      {"v  -1.5\t2e1 +3 # note", {-1.5f, 20.0f, 3.0f}},
      {"v 1 2", {1.0f, 2.0f, 0.0f}},
      {"v ", {0.0f, 0.0f, 0.0f}},
      {"v 1 x 3", {1.0f, 0.0f, 0.0f}},
      {"v 1e39 2 3", {FLT_MAX, 0.0f, 0.0f}},
      {"v 1 2 3\r", {1.0f, 2.0f, 3.0f}},
  };
  // None of these lines defines a vertex: the keyword must be a lone v at the start of the line,
  // followed by a space and not a tab. The size check below would catch an extra vertex from any
  // of them.
  std::string content = "vt 9 9 9\nvn 9 9 9\nv\t9 9 9\n v 9 9 9\nv9 9 9\n";
  for (const auto& c : cases) content += std::string(c.line) + "\n";
  const ObjLoader loader = load(write_temp(content));
  ASSERT_EQ(loader.vertices.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(loader.vertices[i], cases[i].vertex);
  }
}

// The loader's own number parsing must give what stream extraction gives.
Vec3f stream_vertex(const std::string& line) {
  std::istringstream stream(line);
  char keyword;
  float x = 0.0f, y = 0.0f, z = 0.0f;
  stream >> keyword >> x >> y >> z;
  return Vec3f(x, y, z);
}

TEST(ObjLoader, FloatsReadLikeStreamExtraction) {
  const char* tokens[] = {
      "0", "-0", "+0", "1.5", "+1.5", "-1.5", "000123.4500", ".5", "-.5", "5.", "1.e5", "0.e5",
      "1e5", "1E+05", "1e-5", "0.1", "16777217", "1.00000005960464477539062500000000001",
      "3.14159265358979323846264338327950288419716939937510", "\t1", "\v1", "\f2", "inf", "-inf",
      "nan", "infinity", "0x1p3", "0x10", "1e", "1e+", "1E-", "1.5abc", "1.5e3x", "1.5ex", ".", "-",
      "+", "+-1", "-+1", "--1", "1.5.3", "1e5.3", "1e5e3", "1,5", "1-2", "abc", ".e5",
      // At the ends of the exact significands and powers of ten.
      "16777216", "1677721.6", "1677721.7", "-16.777217", "0.0000000001", "0.00000000001", "-0.0",
      "1.5E", "000000000000000000001.5", "0.100000000000000000000",
      // Out of float range and near its ends.
      "1e39", "-1e39", "3.4028235e38", "3.40282357e38", "340282356779733661637539395458142568447",
      "340282356779733661637539395458142568448", "1e400", "1e99999999999999999999",
      "1e000000000000000000000000000039", "1e-45", "-1e-45", "7.006e-46", "7.0065e-46", "1e-50",
      "-1e-50", "1e-99999999999999999999", "1e-310", "0.0000001e-40",
      "100000000000000000000000000000000000000000e-50",
      "0.0000000000000000000000000000000000000000000000000001e90",
      "0.00000000000000000000000000000000000000000000000000001e100",
      "0.00000000000000000000000000000000000000000000000000001e2",
      "123456789012345678901234567890e-80", "-0.000e999"};
  // Each token is tried as the first coordinate, where whatever it leaves unread affects the next
  // two, and as the last, where the line ends right after it. For example "1.5.3" in first place
  // gives 1.5, then .3, then 2.
  std::vector<std::string> lines;
  for (const char* token : tokens) {
    lines.push_back(std::string("v ") + token + " 2 3");
    lines.push_back(std::string("v 1 2 ") + token);
  }
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  const ObjLoader loader = load(write_temp(content));
  // Must hold before the loop, which pairs each vertex with the line of the same index.
  ASSERT_EQ(loader.vertices.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    expect_same_bits(loader.vertices[i], stream_vertex(lines[i]));
  }
}

// Decimal numbers of every length and exponent near the float's precision:
// those whose digits and power of ten are exact floats are read by a shortcut
// of their own, the others as before; both must round as the stream does.
TEST(ObjLoader, DecimalNumbersRoundLikeStreamExtraction) {
  // The fixed seed makes a failure repeatable from run to run.
  std::mt19937 random(16);
  const auto digits = [&random](int count) {
    std::string text;
    for (int k = 0; k < count; ++k) text += static_cast<char>('0' + random() % 10);
    return text;
  };
  std::string content;
  std::vector<std::string> lines;
  for (int k = 0; k < 20000; ++k) {
    std::string token = random() % 2 ? "-" : "";
    // Up to 8 digits before the point and up to 10 after it. Both counts may be 0, which leaves a
    // bare point that is no number; the stream then yields zeros and the loader must do the same.
    token += digits(static_cast<int>(random() % 9)) + "." + digits(static_cast<int>(random() % 11));
    // About a third of the tokens get an exponent from -15 to 15. The cast comes before the
    // subtraction because the generator's values are unsigned and would wrap below zero.
    if (random() % 3 == 0) token += "e" + std::to_string(static_cast<int>(random() % 31) - 15);
    // The other two coordinates have different forms: a fraction of eight digits, and seven digits
    // with a negative one-digit exponent. One line thus tests three ways of writing a number.
    lines.push_back("v " + token + " 0." + digits(8) + " " + digits(7) + "e-" + digits(1));
    content += lines.back() + "\n";
  }
  const ObjLoader loader = load(write_temp(content));
  ASSERT_EQ(loader.vertices.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    expect_same_bits(loader.vertices[i], stream_vertex(lines[i]));
  }
}

// Face numbers read like stream extraction of int; every token here reads as
// numbers 1 to 4 or fails, so the stream's result maps directly to indices.
TEST(ObjLoader, FaceNumbersReadLikeStreamExtraction) {
  const char* tokens[] = {
      "3", "+3", "0003", "3abc", "3.5", "3e1",        "+-3",        "-+3",
      "+", "-",  "3+4",  "3\v4", "3 4", "2147483648", "4294967299", "99999999999999999999"};
  for (const char* token : tokens) {
    const std::string line = std::string("f 1 2 ") + token;
    SCOPED_TRACE(line);
    // Dropping the f leaves the numbers alone for the stream.
    std::istringstream stream(line.substr(1));
    Face expected;
    // The loop ends at the first token that is not an int or does not fit one. "3 4" adds two
    // numbers and makes a quad, while "2147483648" overflows, leaves just 1 and 2, and so makes no
    // face.
    for (int number; stream >> number;) expected.push_back(number - 1);
    std::vector<Face> expected_faces;
    if (expected.size() >= 3) expected_faces.push_back(expected);

    const ObjLoader loader = load(write_temp("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n" + line + "\n",
                                             std::to_string(&token - tokens)));
    EXPECT_EQ(faces_of(loader), expected_faces);
  }
}

// Numbers of every length up to past a machine word of digits, as the last
// bytes of the file and before a newline: digits are read ahead a word at a
// time only where the file has the bytes, and never past the line.
TEST(ObjLoader, NumbersReadAlikeAtTheFilesEnd) {
  // Twelve digits go past both an eight-byte word and the range of int, so each run length up to
  // there meets the word boundary at a different place.
  for (int length = 1; length <= 12; ++length) {
    const std::string run(static_cast<std::size_t>(length), '7');
    // One zero fewer than the length, so that zeros plus a final digit is exactly length digits
    // long with a small value.
    const std::string zeros(static_cast<std::size_t>(length - 1), '0');
    const std::string vertex_lines[] = {"v 1 2 " + run, "v 1 2 -0." + run, "v 1 2 " + run + ".5",
                                        "v 1 2 " + zeros + "3", "v 1 " + run + " " + run + "x1"};
    const std::string face_lines[] = {"f 1 2 " + zeros + "3", "f 1 2 -" + zeros + "4",
                                      "f 1 2 3 " + run, "f 1 2 " + zeros + "3/1"};
    // The line is followed by the end of the text, by a newline, or by a newline and more digits.
    // The last shows whether reading ahead joins digits from the next line to the number; that
    // next line is itself neither a vertex nor a face.
    for (const char* after : {"", "\n", "\n7777777777"}) {
      for (const std::string& line : vertex_lines) {
        SCOPED_TRACE(line + " then '" + after + "'");
        // An exact copy, so that the sanitized build sees a read past the end.
        const std::string text = line + after;
        const std::string content(text.begin(), text.end());
        ObjLoader loader;
        loader.parse(content, "end.obj", 1);
        ASSERT_EQ(loader.vertices.size(), 1u);
        expect_same_bits(loader.vertices[0], stream_vertex(line));
      }
      for (const std::string& line : face_lines) {
        SCOPED_TRACE(line + " then '" + after + "'");
        std::istringstream stream(line.substr(1));
        Face expected;
        // Four vertices come before the face, so a negative number n names index 4 + n: -4 gives
        // 0.
        for (int number; stream >> number;)
          expected.push_back(number < 0 ? 4 + number : number - 1);
        const std::string text = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n" + line + after;
        const std::string content(text.begin(), text.end());
        ObjLoader loader;
        // Just the last number varies, so checking the back is enough. A run of up to nine 7s fits
        // an int but names no vertex, and the parse must throw. From ten digits on it overflows,
        // the stream stops after 1 2 3, and a plain triangle is expected.
        if (expected.size() > 4 || expected.back() > 3) {
          EXPECT_THROW(loader.parse(content, "end.obj", 1), std::logic_error);
          continue;
        }
        loader.parse(content, "end.obj", 1);
        EXPECT_EQ(faces_of(loader), std::vector<Face>{expected});
      }
    }
  }
}

// Part counts that split a small file in two, in three, and before every
// line (one byte a step puts a split after each newline).
std::vector<unsigned> part_counts(const std::string& content) {
  // The lower bound of 1 keeps an empty text from asking for zero parts.
  return {1u, 2u, 3u, static_cast<unsigned>(std::max<std::size_t>(content.size(), 1))};
}

// Parses from memory under a made-up file name, which then appears in error messages.
ObjLoader parse_in_parts(const std::string& content, unsigned part_count) {
  ObjLoader loader;
  loader.parse(content, "parts.obj", part_count);
  return loader;
}

// Negative numbers count back from the last vertex before their line, which
// may lie in an earlier part; positive ones may name vertices of later parts.
TEST(ObjLoaderParts, FaceNumbersResolveAcrossSplits) {
  const struct {
    const char* content;
    std::vector<Face> faces;  // triangles first, then quads
  } cases[] = {
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nf -1 -2 -3\n", {{0, 1, 2}, {2, 1, 0}}},
      {"v 0 0 0\nv 1 0 0\nf -2 -1 4\nv 0 1 0\nv 1 1 0\nf -4 -3 -2 -1\nf -1 1 2\n",
       {{0, 1, 3}, {3, 0, 1}, {0, 1, 2, 3}}},
      {"f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nv 2 1 0\nf -1 -2 -3 -4 -5\n",
       {{0, 1, 2}, {4, 3, 2}, {4, 2, 1}, {4, 1, 0}}},
      {"# a comment\r\nv 0 0 0\r\n\r\nv 1 0 0\r\nvt 1 1\r\nv 0 1 0\r\nf -3/1 -2/1 -1/1\r\nf 1 2 3",
       {{0, 1, 2}, {0, 1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The unsplit parse is first checked against the written answer, then serves as the reference
    // for the vertices of each split.
    const ObjLoader whole = parse_in_parts(c.content, 1);
    EXPECT_EQ(faces_of(whole), c.faces);
    for (const unsigned part_count : part_counts(c.content)) {
      SCOPED_TRACE(part_count);
      const ObjLoader loader = parse_in_parts(c.content, part_count);
      EXPECT_EQ(faces_of(loader), c.faces);
      EXPECT_EQ(loader.vertices, whole.vertices);
    }
  }
}

// The first number that can name no vertex fails the load wherever it lies,
// even after a number past the last vertex; line numbers and vertex counts
// are the whole file's.
TEST(ObjLoaderParts, ErrorsNameTheFileLineAndVertexCount) {
  const struct {
    const char* content;
    const char* error;
  } cases[] = {
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 3 2 1\nf 1 2 9\n",
       "at line 6: vertex 9 does not exist (3 vertices)"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 3 2 1\nv 1 1 0\nf -5 -1 -2\n",
       "at line 7: vertex -5 does not exist (4 vertices)"},
      {"v 0 0 0\nf 1 2 7\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 0 2\nv 1 1 0\n",
       "at line 6: vertex 0 does not exist (3 vertices)"},
      {"v 0 0 0\nf 1 2 7\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2 8\nv 1 1 0\n",
       "at line 2: vertex 7 does not exist (4 vertices)"},
      {"v 0 0 0\r\n\r\n\r\nv 1 0 0\r\nv 0 1 0\r\n\r\nf 1 2 3\r\nf -4 1 2\r\n",
       "at line 8: vertex -4 does not exist (3 vertices)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    for (const unsigned part_count : part_counts(c.content)) {
      SCOPED_TRACE(part_count);
      try {
        parse_in_parts(c.content, part_count);
        ADD_FAILURE() << "no exception";
      } catch (const std::logic_error& e) {
        EXPECT_EQ(e.what(), std::string("Invalid face in the .obj file 'parts.obj' ") + c.error);
      }
    }
  }
}

// Compares for exact equality, since splitting may change neither the order of anything nor the
// rounding of a coordinate.
void expect_the_same_result_in_any_number_of_parts(const std::string& path) {
  SCOPED_TRACE(path);
  const std::string content = read_text(path);
  const ObjLoader whole = parse_in_parts(content, 1);
  for (const unsigned part_count : {2u, 3u, 8u}) {
    const ObjLoader loader = parse_in_parts(content, part_count);
    EXPECT_EQ(loader.vertices, whole.vertices);
    EXPECT_EQ(loader.triangle_faces, whole.triangle_faces);
    EXPECT_EQ(loader.quad_faces, whole.quad_faces);
  }
}

TEST(ObjLoaderParts, MeshesGiveTheSameResultInAnyNumberOfParts) {
  expect_the_same_result_in_any_number_of_parts(data_path("bunny.obj"));
  const std::string dragon = large_mesh_path("dragon_48k.obj");
  // The large mesh is optional. Skipping leaves the test at this point, but the smaller mesh has
  // been checked by then and its failures still count.
  if (!std::ifstream(dragon)) GTEST_SKIP() << large_mesh_missing(dragon);
  expect_the_same_result_in_any_number_of_parts(dragon);
}

// Enough faces for the shapes to be made on several threads: each must still
// sit in its face's place, triangles first.
TEST(ObjLoaderParts, ShapesOfALargeMeshFollowItsFaces) {
  // A grid of 120 by 120 cells has 14400 faces: 4800 quads and 9600 triangles.
  constexpr int kSide = 120;
  const auto line = [](char keyword, const std::vector<int>& numbers) {
    std::string text(1, keyword);
    for (const int number : numbers) text += " " + std::to_string(number);
    return text + "\n";
  };
  std::string content;
  for (int i = 0; i <= kSide; ++i) {
    for (int j = 0; j <= kSide; ++j) content += line('v', {i, j, 1});
  }
  // A quad in every third cell, a triangle in the others.
  for (int i = 0; i < kSide; ++i) {
    for (int j = 0; j < kSide; ++j) {
      // The 1-based number of grid vertex (i, j), with kSide + 1 vertices to a row; b is the
      // vertex below it in the next row. For i = 1, j = 2, a is 124 and b is 245, and since 1 + 2
      // is divisible by 3 the cell becomes the quad 124 125 246 245, going round its edge.
      const int a = i * (kSide + 1) + j + 1;
      const int b = a + kSide + 1;
      content += (i + j) % 3 == 0 ? line('f', {a, a + 1, b + 1, b}) : line('f', {a, b, b + 1});
    }
  }
  const ObjLoader loader = parse_in_parts(content, 2);
  ASSERT_GT(loader.quad_faces.size(), 1000u);
  const Vec3f t(0.5f, -2.0f, 3.0f);
  const ShapeList shapes = shapes_of(loader, t);
  ASSERT_EQ(shapes.size(), loader.triangle_faces.size() + loader.quad_faces.size());
  const std::vector<Vec3f>& v = loader.vertices;
  for (std::size_t i = 0; i < loader.triangle_faces.size(); ++i) {
    const std::array<int, 3>& face = loader.triangle_faces[i];
    const Triangle& triangle = shape_at<Triangle>(shapes, i);
    // Adding the same floats in the same way gives the same result, so exact comparison is fine.
    // ASSERT stops at the first misplaced shape instead of reporting thousands.
    ASSERT_EQ(triangle.p0, v[face[0]] + t) << "triangle " << i;
    ASSERT_EQ(triangle.p2, v[face[2]] + t) << "triangle " << i;
  }
  for (std::size_t i = 0; i < loader.quad_faces.size(); ++i) {
    const std::array<int, 4>& face = loader.quad_faces[i];
    // Quad shapes start after all the triangles, hence the offset.
    const Rectangle& rectangle = shape_at<Rectangle>(shapes, loader.triangle_faces.size() + i);
    ASSERT_EQ(rectangle.p1, v[face[1]] + t) << "quad " << i;
    ASSERT_EQ(rectangle.p3, v[face[3]] + t) << "quad " << i;
  }
}

// The second argument turns on the reading of normals, which load leaves off by default.
ObjLoader load_with_normals(const std::string& path) {
  ObjLoader loader;
  loader.load(path.c_str(), true);
  return loader;
}

// The faces' normal indices, triangles first, then quads.
std::vector<Face> face_normals_of(const ObjLoader& loader) {
  // Parallel to faces_of: entry i holds the normals of face i there. A face without vertex normals
  // has -1 in each place.
  std::vector<Face> faces;
  for (const auto& f : loader.triangle_face_normals) faces.push_back({f[0], f[1], f[2]});
  for (const auto& f : loader.quad_face_normals) faces.push_back({f[0], f[1], f[2], f[3]});
  return faces;
}

// Four vertices and three normals, the face line, then two more normals:
// positive numbers 4 and 5 name later normals, negative ones count back from
// normal 3. A face takes its normals only if every entry names one.
TEST(ObjLoaderNormals, FaceEntriesNameNormals) {
  // The normal is the number after an entry's second slash. One entry without it, as in "f 1//1
  // 2//2 3", turns the whole face to -1. A fan carries its normals along with its corners: normals
  // 0 1 2 0 1 on five corners give {0, 1, 2}, {0, 2, 0}, {0, 0, 1}.
  const struct {
    const char* line;
    std::vector<Face> normals;  // triangles first, then quads
  } cases[] = {
      {"f 1//1 2//2 3//3", {{0, 1, 2}}},
      {"f 1/9/3 2/8/2 3/7/1", {{2, 1, 0}}},
      {"f 1//-1 2//-2 3//-3", {{2, 1, 0}}},
      {"f 1/1/-3 2/1/5 3/1/4", {{0, 4, 3}}},
      {"f -4//1 -3//2 -2//3 -1//1", {{0, 1, 2, 0}}},
      {"f 1//1 2//2 3//3 4//1 1//2", {{0, 1, 2}, {0, 2, 0}, {0, 0, 1}}},
      {"f 1 2 3", {{-1, -1, -1}}},
      {"f 1/1 2/2 3/3", {{-1, -1, -1}}},
      {"f 1//1 2//2 3", {{-1, -1, -1}}},
      {"f 1//1 2/2/ 3//3 4//1", {{-1, -1, -1, -1}}},
      {"f 1//1 2// 3//3", {{-1, -1, -1}}},
      {"f 1//1 2//x 3//3", {{-1, -1, -1}}},
      {"f 1//+2 2//0002 3//3 # normals", {{1, 1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string content = std::string("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n") +
                                "vn 1 0 0\nvn 0 1 0\nvn 0 0 1\n" + c.line +
                                "\nvn 0 0 -1\nvn 0 -1 0\n";
    const ObjLoader loader = load_with_normals(write_temp(content, std::to_string(&c - cases)));
    EXPECT_EQ(face_normals_of(loader), c.normals);
    // Reading normals must not change which vertices a face names, so the same text loaded without
    // them gives the reference.
    EXPECT_EQ(faces_of(loader), faces_of(load(write_temp(content, "flat"))));
    EXPECT_EQ(loader.normals.size(), 5u);
  }
}

TEST(ObjLoaderNormals, NormalLinesReadLikeVertexLines) {
  // The last three vn lines have a tab, a leading space or no space, so they are skipped like
  // their vertex counterparts, leaving four normals.
  const ObjLoader loader = load_with_normals(
      write_temp("vn 1 2 3 4\nvn  -1.5\t2e1 +3 # note\nvn 1 2\nvn 1 x 3\nvn\t9 9 9\n vn 9 9 9\n"
                 "vn9 9 9\nv 5 6 7\n"));
  EXPECT_EQ(loader.normals,
            (std::vector<Vec3f>{
                {1.0f, 2.0f, 3.0f}, {-1.5f, 20.0f, 3.0f}, {1.0f, 2.0f, 0.0f}, {1.0f, 0.0f, 0.0f}}));
  EXPECT_EQ(loader.vertices, (std::vector<Vec3f>{{5.0f, 6.0f, 7.0f}}));
  // Only smooth meshes read them.
  EXPECT_TRUE(load(write_temp("vn 1 2 3\nv 0 0 0\nf 1//1 1//1 1//1\n", "flat")).normals.empty());
}

// Every normal number of a kept face is checked, also where the face takes
// vertex normals; without normals the same files load as they always did.
TEST(ObjLoaderNormals, NormalNumbersThatNameNoNormalFailOnlyWhenRead) {
  const struct {
    const char* content;
    const char* error;  // after the file name
    std::size_t faces;  // read without normals
  } cases[] = {
      {"v 0 0 0\nvn 0 0 1\nf 1//1 1//2 1//1\n", "' at line 3: normal 2 does not exist (1 normals)",
       1},
      {"v 0 0 0\nvn 0 0 1\nf 1//1 1 1//0\n", "' at line 3: normal 0 does not exist (1 normals)", 1},
      {"v 0 0 0\nvn 0 0 1\nf 1/1/-2 1/1/1 1/1/1\nvn 0 1 0\n",
       "' at line 3: normal -2 does not exist (1 normals)", 1},
      {"v 0 0 0\nf 1//2 1//1 1\nvn 0 0 1\nf 1//3 1//1 1//1\nvn 0 1 0\n",
       "' at line 4: normal 3 does not exist (2 normals)", 2},
      {"v 0 0 0\nvn 0 0 1\r\n\r\nf 1 1//-2 1\r\n",
       "' at line 4: normal -2 does not exist (1 normals)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = write_temp(c.content, std::to_string(&c - cases));
    try {
      load_with_normals(path);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), "Invalid face in the .obj file '" + path + c.error);
    }
    // The same file must load when normals are not asked for, with its faces intact.
    EXPECT_EQ(load(path).triangle_faces.size(), c.faces);
  }
  // A dropped face is not checked.
  EXPECT_EQ(load_with_normals(write_temp("v 0 0 0\nf 1//7 1//7\n", "dropped")).triangle_count(),
            0u);
}

// face_order has one flag per stored face in file order, true for a quad. The five-cornered face
// adds three false flags, one for each of its triangles. With it the file's order can be rebuilt
// from the two separate lists.
TEST(ObjLoaderNormals, FaceOrderInterleavesTrianglesAndQuads) {
  const ObjLoader loader =
      load_with_normals(write_temp("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 2 0\n"
                                   "f 1 2 3 4\nf 1 2 3 4 5\nf 5 4 3\nf 4 3 2 1\n"));
  EXPECT_EQ(loader.face_order, (std::vector<bool>{true, false, false, false, false, true}));
}

// Negative normal numbers count back from the last normal before their
// line, which may lie in an earlier part.
TEST(ObjLoaderParts, NormalNumbersResolveAcrossSplits) {
  const std::string content =
      "v 0 0 0\nvn 1 0 0\nv 1 0 0\nvn 0 1 0\nv 0 1 0\nf 1//-2 2//-1 3//4\nvn 0 0 1\n"
      "vn 0 0 -1\nf -3//-1 -2//-4 -1//1 -1//2\nf 1/1 2/2/2 3//9\nvn 1 1 0\nvn 1 1 1\n"
      "vn 0 1 1\nvn 1 0 1\nvn 1 1 -1\n";
  for (const unsigned part_count : part_counts(content)) {
    SCOPED_TRACE(part_count);
    ObjLoader loader;
    loader.parse(content, "parts.obj", part_count, true);
    // The first face follows two normals, so -2 and -1 are indices 0 and 1, and 4 is index 3,
    // defined later. The quad follows four, so -1 is 3 and -4 is 0. The last face has an entry
    // without a normal and takes none, though its 9 is valid.
    EXPECT_EQ(face_normals_of(loader), (std::vector<Face>{{0, 1, 3}, {-1, -1, -1}, {3, 0, 0, 1}}));
    EXPECT_EQ(loader.face_order, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(loader.normals.size(), 9u);
    try {
      loader.parse(content + "f 1//-10 1//1 1//1\n", "parts.obj", part_count, true);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(),
                   "Invalid face in the .obj file 'parts.obj' at line 16: normal -10 does not "
                   "exist (9 normals)");
    }
  }
}

// panel.obj holds one triangle and one quad: three triangles.
TEST(ObjLoader, MeshesPastTheTriangleCapAreRefusedBeforeAnyShapeIsBuilt) {
  const std::string panel = data_path("panel.obj");
  ShapeList shapes;
  // The last argument is the number of mesh triangles the scene already holds, and the return
  // value is the new total: 10 + 3 = 13.
  EXPECT_EQ(append_obj_shapes(panel.c_str(), Vec3f::Zero(), red_rubber, shapes, 10), 13u);
  EXPECT_EQ(
      append_obj_shapes(panel.c_str(), Vec3f::Zero(), red_rubber, shapes, kMaxMeshTriangles - 3),
      kMaxMeshTriangles);
  // Each accepted call added two shapes, a triangle and a rectangle, although each counted as
  // three triangles.
  ASSERT_EQ(shapes.size(), 4u);
  try {
    // Two below the cap plus three is one too many. Reaching the cap exactly, as above, is still
    // allowed.
    append_obj_shapes(panel.c_str(), Vec3f::Zero(), red_rubber, shapes, kMaxMeshTriangles - 2);
    ADD_FAILURE() << "no exception";
  } catch (const TooManyTriangles& e) {
    EXPECT_EQ(e.what(), "The scene's meshes hold " + std::to_string(kMaxMeshTriangles + 1) +
                            " triangles, more than the " + std::to_string(kMaxMeshTriangles) +
                            " a scene may hold");
  }
  EXPECT_EQ(shapes.size(), 4u);
  // The refusal can also be caught as std::bad_alloc, so code that handles running out of memory
  // handles this too.
  EXPECT_THROW(
      append_obj_shapes(panel.c_str(), Vec3f::Zero(), red_rubber, shapes, kMaxMeshTriangles),
      std::bad_alloc);
}

}  // namespace
}  // namespace lumivex
