// The QML files keep their colours in Theme and their icon glyphs in Glyphs: a literal colour
// elsewhere escapes the palette, and a glyph outside Glyphs escapes the check that every glyph
// draws in the icon font. Every glyph Glyphs declares is in its `all` list, which that check
// walks. No file keeps a line from the QML lint.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

QStringList qml_files() {
  QStringList files;
  QDirIterator it(QStringLiteral(QK_UI_SOURCE_DIR "/ui"), {QStringLiteral("*.qml")}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) files << it.next();
  files.sort();
  return files;
}

QString read(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

TEST(HouseStyle, ColoursLiveInThemeAndGlyphsInGlyphs) {
  const QStringList files = qml_files();
  ASSERT_GT(files.size(), 20);
  const QRegularExpression colour(QStringLiteral("\"#[0-9a-fA-F]{3,8}\""));
  // The icon font's glyphs sit in the private-use area, written as escapes or as characters.
  const QRegularExpression glyph(QStringLiteral("\\\\u[eEfF][0-9a-fA-F]{3}|[\\x{e000}-\\x{f8ff}]"));
  for (const QString& path : files) {
    const QString text = read(path);
    const QString name = path.section(QLatin1Char('/'), -1);
    if (name != QLatin1String("Theme.qml")) {
      EXPECT_FALSE(colour.match(text).hasMatch())
          << path.toStdString() << ": " << colour.match(text).captured().toStdString();
    }
    if (name != QLatin1String("Glyphs.qml")) {
      EXPECT_FALSE(glyph.match(text).hasMatch())
          << path.toStdString() << ": " << glyph.match(text).captured().toStdString();
    }
  }
}

TEST(HouseStyle, EveryGlyphIsInTheListTheFontCheckWalks) {
  const QString text = read(QStringLiteral(QK_UI_SOURCE_DIR "/ui/Glyphs.qml"));
  ASSERT_FALSE(text.isEmpty());
  const QRegularExpression decl(QStringLiteral("readonly property string (\\w+):"));
  const int list_at = text.indexOf(QStringLiteral("property var all:"));
  ASSERT_GT(list_at, 0);
  const QString list = text.mid(list_at);
  int count = 0;
  for (auto it = decl.globalMatch(text); it.hasNext(); ++count) {
    const QString name = it.next().captured(1);
    EXPECT_TRUE(list.contains(QRegularExpression(QStringLiteral("\\b%1\\b").arg(name)))) << name.toStdString();
  }
  EXPECT_GT(count, 20);
}

// Where Qt 6.4's lint stops following a binding or a function. Its type analysis has no step
// for some instructions, and at the first of them it silently checks nothing from there on (the
// note "Instruction ... not implemented" shows only among the compiler's notes, which the lint's
// levels keep off). They are a `for … in` or `for … of` loop (GetIterator), with or without a
// declaration in its head, a regular expression literal (MoveRegExp), wherever either stands,
// and the temporal dead zone of a `let` or `const` (DeadTemporalZone) when the declaration
// - stands inside a block: a binding or handler written as a block, the braces of an if, a loop
//   or a switch, or a for head;
// - stands at the top of a function and is named inside a block or a for statement of that
//   function (the lint stops where it reads the value there; the rule takes any naming).
// At the top of a function and named outside blocks only, they are checked like `var`. A for
// loop is over keys or values when `in` or `of` stands in its head before the first `;`. Comments
// and strings are skipped and a `/` after an operand is a division; a brace is a function's body
// after a parameter list or `=>`, a block after `)`, `else`, `do`, `try`, `finally` or the end of
// a statement, anything else (a QML object, an object literal, a binding's braces, which are a
// block all the same to the rule) is no function body. Each finding reads "line N: what".
std::vector<std::string> where_the_lint_stops(std::string_view text) {
  struct Scope {
    char kind;  // 'f' function body, 'b' block, 'h' for head, 's' for body without braces,
                // 'o' other braces, 'p' parentheses or brackets
    std::set<std::string, std::less<>> names = {};  // a function body's own let and const
    bool body_started = false;                      // 's': its statement has begun
    bool past_init = false;                         // 'h': its first clause has ended
  };
  const auto one_of = [](std::string_view token, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), token) != set.end();
  };
  const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };

  std::vector<std::string> found;
  std::vector<Scope> stack{{'o'}};
  std::string prev;  // the token before
  int line = 1;
  bool line_break = false;       // between prev and this token
  bool want_params = false;      // after `function`: the next `(` opens its parameters
  size_t params_depth = 0;       // the stack's size inside those parameters
  bool body_next = false;        // the next `{` is a function's body
  bool for_head_next = false;    // after `for`
  bool for_body_next = false;    // after a for head
  size_t declaration_depth = 0;  // the stack's size in a let or const statement (0: none)
  bool name_next = false;        // its next word is a declared name
  const auto note = [&](const std::string& what) { found.push_back("line " + std::to_string(line) + ": " + what); };
  const auto end_declaration = [&] {
    if (declaration_depth == stack.size()) declaration_depth = 0, name_next = false;
  };
  const auto end_for_bodies = [&] {
    while (stack.back().kind == 's' && stack.back().body_started) stack.pop_back();
  };

  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line, ++i, line_break = true;
      end_declaration();
      end_for_bodies();
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (text.substr(i, 2) == "//") {
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (text.substr(i, 2) == "/*") {
      const size_t end = std::min(text.find("*/", i + 2), text.size());
      line += static_cast<int>(std::count(text.begin() + i, text.begin() + end, '\n'));
      i = end + 2;
      continue;
    }
    const bool statement_start =
        one_of(prev, {")", "else", "do", "try", "finally", ";", "{", "}"}) ||
        (line_break && !one_of(prev, {"", ",", "(", "[", "{", "?", ":", "=", "&", "|", "+", "-"}));
    line_break = false;
    if (prev == "=>" && c != '{') body_next = false;  // an arrow function with an expression
    if (stack.back().kind == 's') stack.back().body_started = true;
    if (for_body_next) {
      for_body_next = false;
      if (c != '{') stack.push_back({'s', {}, true});
    }

    if (c == '"' || c == '\'' || c == '`') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c) {
        if (text[j] == '\n') ++line;
        j += text[j] == '\\' ? 2 : 1;
      }
      i = j + 1;
      prev = "\"\"";
      continue;
    }
    if (c == '/' &&
        one_of(prev, {"", "(", ",", "=", ":", "[", "!", "&", "|", "?", "{", "}", ";", "return", "typeof", "=>"})) {
      size_t j = i + 1;
      for (bool in_class = false; j < text.size() && text[j] != '\n' && (text[j] != '/' || in_class); ++j) {
        if (text[j] == '\\')
          ++j;
        else if (text[j] == '[')
          in_class = true;
        else if (text[j] == ']')
          in_class = false;
      }
      if (j < text.size() && text[j] == '/') note("regular expression literal");
      for (++j; j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]));) ++j;
      i = j;
      prev = "/re/";
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < text.size() && (word_char(text[i]) || text[i] == '.')) ++i;
      prev = "0";
      continue;
    }
    if (word_char(c)) {
      size_t j = i;
      while (j < text.size() && word_char(text[j])) ++j;
      const std::string word(text.substr(i, j - i));
      i = j;
      if (word == "function") {
        want_params = true;
      } else if (word == "for") {
        for_head_next = true;
      } else if (word == "let" || word == "const") {
        if (stack.back().kind != 'f') {
          note(word + " inside a block");
        } else {
          declaration_depth = stack.size();
          name_next = true;
        }
      } else if (stack.back().kind == 'h' && !stack.back().past_init &&
                 (word == "in" || (word == "of" && (prev == "]" || prev == "}" ||
                                                    (word_char(prev[0]) && !one_of(prev, {"var", "let", "const"})))))) {
        note("for-" + word + " loop");
      } else if (prev != ".") {
        const size_t after = text.find_first_not_of(" \t", i);
        const bool object_key = stack.back().kind == 'o' && after != std::string_view::npos && text[after] == ':' &&
                                text.substr(after, 2) != "::";
        if (name_next && declaration_depth == stack.size()) {
          stack.back().names.insert(word);
          name_next = false;
        } else if (!object_key) {
          bool in_block = false;
          for (auto s = stack.rbegin(); s != stack.rend(); ++s) {
            if (s->kind == 'f') {
              if (in_block && s->names.count(word) != 0) note(word + " named inside a block");
              break;
            }
            in_block = in_block || s->kind == 'b' || s->kind == 'h' || s->kind == 's';
          }
        }
      }
      prev = word;
      continue;
    }
    if (text.substr(i, 2) == "=>") {
      body_next = true;
      i += 2;
      prev = "=>";
      continue;
    }
    switch (c) {
      case '(':
        stack.push_back({for_head_next ? 'h' : 'p'});
        for_head_next = false;
        if (want_params) params_depth = stack.size(), want_params = false;
        break;
      case '[':
        stack.push_back({'p'});
        break;
      case ')':
      case ']': {
        end_for_bodies();
        const char kind = stack.back().kind;
        if (stack.size() == params_depth) body_next = true, params_depth = 0;
        if (stack.size() > 1) stack.pop_back();
        for_body_next = kind == 'h';
        break;
      }
      case '{': {
        const char top = stack.back().kind;
        const bool block = (top == 'f' || top == 'b' || top == 's') && statement_start;
        stack.push_back({body_next ? 'f' : block ? 'b' : 'o'});
        body_next = false;
        break;
      }
      case '}':
        end_declaration();
        while (stack.back().kind == 's') stack.pop_back();
        if (stack.size() > 1) stack.pop_back();
        break;
      case ';':
        end_declaration();
        if (stack.back().kind == 'h') stack.back().past_init = true;
        if (stack.back().kind == 's') {
          stack.pop_back();
          end_for_bodies();
        }
        break;
      case ',':
        if (declaration_depth == stack.size()) name_next = true;
        break;
      default:
        break;
    }
    prev = std::string(1, c);
    ++i;
  }
  return found;
}

