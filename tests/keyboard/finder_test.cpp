// The keyboard finder on made-up keyboards of known geometry, and its pieces on small tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "keyboard/finder.h"
#include "keyboard/grid.h"
#include "synth_keyboard.h"

using namespace tarsel;
using namespace tarsel::keyboard;
using tarsel::test::Hand;
using tarsel::test::KeyboardScene;
using tarsel::test::render_keyboard;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Three points on y = 0.5x + 1 lie on one line, so at tolerance 0.5 all three are inliers and the
// slope and intercept come out exactly.
TEST(KeyboardLineFit, CollinearNearColumnsAndTies) {
    auto fit = fit_line_robust({{0, 1}, {10, 6}, {20, 11}}, 0.5);
    ASSERT_TRUE(fit);
    EXPECT_THAT(fit->inliers, ElementsAre(true, true, true));
    EXPECT_DOUBLE_EQ(fit->line.slope, 0.5);
    EXPECT_DOUBLE_EQ(fit->line.intercept, 1.0);

    // A single point gives no fit at all.
    EXPECT_FALSE(fit_line_robust({{3, 4}}, 5));
    // Points whose x values lie within 0.9 of each other still give a fit, but every point is
    // marked an outlier even at tolerance 5.
    auto near = fit_line_robust({{3, 4}, {3.5, 9}, {3.9, 1}}, 5);
    ASSERT_TRUE(near);
    EXPECT_THAT(near->inliers, ElementsAre(false, false, false));

    // Four pairs reach two inliers each: the first pair in (i, j) order decides the line.
    struct Case {
        std::vector<std::pair<double, double>> points;
        double intercept;
    };
    // Both cases hold the same four points, with the two horizontal pairs swapped. The winning
    // intercept follows the pair listed first (0, then 50), and the inliers are always the first
    // two points.
    for (const Case& c : {Case{{{0, 0}, {10, 0}, {0, 50}, {10, 50}}, 0.0}, Case{{{0, 50}, {10, 50}, {0, 0}, {10, 0}}, 50.0}}) {
        auto tie = fit_line_robust(c.points, 1.0);
        ASSERT_TRUE(tie);
        EXPECT_DOUBLE_EQ(tie->line.slope, 0.0);
        EXPECT_DOUBLE_EQ(tie->line.intercept, c.intercept);
        EXPECT_THAT(tie->inliers, ElementsAre(true, true, false, false));
    }
}

// Turns rows of '#' and '.' into a row-major byte mask: 1 for '#', 0 for anything else. The caller
// passes the width, which must match the row length.
std::vector<std::uint8_t> mask_of(const std::vector<std::string>& rows) {
    std::vector<std::uint8_t> mask;
    for (const std::string& row : rows)
        for (char c : row) mask.push_back(c == '#');
    return mask;
}

TEST(KeyboardRegions, NumberedInFirstPixelOrderAndFourConnected) {
    const std::vector<std::string> rows = {
        "..........",
        ".#.#....#.",
        ".#.#...#..",
        ".###......",
        "......##..",
        "......##..",
    };
    // Width 10 and height 6 are the size of the drawing above.
    const auto blobs = find_regions(mask_of(rows), 10, rows.size());
    ASSERT_EQ(blobs.size(), 4u);
    // The U (first pixel at row 1, column 1), then the two diagonal pixels (not 4-connected),
    // then the square.
    EXPECT_EQ(blobs[0].count, 7u);
    EXPECT_EQ(blobs[0].x0, 1u);
    EXPECT_EQ(blobs[0].y0, 1u);
    // The bounds end one past the last pixel: the U covers columns 1 to 3 and rows 1 to 3, so x1
    // and y1 are both 4.
    EXPECT_EQ(blobs[0].x1, 4u);
    EXPECT_EQ(blobs[0].y1, 4u);
    // The U's seven pixels are (1,1), (3,1), (1,2), (3,2), (1,3), (2,3) and (3,3); cx averages
    // their columns and cy their rows.
    EXPECT_DOUBLE_EQ(blobs[0].cx, (1 + 3 + 1 + 3 + 1 + 2 + 3) / 7.0);
    EXPECT_DOUBLE_EQ(blobs[0].cy, (1 + 1 + 2 + 2 + 3 + 3 + 3) / 7.0);
    // Pixel (8,1) comes before (7,2) in a row-by-row scan, so it is numbered first even though its
    // column is larger.
    EXPECT_EQ(blobs[1].x0, 8u);
    EXPECT_EQ(blobs[2].x0, 7u);
    EXPECT_EQ(blobs[3].count, 4u);
    // The square covers columns 6 and 7, so its centre column is 6.5.
    EXPECT_DOUBLE_EQ(blobs[3].cx, 6.5);
}

