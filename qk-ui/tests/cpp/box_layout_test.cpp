// The solver against the worked layouts of the main window and the dashboard.
#include <gtest/gtest.h>

#include <algorithm>

#include "qk_ui/box_layout.h"

namespace qk::ui {
namespace {

BoxCell fixed(double n) { return {n, n, n, 0}; }
BoxCell natural(double n) { return {n, n, kUnbounded, 0}; }
BoxCell filler() { return {0, 0, kUnbounded, 1}; }

std::vector<double> positions(const std::vector<BoxPlacement>& p) {
  std::vector<double> out;
  for (const auto& c : p) out.push_back(c.pos);
  return out;
}

// Dashboard page column: top row 220, optional live-session card 92, MY MACHINES header 22,
// machines block 92, filler, footer 16; padding 14, spacing 12.
std::vector<BoxCell> pageColumn(bool session) {
  std::vector<BoxCell> c{fixed(220)};
  if (session) c.push_back(fixed(92));
  c.insert(c.end(), {natural(22), fixed(92), filler(), fixed(16)});
  return c;
}

TEST(BoxLayout, PageColumnWorkedHeights) {
  struct Case {
    bool session;
    double height;
    std::vector<double> pos;
    double filler;
  };
  const Case cases[] = {
      {false, 426, {14, 246, 280, 384, 396}, 0},
      {false, 400, {14, 246, 280, 384, 396}, 0},  // shorter than its minimum: overflows
      {false, 700, {14, 246, 280, 384, 670}, 274},
      {true, 530, {14, 246, 350, 384, 488, 500}, 0},
      {true, 800, {14, 246, 350, 384, 488, 770}, 270},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "session " << c.session << " H " << c.height);
    const auto cells = pageColumn(c.session);
    const auto p = solveBox({c.height, 14, 14, 12, BoxAlign::Stretch}, cells);
    EXPECT_EQ(positions(p), c.pos);
    EXPECT_DOUBLE_EQ(p[p.size() - 2].size, c.filler);
    // The footer's top stays at H - 30 whenever the page is tall enough.
    if (c.height >= reportAlong(cells, 14, 14, 12).min) {
      EXPECT_DOUBLE_EQ(p.back().pos, c.height - 30);
    }
  }
  EXPECT_DOUBLE_EQ(reportAlong(pageColumn(false), 14, 14, 12).min, 426);
  EXPECT_DOUBLE_EQ(reportAlong(pageColumn(true), 14, 14, 12).min, 530);
}

TEST(BoxLayout, TopRowSharesSpareEquallyAndShrinksOnlyTheCardAboveItsMinimum) {
  const BoxCell thisReri{250, 320, kUnbounded, 1};
  const BoxCell connect{392, 392, kUnbounded, 1};
  auto wide = solveBox({1000 - 28, 0, 0, 12, BoxAlign::Stretch}, {thisReri, connect});
  EXPECT_DOUBLE_EQ(wide[0].size, 444);
  EXPECT_DOUBLE_EQ(wide[1].size, 516);
  EXPECT_DOUBLE_EQ(wide[1].pos, 456);
  auto narrow = solveBox({700 - 28, 0, 0, 12, BoxAlign::Stretch}, {thisReri, connect});
  EXPECT_DOUBLE_EQ(narrow[0].size, 268);
  EXPECT_DOUBLE_EQ(narrow[1].size, 392);
  EXPECT_DOUBLE_EQ(narrow[1].pos, 280);
  // Below both minimums: both stay at their minimum and the second runs past the end.
  auto tiny = solveBox({600, 0, 0, 12, BoxAlign::Stretch}, {thisReri, connect});
  EXPECT_DOUBLE_EQ(tiny[0].size, 250);
  EXPECT_DOUBLE_EQ(tiny[1].size, 392);
  EXPECT_GT(tiny[1].pos + tiny[1].size, 600);
}

TEST(BoxLayout, TitleRowPlacesButtonsAndSharesSpareBetweenGapAndPill) {
  const double wordmark = 71.5, text = 120;
  for (double w : {980.0, 1180.0, 1600.0}) {
    SCOPED_TRACE(w);
    const auto p = solveBox({w, 10, 8, 10, BoxAlign::Stretch}, {fixed(32),
                                                                natural(wordmark),
                                                                filler(),
                                                                {text + 35 + 22, text + 35, kUnbounded, 1},
                                                                fixed(42),
                                                                fixed(42),
                                                                fixed(42)});
    EXPECT_DOUBLE_EQ(p[0].pos, 10);
    EXPECT_DOUBLE_EQ(p[1].pos, 52);
    EXPECT_DOUBLE_EQ(p[4].pos, w - 154);
    EXPECT_DOUBLE_EQ(p[5].pos, w - 102);
    EXPECT_DOUBLE_EQ(p[6].pos, w - 50);
    EXPECT_DOUBLE_EQ(p[6].pos + p[6].size, w - 8);
    EXPECT_NEAR(p[3].size - p[2].size, text + 57, 1e-9);
  }
}

TEST(BoxLayout, RailColumnAndItsRows) {
  // Rail column: logo row 30, gap 18, nav group 161, filler, bottom group 83.
  const std::vector<BoxCell> rail{natural(30), fixed(18), fixed(161), filler(), fixed(83)};
  EXPECT_DOUBLE_EQ(reportAlong(rail, 14, 14, 3).min, 332);
  const auto p = solveBox({656, 14, 14, 3, BoxAlign::Stretch}, rail);
  EXPECT_DOUBLE_EQ(p[2].pos, 68);
  EXPECT_DOUBLE_EQ(p[4].pos + p[4].size, 656 - 14);
  // Nav column: four fixed 38 entries, spacing 3.
  EXPECT_EQ(positions(solveBox({161, 0, 0, 3, BoxAlign::Stretch}, {fixed(38), fixed(38), fixed(38), fixed(38)})),
            (std::vector<double>{0, 41, 82, 123}));
  // Logo row: start-aligned, logo at 15 and the wordmark at 56.
  const auto logo = solveBox({190, 15, 10, 11, BoxAlign::Start}, {fixed(30), natural(90)});
  EXPECT_DOUBLE_EQ(logo[0].pos, 15);
  EXPECT_DOUBLE_EQ(logo[1].pos, 56);
  // Body row: rail fixed, page area takes the rest.
  const auto body = solveBox({1180, 0, 0, 0, BoxAlign::Stretch}, {fixed(60), filler()});
  EXPECT_DOUBLE_EQ(body[1].pos, 60);
  EXPECT_DOUBLE_EQ(body[1].size, 1120);
}

TEST(BoxLayout, NavItemAndSectionTabRows) {
  const double w = 176, label = 60, pill = 22;
  const auto collapsed = solveBox({w, 15, 0, 12, BoxAlign::Start}, {fixed(16)});
  EXPECT_DOUBLE_EQ(collapsed[0].pos, 15);
  const BoxCell labelCell{0, label, kUnbounded, 1};
  const auto plain = solveBox({w, 11, 10, 12, BoxAlign::Start}, {fixed(16), labelCell});
  EXPECT_DOUBLE_EQ(plain[0].pos, 11);
  EXPECT_DOUBLE_EQ(plain[1].pos, 39);
  EXPECT_DOUBLE_EQ(plain[1].size, w - 49);
  const auto badge = solveBox({w, 11, 10, 12, BoxAlign::Start}, {fixed(16), labelCell, fixed(pill)});
  EXPECT_DOUBLE_EQ(badge[1].size, w - 61 - pill);
  EXPECT_DOUBLE_EQ(badge[2].pos, w - 10 - pill);
  const auto tab = solveBox({200, 11, 11, 10, BoxAlign::Stretch}, {fixed(15), labelCell});
  EXPECT_DOUBLE_EQ(tab[0].pos, 11);
  EXPECT_DOUBLE_EQ(tab[1].pos, 36);
  EXPECT_DOUBLE_EQ(tab[1].size, 200 - 47);
}

TEST(BoxLayout, ConnectFormRows) {
  // PIN entry row: start-aligned, spacing 6: four boxes, the 12 px separator, four boxes.
  std::vector<BoxCell> pin(4, fixed(38));
  pin.push_back(fixed(12));
  pin.insert(pin.end(), 4, fixed(38));
  EXPECT_EQ(positions(solveBox({488, 0, 0, 6, BoxAlign::Start}, pin)),
            (std::vector<double>{0, 44, 88, 132, 176, 194, 238, 282, 326}));
  // Connecting dots: 6 px each, spacing 7.
  const auto dots = solveBox({488, 0, 0, 7, BoxAlign::Start}, std::vector<BoxCell>(5, fixed(6)));
  for (std::size_t k = 0; k < dots.size(); ++k) EXPECT_DOUBLE_EQ(dots[k].pos, 13.0 * double(k));
  // THIS RERI card column: the unattended row stays at 172..206 while the rows fit, and is
  // pushed down by the excess when they do not.
  for (double rows : {95.0, 101.0, 110.0}) {
    SCOPED_TRACE(rows);
    const auto c = solveBox({220, 14, 14, 9, BoxAlign::Stretch},
                            {natural(20), natural(18), natural(30), natural(rows - 68), fixed(3), filler(), fixed(34)});
    EXPECT_DOUBLE_EQ(c.back().pos, 172 + std::max(0.0, rows - 101));
  }
}

TEST(BoxLayout, ConnectColumnTargetRowAndPageRows) {
  // Connect column with a header h high: rows at 14, 23 + h, 62 + h, 117 + h, the filler
  // 31 - h high at 132 + h, CONNECT at 172 while h is at most 31.
  for (double h : {13.0, 20.0, 31.0, 40.0}) {
    SCOPED_TRACE(h);
    const auto c = solveBox({220, 14, 14, 9, BoxAlign::Stretch},
                            {natural(h), fixed(30), fixed(46), fixed(6), filler(), fixed(34)});
    EXPECT_EQ(positions(c), (std::vector<double>{14, 23 + h, 62 + h, 117 + h, 132 + h, 172 + std::max(0.0, h - 31)}));
    EXPECT_DOUBLE_EQ(c[4].size, std::max(0.0, 31 - h));
  }
  // Target row of a box W wide: glyph at 10, line at 32 ending 6 before the edge, or 30
  // shorter with the 22 px clear button at W - 28; minimum 38 or 68.
  const double W = 420;
  const BoxCell line{0, 150, kUnbounded, 1};
  const auto plain = solveBox({W, 10, 6, 8, BoxAlign::Stretch}, {fixed(14), line});
  EXPECT_EQ(positions(plain), (std::vector<double>{10, 32}));
  EXPECT_DOUBLE_EQ(plain[1].size, W - 38);
  const auto chosen = solveBox({W, 10, 6, 8, BoxAlign::Stretch}, {fixed(14), line, fixed(22)});
  EXPECT_DOUBLE_EQ(chosen[1].size, W - 68);
  EXPECT_DOUBLE_EQ(chosen[2].pos, W - 28);
  EXPECT_DOUBLE_EQ(reportAlong({fixed(14), line}, 10, 6, 8).min, 38);
  EXPECT_DOUBLE_EQ(reportAlong({fixed(14), line, fixed(22)}, 10, 6, 8).min, 68);
  // Footer: minimum 23 without the statistics line, 32 + its width with it, which it keeps
  // at the row's right end while the server line gives way.
  const BoxCell server{0, 140, kUnbounded, 1};
  EXPECT_DOUBLE_EQ(reportAlong({fixed(14), server}, 0, 0, 9).min, 23);
  EXPECT_DOUBLE_EQ(reportAlong({fixed(14), server, natural(120)}, 0, 0, 9).min, 152);
  const auto footer = solveBox({300, 0, 0, 9, BoxAlign::Stretch}, {fixed(14), server, natural(120)});
  EXPECT_DOUBLE_EQ(footer[2].pos + footer[2].size, 300);
  EXPECT_DOUBLE_EQ(footer[1].size, 300 - 32 - 120);
  // Unattended row: minimum 51 + the button's; the line elides first, down to nothing.
  const BoxCell button = natural(60);
  EXPECT_DOUBLE_EQ(reportAlong({fixed(15), {0, 330, kUnbounded, 1}, button}, 10, 8, 9).min, 111);
  const auto narrow = solveBox({100, 10, 8, 9, BoxAlign::Stretch}, {fixed(15), {0, 330, kUnbounded, 1}, button});
  EXPECT_DOUBLE_EQ(narrow[1].size, 0);
  EXPECT_DOUBLE_EQ(narrow[2].size, 60);
  // MY MACHINES header: the rule takes what the caption and the button leave, 10 from each.
  const auto header = solveBox({500, 0, 0, 10, BoxAlign::Stretch}, {natural(70), filler(), natural(80)});
  EXPECT_DOUBLE_EQ(header[1].pos, 80);
  EXPECT_DOUBLE_EQ(header[1].size, 500 - 70 - 80 - 20);
  // Badge row: the caption stretches, the badge ends flush with the row.
  const auto badge = solveBox({300, 0, 0, 8, BoxAlign::Stretch}, {{50, 50, kUnbounded, 1}, natural(46)});
  EXPECT_DOUBLE_EQ(badge[1].pos + badge[1].size, 300);
  EXPECT_DOUBLE_EQ(badge[0].size, 300 - 8 - 46);
}

TEST(BoxLayout, LiveCardAndMachinesStrip) {
  // Actions column, centred in 68: OPEN at 7.5 and END SESSION at 38.5, or END alone at 23.
  EXPECT_EQ(positions(solveBox({68, 0, 0, 6, BoxAlign::Center}, {fixed(25), fixed(22)})),
            (std::vector<double>{7.5, 38.5}));
  EXPECT_EQ(positions(solveBox({68, 0, 0, 6, BoxAlign::Center}, {fixed(22)})), (std::vector<double>{23}));
  // Content row: the title column fixed at 186 from 15, the chart taking the spare width,
  // the last column ending 12 before the card's edge.
  const auto row =
      solveBox({1092, 15, 12, 16, BoxAlign::Stretch}, {fixed(186), {90, 90, kUnbounded, 1}, natural(200), natural(80)});
  EXPECT_DOUBLE_EQ(row[0].pos, 15);
  EXPECT_DOUBLE_EQ(row[1].pos, 15 + 186 + 16);
  EXPECT_DOUBLE_EQ(row[3].pos + row[3].size, 1092 - 12);
  EXPECT_DOUBLE_EQ(row[1].size, 1092 - 27 - 48 - 186 - 200 - 80);
  // Title column: the spare height is split equally between the headline and the sub-line.
  const auto title = solveBox({68, 0, 0, 4, BoxAlign::Stretch}, {fixed(20), natural(21), natural(12)});
  EXPECT_DOUBLE_EQ(title[1].size - 21, title[2].size - 12);
  // Machines strip: tiles of at least 132, spacing 10, the filler last; five need 710.
  std::vector<BoxCell> tiles(5, BoxCell{132, 150, kUnbounded, 0});
  tiles.push_back(filler());
  EXPECT_DOUBLE_EQ(reportAlong(tiles, 0, 0, 10).min, 710);
  const auto strip = solveBox({1092, 0, 0, 10, BoxAlign::Stretch}, tiles);
  EXPECT_EQ(positions(strip), (std::vector<double>{0, 160, 320, 480, 640, 800}));
  const auto tight = solveBox({600, 0, 0, 10, BoxAlign::Stretch}, tiles);
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(tight[std::size_t(i)].size, 132);
}

TEST(BoxLayout, CentreAlignmentAndReports) {
  // ActionButton: glyph 14 and label 60, padding 14/16, spacing 5, centred in 416.
  const std::vector<BoxCell> cells{natural(14), natural(60)};
  const auto p = solveBox({416, 14, 16, 5, BoxAlign::Center}, cells);
  EXPECT_DOUBLE_EQ(p[0].size, 14);
  EXPECT_DOUBLE_EQ(p[1].size, 60);
  EXPECT_DOUBLE_EQ(p[0].pos, 14 + (416 - 30 - 79) / 2.0);
  EXPECT_DOUBLE_EQ(reportAlong(cells, 14, 16, 5).pref, 14 + 60 + 5 + 30);
  // With all stretches 0 and stretch alignment, spare room is shared equally.
  const auto eq = solveBox({100, 0, 0, 0, BoxAlign::Stretch}, {natural(10), natural(30)});
  EXPECT_DOUBLE_EQ(eq[0].size, 40);
  EXPECT_DOUBLE_EQ(eq[1].size, 60);
  // A cell that reaches its maximum passes the rest on.
  const auto capped = solveBox({100, 0, 0, 0, BoxAlign::Stretch}, {{0, 0, 20, 1}, {0, 0, kUnbounded, 1}});
  EXPECT_DOUBLE_EQ(capped[0].size, 20);
  EXPECT_DOUBLE_EQ(capped[1].size, 80);
  // Across: largest minimum, smallest maximum (not below that minimum), plus padding.
  const BoxCell across = reportAcross({{10, 12, 40, 1}, {16, 14, 30, 0}}, 14, 14);
  EXPECT_DOUBLE_EQ(across.min, 44);
  EXPECT_DOUBLE_EQ(across.pref, 44);
  EXPECT_DOUBLE_EQ(across.max, 58);
  EXPECT_DOUBLE_EQ(across.stretch, 0);
  EXPECT_TRUE(solveBox({100, 0, 0, 5, BoxAlign::Stretch}, {}).empty());
}

// Settings view, 800 x 600: section column, page column and save bar row.
TEST(BoxLayout, SettingsViewWorkedLayouts) {
  // Section column with the header row R = 34 and a footer F = 35: tabs at R + 15 + 37k,
  // the footer 12 above the bottom; below R + F + 219 the spacer is 0 and the rest runs on.
  auto column = [](double h) {
    return solveBox({h, 12, 12, 3, BoxAlign::Stretch}, {fixed(34),
                                                        fixed(34),
                                                        fixed(34),
                                                        fixed(34),
                                                        fixed(34),
                                                        fixed(34),
                                                        filler(),
                                                        fixed(1),
                                                        {35, 35, kUnbounded, 0}});
  };
  auto tall = column(600);
  EXPECT_EQ(positions(tall), (std::vector<double>{12, 49, 86, 123, 160, 197, 234, 549, 553}));
  EXPECT_DOUBLE_EQ(tall[8].pos + tall[8].size, 600 - 12);
  auto shortColumn = column(34 + 35 + 219 - 40);
  EXPECT_DOUBLE_EQ(shortColumn[6].size, 0);
  EXPECT_DOUBLE_EQ(shortColumn[8].pos, 34 + 207);

  // Page column over the content height V = max(H - 52, m + 32), padding 16, spacing 13.
  const BoxCell page300{300, 300, kUnbounded, 1}, page700{700, 700, kUnbounded, 1};
  const double v300 = std::max(548.0, reportAlong({page300}, 16, 16, 13).min);
  const double v700 = std::max(548.0, reportAlong({page700}, 16, 16, 13).min);
  EXPECT_DOUBLE_EQ(v300, 548);
  EXPECT_DOUBLE_EQ(v700, 732);
  EXPECT_DOUBLE_EQ(v700 - 548, 184);  // scroll range
  auto p300 = solveBox({v300, 16, 16, 13, BoxAlign::Stretch}, {page300});
  EXPECT_DOUBLE_EQ(p300[0].pos, 16);
  EXPECT_DOUBLE_EQ(p300[0].size, 516);
  auto p700 = solveBox({v700, 16, 16, 13, BoxAlign::Stretch}, {page700});
  EXPECT_DOUBLE_EQ(p700[0].size, 700);
  // A page whose maximum is below the room keeps its maximum, at the top.
  auto capped = solveBox({548, 16, 16, 13, BoxAlign::Stretch}, {{100, 100, 200, 1}});
  EXPECT_DOUBLE_EQ(capped[0].pos, 16);
  EXPECT_DOUBLE_EQ(capped[0].size, 200);

  // Save bar row over C = 606 with DISCARD 80 and SAVE CHANGES 120 wide: the line takes the
  // slack (C - 69 - wd - ws), and shrinks to its minimum, no further, when room is short.
  const BoxCell line{8, 400, kUnbounded, 1};
  auto bar = solveBox({606, 16, 16, 10, BoxAlign::Stretch}, {fixed(7), line, natural(80), natural(120)});
  EXPECT_EQ(positions(bar), (std::vector<double>{16, 33, 380, 470}));
  EXPECT_DOUBLE_EQ(bar[1].size, 606 - 69 - 200);
  EXPECT_DOUBLE_EQ(bar[3].pos + bar[3].size, 606 - 16);
  auto clean = solveBox({606, 16, 16, 10, BoxAlign::Stretch}, {line});
  EXPECT_DOUBLE_EQ(clean[0].pos, 16);
  EXPECT_DOUBLE_EQ(clean[0].size, 574);
  auto narrow = solveBox({150, 16, 16, 10, BoxAlign::Stretch}, {fixed(7), line, natural(80), natural(120)});
  EXPECT_DOUBLE_EQ(narrow[1].size, 8);
  EXPECT_DOUBLE_EQ(narrow[2].size, 80);
  EXPECT_GT(narrow[3].pos + narrow[3].size, 150 - 16);
}

// General page at C = 700: Wp 668, Wr 638.
TEST(BoxLayout, GeneralSettingsPageWorkedLayouts) {
  // Row 1: the text column (preferred 250) and the drop-down (at least 200) split the spare
  // 124 equally: wc = 312, the drop-down at 55 + wc and Wr - 64 - wc wide.
  auto row1 =
      solveBox({638, 9, 9, 10, BoxAlign::Stretch}, {fixed(26), {120, 250, kUnbounded, 1}, {200, 200, kUnbounded, 1}});
  EXPECT_EQ(positions(row1), (std::vector<double>{9, 45, 367}));
  EXPECT_DOUBLE_EQ(row1[1].size, 312);
  EXPECT_DOUBLE_EQ(row1[2].size, 638 - 64 - 312);
  // Too narrow: the drop-down keeps 200 and the text column its minimum; the rest runs on.
  auto tight =
      solveBox({300, 9, 9, 10, BoxAlign::Stretch}, {fixed(26), {120, 250, kUnbounded, 1}, {200, 200, kUnbounded, 1}});
  EXPECT_DOUBLE_EQ(tight[1].size, 120);
  EXPECT_DOUBLE_EQ(tight[2].size, 200);
  // Row 2: the text column takes all but the tile and the switch.
  auto row2 = solveBox({638, 9, 9, 10, BoxAlign::Stretch}, {fixed(26), {0, 180, kUnbounded, 1}, fixed(38)});
  EXPECT_EQ(positions(row2), (std::vector<double>{9, 45, 591}));
  EXPECT_DOUBLE_EQ(row2[1].size, 536);
  // Note: icon 18 at 11, the text column at 40 and Wp - 51 wide.
  auto note = solveBox({668, 11, 11, 11, BoxAlign::Stretch}, {fixed(18), {0, 300, kUnbounded, 1}});
  EXPECT_EQ(positions(note), (std::vector<double>{11, 40}));
  EXPECT_DOUBLE_EQ(note[1].size, 617);
  // Row text column: a block of T = 20 centred in the 28 px column of a 46 px row.
  auto text = solveBox({28, 0, 0, 1, BoxAlign::Center}, {natural(12), natural(7)});
  EXPECT_EQ(positions(text), (std::vector<double>{4, 17}));
  // Page stack: card Hc = 170, note Hn = 80, the page end takes the surplus of a 500 page.
  const std::vector<BoxCell> stack{fixed(170), fixed(80), filler()};
  auto placed = solveBox({500, 0, 0, 13, BoxAlign::Stretch}, stack);
  EXPECT_EQ(positions(placed), (std::vector<double>{0, 183, 276}));
  EXPECT_DOUBLE_EQ(placed[2].size, 500 - 170 - 80 - 26);
  const BoxCell report = reportAlong(stack, 0, 0, 13);
  EXPECT_DOUBLE_EQ(report.min, 170 + 80 + 26);
  EXPECT_DOUBLE_EQ(report.pref, 170 + 80 + 26);
  EXPECT_EQ(report.max, kUnbounded);
}

}  // namespace
}  // namespace qk::ui
