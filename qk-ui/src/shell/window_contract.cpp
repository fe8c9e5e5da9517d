/*
 * Turns the declaration rows of the window tables into data and compares them with a loaded QML
 * root. The same rows are expanded twice: once into compile-time checks of the QML names, once
 * into the tables that check_window_contract walks. That check derives QML names from contract
 * names, looks them up in the root's meta object and collects the mismatches instead of stopping
 * at the first.
 */
#include "shell/window_contract.h"

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>

namespace qk_ui::shell {

std::string kebab_to_camel(std::string_view kebab) {
  std::string out;
  out.reserve(kebab.size());
  bool upper = false;
  for (char c : kebab) {
    if (c == '-') {
      upper = true;
      continue;
    }
    // Only a to z are raised: after a dash, a digit or capital is copied as it is and still ends
    // the pending upper case, so "max-2x" gives "max2x". The dash itself is dropped, so "a--b"
    // gives "aB".
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

namespace {

template <class... Args>
std::vector<QMetaType> parameter_types() {
  return {QMetaType::fromType<Args>()...};
}

#define QK_PROPERTY_ROW(id, contract, qml, type) PropertyInfo{contract, QMetaType::fromType<type>()},
#define QK_CALLBACK_ROW(id, contract, qml, ...) CallbackInfo{contract, parameter_types<__VA_ARGS__>()},

// Whether `camel` is the lowerCamelCase form of `kebab` (what kebab_to_camel makes of it).
constexpr bool is_camel_form(std::string_view kebab, std::string_view camel) {
  // Repeats the steps of kebab_to_camel without building a string, so that static_assert can run
  // it; a change to one must be made in the other.
  std::size_t at = 0;
  bool upper = false;
  for (char c : kebab) {
    if (c == '-') {
      upper = true;
      continue;
    }
    const char want = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (at >= camel.size() || camel[at++] != want) return false;
    upper = false;
  }
  // Characters left over in camel mean a longer name: "pin" against "pinAge" ends at 3 of 6 and
  // fails.
  return at == camel.size();
}

// Each row's QML name is its contract name's form, so the window's typed base, which takes the
// QML names, has what the load-time check looks up by the contract names.
#define QK_NAME_CHECK(id, contract, qml, ...) \
  static_assert(is_camel_form(contract, #qml), "the QML name of \"" contract "\" is not its camel form");
// The settings rows expand through this macro name, so it has to be defined before
// QK_MAIN_WINDOW_SETTINGS is used, and anew for each kind of row.
#define QK_SETTING_PROPERTY QK_NAME_CHECK
QK_MAIN_WINDOW_PROPERTIES(QK_NAME_CHECK)
QK_MAIN_WINDOW_SETTINGS
QK_MAIN_WINDOW_CALLBACKS(QK_NAME_CHECK)
QK_SESSION_WINDOW_PROPERTIES(QK_NAME_CHECK)
QK_SESSION_WINDOW_CALLBACKS(QK_NAME_CHECK)
#undef QK_SETTING_PROPERTY
#undef QK_NAME_CHECK

}  // namespace

const ContractTable& main_window_contract() {
#define QK_SETTING_PROPERTY QK_PROPERTY_ROW
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const ContractTable TABLE{"main window",
                                   {QK_MAIN_WINDOW_PROPERTIES(QK_PROPERTY_ROW) QK_MAIN_WINDOW_SETTINGS},
                                   {QK_MAIN_WINDOW_CALLBACKS(QK_CALLBACK_ROW)}};
#undef QK_SETTING_PROPERTY
  return TABLE;
}

const ContractTable& session_window_contract() {
  static const ContractTable TABLE{"session window",
                                   {QK_SESSION_WINDOW_PROPERTIES(QK_PROPERTY_ROW)},
                                   {QK_SESSION_WINDOW_CALLBACKS(QK_CALLBACK_ROW)}};
  return TABLE;
}

#undef QK_PROPERTY_ROW
#undef QK_CALLBACK_ROW

QMetaType qml_property_type(QMetaType cpp) {
  if (cpp == QMetaType::fromType<QVariantList>() || cpp == QMetaType::fromType<QVariantMap>() ||
      cpp == QMetaType::fromType<QStringList>())
    return QMetaType::fromType<QVariant>();
  return cpp;
}

namespace {

std::string type_name(QMetaType t) { return t.isValid() ? std::string(t.name()) : std::string("nothing"); }

std::string parameter_list(const std::vector<QMetaType>& types) {
  std::string out = "(";
  for (std::size_t i = 0; i < types.size(); ++i) out += (i ? ", " : "") + type_name(types[i]);
  return out + ")";
}

}  // namespace

std::vector<std::string> check_window_contract(const QObject& root, const ContractTable& table) {
  std::vector<std::string> problems;
  const QMetaObject* mo = root.metaObject();
  const std::string where = std::string(table.window) + ": ";
  for (const auto& p : table.properties) {
    std::string name = kebab_to_camel(p.name);
    int index = mo->indexOfProperty(name.c_str());
    if (index < 0) {
      problems.push_back(where + "no property " + name + " (" + p.name + ")");
      continue;
    }
    QMetaProperty mp = mo->property(index);
    QMetaType want = qml_property_type(p.type);
    // A wrong type hides a read-only finding, since the two are tested in one chain.
    if (mp.metaType() != want)
      problems.push_back(where + "property " + name + " is " + type_name(mp.metaType()) + ", declared " +
                         type_name(want));
    else if (!mp.isWritable())
      problems.push_back(where + "property " + name + " is read-only");
  }
  for (const auto& c : table.callbacks) {
    std::string name = kebab_to_camel(c.name);
    // A signal name can occur more than once with other parameters, as overloads do, so all of
    // them are gathered and one exact match is enough.
    std::vector<std::vector<QMetaType>> found;
    for (int i = 0; i < mo->methodCount(); ++i) {
      QMetaMethod m = mo->method(i);
      if (m.methodType() != QMetaMethod::Signal || m.name() != QByteArrayView(name)) continue;
      std::vector<QMetaType> params;
      for (int k = 0; k < m.parameterCount(); ++k) params.push_back(m.parameterMetaType(k));
      found.push_back(std::move(params));
    }
    if (found.empty()) {
      problems.push_back(where + "no signal " + name + " (" + c.name + ")");
      continue;
    }
    bool match = false;
    for (const auto& params : found) match = match || params == c.parameters;
    // With several overloads the message shows only the first one found.
    if (!match)
      problems.push_back(where + "signal " + name + parameter_list(found.front()) + ", declared " + name +
                         parameter_list(c.parameters));
  }
  return problems;
}

}  // namespace qk_ui::shell