TEST(KeyboardMask, OpeningDropsThinLinesAndBorders) {
    const std::vector<std::string> rows = {
        "#########",
        "#.......#",
        "#.###...#",
        "#.###.#.#",
        "#.###.#.#",
        "#.....#.#",
        "#########",
    };
    // The frame, one pixel wide, and the one-pixel line at column 6 are cleared; only the 3 x 3
    // block survives.
    const auto opened = open_mask(mask_of(rows), 9, rows.size());
    EXPECT_EQ(opened, mask_of({
                          ".........",
                          ".........",
                          "..###....",
                          "..###....",
                          "..###....",
                          ".........",
                          ".........",
                      }));
    // A mask only two columns wide is cleared everywhere, even though every pixel is set.
    EXPECT_THAT(open_mask(std::vector<std::uint8_t>(2 * 8, 1), 2, 8), ::testing::Each(0));
}

TEST(KeyboardMask, RowsMoreThanSixtyPercentDarkAreCleared) {
    // 10 columns (a window of one pixel); the bright rows set p90 = 200, dark is below 70.
    const std::size_t K = 10, H = 4;
    RgbPicture p{std::vector<std::uint8_t>(K * H * 3, 200), K, H};
    auto darken = [&](std::size_t x, std::size_t y) {
        for (int c = 0; c < 3; ++c) p.bytes[(y * K + x) * 3 + c] = 10;
    };
    for (std::size_t x = 0; x < 6; ++x) darken(x, 0);  // exactly 60 %: stays
    for (std::size_t x = 0; x < 7; ++x) darken(x, 1);  // 70 %: cleared
    // A single dark pixel is 10 % of its row, so the row is kept.
    darken(4, 2);
    EXPECT_EQ(dark_mask(p), mask_of({"######....", "..........", "....#.....", ".........."}));
}

TEST(KeyboardMask, DarkAgainstTheSurroundings) {
    // 80 columns: a 5 x 5 window. A pixel 41 below its window's mean is dark, 40 below is not.
    const std::size_t K = 80, H = 5;
    RgbPicture p{std::vector<std::uint8_t>(K * H * 3, 250), K, H};
    auto set = [&](std::size_t x, std::size_t y, std::uint8_t v) {
        for (int c = 0; c < 3; ++c) p.bytes[(y * K + x) * 3 + c] = v;
    };
    set(10, 2, 207);  // mean (24 * 250 + 207) / 25 = 248.28: 41.28 below
    set(40, 2, 209);  // mean 248.36: 39.36 below
    // Only these two pixels differ from the plain 250 background, so exactly one pixel may be set.
    const auto mask = dark_mask(p);
    EXPECT_EQ(mask[2 * K + 10], 1);
    EXPECT_EQ(mask[2 * K + 40], 0);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 1);
}

TEST(KeyboardMask, LocalMeanClipsItsWindowAtTheBorder) {
    const std::size_t K = 80, H = 3;  // r = 2
    RgbPicture p{std::vector<std::uint8_t>(K * H * 3, 0), K, H};
    // Only pixel (0,0) is non-zero, so each mean is 90 divided by the pixels in a window that
    // reaches it.
    p.bytes[0] = p.bytes[1] = p.bytes[2] = 90;
    const auto mean = local_mean(p);
    EXPECT_FLOAT_EQ(mean[0], 90.0f / 9.0f);        // window 3 x 3 in the corner
    EXPECT_FLOAT_EQ(mean[K + 2], 90.0f / 15.0f);   // 5 columns x 3 rows
    // The window of pixel (3,0) spans columns 1 to 5, which misses column 0, so its mean is 0.
    EXPECT_FLOAT_EQ(mean[3], 0.0f);
}

