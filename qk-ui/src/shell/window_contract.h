// The contract between the shell and its two windows: every property and callback of the main
// and session windows, declared once with its contract name (kebab-case) and its type.
//
// The shell writes and reads window properties only through these declarations, so a misspelt
// name or a value of the wrong type does not compile, and a main-window property cannot be set
// on the session window. In QML each name is its lowerCamelCase form ("in-session" is
// `inSession`, callback "end-session" is the signal `endSession`); `check_window_contract`
// compares the loaded QML roots with the declarations. The rows themselves are in
// window/window_tables.h, which the main window's QML base (MainWindowBase) follows too.
//
// Value types and the QML types they stand for: bool (bool), int (int), double (real),
// QString (string), QImage (image), QVariantList, QVariantMap and QStringList (var).
#pragma once

#include <QImage>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "window/window_tables.h"

namespace qk_ui::shell {

// The two windows, as tags of their declarations.
struct MainWindowContract {};
struct SessionWindowContract {};

template <class Window, class T>
struct Property {
  using window = Window;
  using type = T;
  const char* name;  // contract name
};

template <class Window, class... Args>
struct Callback {
  using window = Window;
  const char* name;  // contract name
};

#define QK_CONTRACT_PROPERTY(window, id, contract, type) inline constexpr Property<window, type> id{contract};
#define QK_CONTRACT_CALLBACK(window, id, contract, ...) \
  inline constexpr Callback<window __VA_OPT__(, ) __VA_ARGS__> id{contract};

namespace main_win {
#define QK_P(id, contract, qml, type) QK_CONTRACT_PROPERTY(MainWindowContract, id, contract, type)
#define QK_C(id, contract, qml, ...) QK_CONTRACT_CALLBACK(MainWindowContract, id, contract __VA_OPT__(, ) __VA_ARGS__)
QK_MAIN_WINDOW_PROPERTIES(QK_P)
#define QK_SETTING_PROPERTY QK_P
QK_MAIN_WINDOW_SETTINGS
#undef QK_SETTING_PROPERTY
QK_MAIN_WINDOW_CALLBACKS(QK_C)
#undef QK_P
#undef QK_C
// The file-type switches of the file-transfer page, in the order the policy lists them.
inline constexpr std::array<Property<MainWindowContract, bool>, 8> file_allow = {
    file_allow_pdf, file_allow_docx, file_allow_xlsx, file_allow_png,
    file_allow_jpg, file_allow_zip,  file_allow_exe,  file_allow_all};
}  // namespace main_win

namespace session_win {
#define QK_P(id, contract, qml, type) QK_CONTRACT_PROPERTY(SessionWindowContract, id, contract, type)
#define QK_C(id, contract, qml, ...) \
  QK_CONTRACT_CALLBACK(SessionWindowContract, id, contract __VA_OPT__(, ) __VA_ARGS__)
QK_SESSION_WINDOW_PROPERTIES(QK_P)
QK_SESSION_WINDOW_CALLBACKS(QK_C)
#undef QK_P
#undef QK_C
}  // namespace session_win

#undef QK_CONTRACT_PROPERTY
#undef QK_CONTRACT_CALLBACK

// ---- the declarations as data, for the load-time check ---------------------------------
struct PropertyInfo {
  const char* name;
  QMetaType type;  // the value type in C++
};

struct CallbackInfo {
  const char* name;
  std::vector<QMetaType> parameters;
};

struct ContractTable {
  const char* window;  // "main window", "session window"
  std::vector<PropertyInfo> properties;
  std::vector<CallbackInfo> callbacks;
};

const ContractTable& main_window_contract();
const ContractTable& session_window_contract();

// The metatype the QML property of a value type has: lists and records are QML `var`.
QMetaType qml_property_type(QMetaType cpp);

// Every way `root` differs from `table`, one line each ("main window: property inSession is
// int, declared bool"); empty when they match.
std::vector<std::string> check_window_contract(const QObject& root, const ContractTable& table);

// "in-session" -> "inSession".
std::string kebab_to_camel(std::string_view kebab);

}  // namespace qk_ui::shell