// The lint sees every line: no file turns one of its checks off; a file whose components are
// bound to it (`pragma ComponentBehavior: Bound`, under which the lint sees the file's ids inside
// them) gives its Loaders their parts by file name, as Qt 6.4's Loader cannot create a bound
// component ("Cannot instantiate bound component outside its creation context") and would stay
// empty; and nothing stands where the lint stops following the code (above).
TEST(HouseStyle, TheLintSeesEveryLine) {
  const QStringList files = qml_files();
  ASSERT_GT(files.size(), 20);
  for (const QString& path : files) {
    const QString text = read(path);
    EXPECT_FALSE(text.contains(QLatin1String("qmllint disable"))) << path.toStdString();
    if (text.contains(QLatin1String("pragma ComponentBehavior: Bound"))) {
      EXPECT_FALSE(text.contains(QLatin1String("sourceComponent"))) << path.toStdString();
    }
    for (const std::string& finding : where_the_lint_stops(text.toStdString())) {
      const char* instead = finding.find("for-in") != std::string::npos               ? "count through Object.keys(…)"
                            : finding.find("for-of") != std::string::npos             ? "count through indices"
                            : finding.find("regular expression") != std::string::npos ? "make it with new RegExp"
                                                                                      : "use var";
      ADD_FAILURE() << path.toStdString() << ", " << finding << ": the lint checks nothing from there on (" << instead
                    << ")";
    }
  }
}