TEST(KeyboardGrid, KeysAtTheirSlotsGiveTheGrid) {
    std::vector<double> cx;
    for (int octave = 0; octave < 5; ++octave)
        for (double slot : black_slots) cx.push_back(100 + (octave * 7 + slot) * 20);
    auto grid = fit_grid(cx);
    ASSERT_TRUE(grid);
    EXPECT_LT(grid->F / cx.size(), 0.02);
    EXPECT_NEAR(grid->w0, 20.0, 0.08);
    // E0 may land in any octave, so (E0 - 100) / 140 is rounded to pick the whole number of
    // octaves before comparing.
    const double octaves = std::round((grid->E0 - 100) / 140);
    EXPECT_NEAR(grid->E0, 100 + 140 * octaves, 1.0);
    // A key halfway between slots costs at most 0.35, however far.
    EXPECT_DOUBLE_EQ(grid_misfit({100 + 20 * 3.0}, 100, 20), 0.35);
}

TEST(KeyboardGrid, NoMedianGapNoGrid) {
    // Five identical centres leave no gap to measure, so no grid is returned.
    EXPECT_FALSE(fit_grid({50, 50, 50, 50, 50}));
    // Coincident keys leave a 20th-percentile gap of 0: the search still ends.
    auto grid = fit_grid({50, 50, 50, 69, 92, 129, 150, 172, 190});
    ASSERT_TRUE(grid);
    EXPECT_GT(grid->w0, 0);
}

struct SceneCase {
    const char* name;
    // tilt is compared with the slope of each fitted line. For c_edge, the test expects c0 to be
    // c_edge reduced modulo one octave of 7 white keys.
    double white, c_edge, tilt;
};

class KeyboardScenes : public ::testing::TestWithParam<SceneCase> {};

TEST_P(KeyboardScenes, FindsTheKnownGeometry) {
    const SceneCase& c = GetParam();
    KeyboardScene scene;
    scene.white = c.white;
    scene.c_edge = c.c_edge;
    scene.tilt = c.tilt;
    const auto centres = scene.black_centres();
    // render_keyboard draws a 1280 x 720 picture, which the finder hands back unchanged as the
    // still.
    const KeyboardResult r = find_keyboard(render_keyboard(scene));
    ASSERT_EQ(r.why, "");
    EXPECT_EQ(r.width, 1280u);
    EXPECT_EQ(r.height, 720u);
    EXPECT_EQ(r.still.size(), 1280u * 720 * 3);
    ASSERT_EQ(r.blacks, centres.size());
    // Found centres must match the drawn ones one for one, in the same left-to-right order, within
    // 0.6 pixel.
    for (std::size_t i = 0; i < centres.size(); ++i) EXPECT_NEAR(r.black_x[i], centres[i], 0.6) << i;
    EXPECT_NEAR(r.white, c.white, 0.1);
    EXPECT_NEAR(r.front_white, c.white, 0.1);
    // In every case c_edge is under one octave (for example 150.9 < 7 x 26.1 = 182.7), so fmod
    // leaves it unchanged.
    const double first_c = std::fmod(c.c_edge, 7 * c.white);
    EXPECT_NEAR(r.c0, first_c, 0.5);
    EXPECT_NEAR(r.front_c0, first_c, 0.5);
    EXPECT_LT(r.off, 0.05);
    EXPECT_FALSE(r.upside);
    // Each fitted line is checked against the scene's own row function, called through a member
    // pointer, at the left, middle and right of the picture.
    for (auto [line, row] : {std::pair{r.back, &KeyboardScene::back_row},
                             std::pair{r.black_end, &KeyboardScene::black_end_row},
                             std::pair{r.front, &KeyboardScene::front_row}}) {
        EXPECT_NEAR(line.slope, c.tilt, 0.004);
        for (double x : {100.0, 640.0, 1180.0}) EXPECT_NEAR(line.slope * x + line.intercept, (scene.*row)(x), 1.5);
    }
}

// The lambda names each instance after its case, for example
// Keyboards/KeyboardScenes.FindsTheKnownGeometry/tilted.
INSTANTIATE_TEST_SUITE_P(Keyboards, KeyboardScenes,
                         ::testing::Values(SceneCase{"front", 24.3, 37.6, 0.0}, SceneCase{"narrow", 18.7, 101.3, 0.0},
                                           SceneCase{"wide", 31.15, 12.4, 0.0}, SceneCase{"tilted", 22.6, 64.2, 0.03},
                                           SceneCase{"tilted_up", 26.1, 150.9, -0.025}),
                         [](const auto& info) { return std::string(info.param.name); });

// Black keys drawn off their places by a known shift: the first grid follows the black keys,
// the refinements on the white keys' gaps find the true grid, and `bias` tells how far the
// back refinement moved the offset. Gaps drawn only in the back or only in the front part of
// the keys leave the other refinement without gaps, so it keeps the black keys' grid.
struct BiasCase {
    const char* name;
    KeyboardScene::Gaps gaps;
    double shift;
    // These say whether the front and the back refinement are expected to reach the drawn grid,
    // rather than fall back to the black keys' grid.
    bool front_found, back_found;
};

class KeyboardBias : public ::testing::TestWithParam<BiasCase> {};