// Each case was held against Qt 6.4's lint with its compiler notes on: it stops following the
// binding or function at each finding, and nowhere in the cases without one.
TEST(HouseStyle, TheDeclarationRuleFindsWhereTheLintStops) {
  struct Case {
    const char* qml;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      // Declared inside a block.
      {"property int b: { const q = 1; return q + root.width }", {"line 1: const inside a block"}},
      {"onXChanged: {\n    let c = 1\n    console.log(c)\n}", {"line 2: let inside a block"}},
      {"function f() { if (a) { const v = 1; return v } return 0 }", {"line 1: const inside a block"}},
      {"function f() { var s = 0; for (let i = 0; i < 3; ++i) s += i; return s }", {"line 1: let inside a block"}},
      {"function f() { var s = 0; for (const p of ps) s += p; return s }",
       {"line 1: const inside a block", "line 1: for-of loop"}},
      {"function f() { switch (a) { case 1: const k = 2; return k } return 0 }", {"line 1: const inside a block"}},
      {"function f() { { let k = 1 } return 0 }", {"line 1: let inside a block"}},
      // Declared at the top of a function, named inside a block or a for statement.
      {"function f() {\n    const n = 3\n    for (var i = 0; i < n; ++i) root.x = i\n}",
       {"line 3: n named inside a block"}},
      {"function f() {\n    const n = 3\n    for (var i = 0; i < 5; ++i)\n        root.x = n\n}",
       {"line 4: n named inside a block"}},
      {"function f() { let n = 3; if (root.x > 1) { root.y = n } }", {"line 1: n named inside a block"}},
      {"function f() { let n = 3; do { --n } while (n > 0) }", {"line 1: n named inside a block"}},
      // A loop over keys or values, with or without a declaration in its head.
      {"function f() { var t = 0; for (var k in o) t += 1; return t }", {"line 1: for-in loop"}},
      {"function f() {\n    var k\n    for (k in o)\n        root.x = 1\n}", {"line 3: for-in loop"}},
      {"function f() { var t = 0; for (var p of ps) { t += p } return t }", {"line 1: for-of loop"}},
      {"function f() { var t = 0; for (var [a, b] of ps) t += 1; return t }", {"line 1: for-of loop"}},
      // A regular expression literal, in a binding, a handler or a function.
      {"property bool m: /^a+$/i.test(root.s)", {"line 1: regular expression literal"}},
      {"onClicked: { root.enabled = root.s.length > 0 && /\\d/.test(root.s) }", {"line 1: regular expression literal"}},
      {"function f() { return root.s.replace(/a\\/b/g, \"\") }", {"line 1: regular expression literal"}},
      {"function f(t) { const parts = t.split(/[{;]/); return parts.filter(p => p !== \"let\") }",
       {"line 1: regular expression literal"}},
      // Checked to the end.
      {"function f() { const x = root.width; return x }", {}},
      {"function f() { let n = 3; while (n > 0) --n; if (n === 0) n = 1; return n }", {}},
      {"function f() {\n    const n = 3\n    for (var i = 0; i < 5; ++i) root.x = i\n    return n\n}", {}},
      {"function f() { var s = 0; for (var i = 0; i < 3; ++i) { var y = i; s += y } return s }", {}},
      {"function f() { const n = 1; var d = new Array(); if (a) { root.n = 2; d.push({ n: 0 }) } return { n: n } }",
       {}},
      {"function f() { var t = 0; for (var i = 0; \"a\" in o && i < 2; ++i) t += 1; return t }", {}},
      {"function f() { var t = 0; for (var of = 0; of < 2; ++of) t += of; return t }", {}},
      {"function f() { var r = new RegExp(\"^a+$\", \"i\"); return r.test(\"/a/\") ? (root.width + 1) / 2 / 3 : 0 }",
       {}},
      {"onPressed: (mouse) => { const x = mouse.x; root.x = x }", {}},
      {"property string s: \"let it be\" // const and let in a comment", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(where_the_lint_stops(c.qml), c.found) << c.qml;
  }
}

}  // namespace