TEST_P(KeyboardBias, RefinementsAndTheirFallBacks) {
    const BiasCase& c = GetParam();
    KeyboardScene scene;
    scene.gaps = c.gaps;
    scene.black_shift = c.shift;
    const KeyboardResult r = find_keyboard(render_keyboard(scene));
    ASSERT_EQ(r.why, "");
    ASSERT_EQ(r.blacks, scene.black_centres().size());
    const double first_c = std::fmod(scene.c_edge, 7 * scene.white);
    // A refinement without gaps keeps the black keys' grid: their width, and their C edge in
    // the first octave.
    const std::optional<GridFit> blacks = fit_grid(r.black_x);
    ASSERT_TRUE(blacks);
    // floor, unlike fmod, keeps a negative E0 inside [0, 7 w0) as well.
    const double blacks_c0 = blacks->E0 - 7 * blacks->w0 * std::floor(blacks->E0 / (7 * blacks->w0));
    // Unless the shift moves the black keys' grid more than a pixel, the fall-back branches below
    // could not be told apart from success.
    EXPECT_GT(std::fabs(blacks_c0 - first_c), 1.0) << "the black keys' grid is off the white keys' one";
    if (c.front_found) {
        EXPECT_NEAR(r.front_c0, first_c, 0.5);
        EXPECT_NEAR(r.front_white, scene.white, 0.1);
    } else {
        EXPECT_DOUBLE_EQ(r.front_c0, blacks_c0);
        EXPECT_DOUBLE_EQ(r.front_white, blacks->w0);
    }
    if (c.back_found) {
        EXPECT_NEAR(r.c0, first_c, 0.5);
        EXPECT_NEAR(r.white, scene.white, 0.1);
        // A black shift of 3 pixels gives a bias of about -3, and a shift of -4.5 gives about 4.5.
        EXPECT_NEAR(r.bias, -c.shift, 0.5);
    } else {
        EXPECT_DOUBLE_EQ(r.c0, blacks_c0);
        EXPECT_DOUBLE_EQ(r.white, blacks->w0);
        // The fall-back must copy the black keys' values exactly, so exact equality is required.
        EXPECT_EQ(r.bias, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keyboards, KeyboardBias,
    ::testing::Values(BiasCase{"right", KeyboardScene::Gaps::whole, 3.0, true, true},
                      BiasCase{"left", KeyboardScene::Gaps::whole, -4.5, true, true},
                      BiasCase{"no_front_gaps", KeyboardScene::Gaps::back, 3.0, false, true},
                      BiasCase{"no_back_gaps", KeyboardScene::Gaps::front, 3.0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyboardFinder, HalfTurnIsUpsideDown) {
    KeyboardScene scene;
    scene.half_turn = true;
    const KeyboardResult r = find_keyboard(render_keyboard(scene));
    ASSERT_EQ(r.why, "");
    EXPECT_TRUE(r.upside);
    EXPECT_EQ(r.blacks, scene.black_centres().size());
    EXPECT_NEAR(r.white, scene.white, 0.1);
}

TEST(KeyboardFinder, HandsOverMostKeysLeaveFewerOrNone) {
    KeyboardScene scene;
    scene.hands = {{300, 330, 260, 90}, {900, 330, 260, 90}};
    const KeyboardResult r = find_keyboard(render_keyboard(scene));
    // Either result is accepted. The finder may still succeed with under a third of the black
    // keys, or it may fail with "keys"; on failure it must still report the picture's size and
    // still, and zero every count, list and line.
    if (r.why.empty()) {
        EXPECT_LT(r.blacks, scene.black_centres().size() / 3);
    } else {
        EXPECT_EQ(r.why, "keys");
        EXPECT_EQ(r.width, 1280u);
        EXPECT_EQ(r.still.size(), 1280u * 720 * 3);
        EXPECT_EQ(r.blacks, 0u);
        EXPECT_THAT(r.black_x, IsEmpty());
        EXPECT_EQ(r.back.slope, 0.0);
        EXPECT_EQ(r.white, 0.0);
    }
}

// Tall dark bars on white, `n` of them, w x h each.
RgbPicture bars(std::uint64_t K, std::uint64_t H, int n, std::uint64_t w, std::uint64_t h) {
    RgbPicture p{std::vector<std::uint8_t>(K * H * 3, 230), K, H};
    for (int i = 0; i < n; ++i) {
        // Bars start at column 10 and repeat every 2w + 7 pixels. With w = 10 the pitch is 27, so
        // five bars end at column 10 + 4 x 27 + 10 = 128.
        const std::uint64_t x0 = 10 + static_cast<std::uint64_t>(i) * (2 * w + 7);
        for (std::uint64_t y = 10; y < 10 + h; ++y)
            for (std::uint64_t x = x0; x < x0 + w; ++x)
                for (int ch = 0; ch < 3; ++ch) p.bytes[(y * K + x) * 3 + ch] = 20;
    }
    return p;
}

TEST(KeyboardFinder, ShapeTestAndTheFiveKeyMinimum) {
    struct Case {
        std::uint64_t K;
        int n;
        std::uint64_t w, h;
        bool found;
    };
    // The cases set the boundaries. At width 400, five 10 x 20 bars are found but four are not,
    // and a height of 19 or of 121 fails where 120 passes. A picture 149 wide fails where 150
    // passes.
    for (const Case& c : {Case{400, 5, 10, 20, true}, Case{400, 4, 10, 20, false}, Case{400, 5, 10, 19, false},
                          Case{400, 5, 10, 121, false}, Case{400, 5, 10, 120, true}, Case{149, 5, 10, 30, false},
                          Case{150, 5, 10, 30, true}}) {
        SCOPED_TRACE(::testing::Message() << c.K << " " << c.n << " " << c.w << "x" << c.h);
        // Every picture is 160 rows high.
        const KeyboardResult r = find_keyboard(bars(c.K, 160, c.n, c.w, c.h));
        EXPECT_EQ(r.why, c.found ? "" : "keys");
        if (c.found) {
            EXPECT_EQ(r.blacks, static_cast<std::uint64_t>(c.n));
        }
    }
}

TEST(KeyboardFinder, EmptyAndTinyStills) {
    // A picture with no pixels gives "video", even when its height is non-zero.
    EXPECT_EQ(find_keyboard(RgbPicture{}).why, "video");
    EXPECT_EQ(find_keyboard(RgbPicture{{}, 0, 7}).why, "video");
    // A 2 x 1 picture is too small for keys, yet its size and bytes are still returned unchanged.
    const KeyboardResult tiny = find_keyboard(RgbPicture{{1, 2, 3, 4, 5, 6}, 2, 1});
    EXPECT_EQ(tiny.why, "keys");
    EXPECT_EQ(tiny.width, 2u);
    EXPECT_EQ(tiny.still, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
