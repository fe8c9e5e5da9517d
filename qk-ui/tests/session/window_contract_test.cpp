// The window contract against the real QML windows: every declared property exists on the
// window's root with the declared type and every declared callback is a signal with the
// declared parameters. A declaration QML does not follow (a type changed, a name misspelt on
// either side) fails here. The checker and the callback binding are also tested on a small
// QML object that breaks the contract in each way it can.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <memory>
#include <string>
#include <vector>

#include "qk_ui/ui_assets.h"
#include "shell/qml_window.h"
#include "shell/window_callbacks.h"
#include "shell/window_contract.h"

namespace qk_ui::shell {
namespace {

struct Loaded {
  std::unique_ptr<QObject> object;
  std::string error;
};

Loaded load(QQmlEngine& engine, const QUrl& url) {
  QQmlComponent c(&engine, url);
  Loaded l{std::unique_ptr<QObject>(c.create()), {}};
  if (!l.object) l.error = c.errorString().toStdString();
  return l;
}

Loaded load_text(QQmlEngine& engine, const char* qml) {
  QQmlComponent c(&engine);
  c.setData(QByteArray(qml), QUrl());
  Loaded l{std::unique_ptr<QObject>(c.create()), {}};
  if (!l.object) l.error = c.errorString().toStdString();
  return l;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(WindowContract, BothRealWindowsMatchTheirDeclarations) {
  QQmlEngine engine;
  qk::ui::prepareEngine(engine);
  struct Case {
    const char* url;
    const ContractTable& table;
  };
  for (const Case& c : {Case{"qrc:/Quelmark/Ui/MainWindow.qml", main_window_contract()},
                        Case{"qrc:/qt/qml/Quelmark/Shell/SessionWindow.qml", session_window_contract()}}) {
    Loaded w = load(engine, QUrl(QString::fromUtf8(c.url)));
    ASSERT_TRUE(w.object) << c.url << ": " << w.error;
    EXPECT_FALSE(c.table.properties.empty());
    EXPECT_FALSE(c.table.callbacks.empty());
    auto problems = check_window_contract(*w.object, c.table);
    EXPECT_TRUE(problems.empty()) << joined(problems);
  }
}

TEST(WindowContract, EveryKindOfMismatchIsNamed) {
  QQmlEngine engine;
  Loaded w = load_text(engine, R"(
    import QtQml
    QtObject {
      property int inSession: 0
      property real pinAge: 0
      property var liveSessions: []
      readonly property string pin: ""
      signal connect(int pin)
      signal copyPin()
    })");
  ASSERT_TRUE(w.object) << w.error;
  ContractTable table{
      "test window",
      {{"in-session", QMetaType::fromType<bool>()},
       {"pin-age", QMetaType::fromType<double>()},
       {"live-sessions", QMetaType::fromType<QVariantList>()},
       {"pin", QMetaType::fromType<QString>()},
       {"reri-name", QMetaType::fromType<QString>()}},
      {{"connect", {QMetaType::fromType<QString>()}}, {"copy-pin", {}}, {"end-session", {QMetaType::fromType<int>()}}}};
  EXPECT_EQ(check_window_contract(*w.object, table),
            (std::vector<std::string>{"test window: property inSession is int, declared bool",
                                      "test window: property pin is read-only",
                                      "test window: no property reriName (reri-name)",
                                      "test window: signal connect(int), declared connect(QString)",
                                      "test window: no signal endSession (end-session)"}));
}

TEST(WindowContract, CallbacksArriveTypedAndAMismatchBindsNothing) {
  QQmlEngine engine;
  Loaded w = load_text(engine, R"(
    import QtQml
    QtObject {
      signal connect(string pin)
      signal answerConsent(bool allow, bool allowControl)
      signal fileSettingsChanged(bool enabled, int maxSizeIndex, var types)
      signal endSession(string index)
      function emitAll() {
        connect("4821 0937")
        answerConsent(true, false)
        fileSettingsChanged(true, 2, [true, false])
        endSession("0")
      }
    })");
  ASSERT_TRUE(w.object) << w.error;
  QObject context;
  std::vector<std::string> seen;
  EXPECT_TRUE(bind_callback(w.object.get(), main_win::connect, &context,
                            [&](const QString& pin) { seen.push_back("connect " + pin.toStdString()); }));
  EXPECT_TRUE(bind_callback(w.object.get(), main_win::answer_consent, &context, [&](bool allow, bool control) {
    seen.push_back(std::string("answer ") + (allow ? "allow" : "deny") + (control ? " control" : " view"));
  }));
  EXPECT_TRUE(bind_callback(w.object.get(), main_win::file_settings_changed, &context,
                            [&](bool enabled, int size, const QVariant& types) {
                              QVariant v = types;
                              if (v.userType() == qMetaTypeId<QJSValue>()) v = v.value<QJSValue>().toVariant();
                              seen.push_back("files " + std::to_string(enabled) + " " + std::to_string(size) + " " +
                                             std::to_string(v.toList().size()));
                            }));
  // Declared with an int: the string signal is not bound, so no argument is misread.
  EXPECT_FALSE(bind_callback(w.object.get(), main_win::end_session, &context, [&](int) { seen.push_back("end"); }));
  EXPECT_FALSE(bind_callback(w.object.get(), main_win::copy_pin, &context, [&] { seen.push_back("copy"); }));
  QMetaObject::invokeMethod(w.object.get(), "emitAll");
  EXPECT_EQ(seen, (std::vector<std::string>{"connect 4821 0937", "answer allow view", "files 1 2 2"}));

  // The binding ends with its context.
  seen.clear();
  {
    QObject shorter;
    ASSERT_TRUE(
        bind_callback(w.object.get(), main_win::connect, &shorter, [&](const QString&) { seen.push_back("late"); }));
  }
  QMetaObject::invokeMethod(w.object.get(), "emitAll");
  EXPECT_EQ(seen, (std::vector<std::string>{"connect 4821 0937", "answer allow view", "files 1 2 2"}));
}

TEST(WindowContract, TheQmlWindowWritesAndReadsThroughTheDeclarations) {
  QQmlEngine engine;
  qk::ui::prepareEngine(engine);
  Loaded w = load(engine, QUrl(QStringLiteral("qrc:/Quelmark/Ui/MainWindow.qml")));
  ASSERT_TRUE(w.object) << w.error;
  QmlMainWindow main(qobject_cast<QQuickWindow*>(w.object.get()));
  main.set(main_win::banner_text, "Connection lost.");
  main.set(main_win::pin_age, 1);  // a number widens to the declared real
  main.set(main_win::live_sessions, QVariantList{QVariantMap{{"peerId", QStringLiteral("471 928 530")}}});
  EXPECT_EQ(w.object->property("bannerText").toString(), "Connection lost.");
  EXPECT_EQ(main.get(main_win::pin_age), 1.0);
  // QML hands lists back as its own values; the window gives them back as plain lists.
  ASSERT_EQ(main.get(main_win::live_sessions).size(), 1);
  EXPECT_EQ(main.get(main_win::live_sessions).front().toMap().value("peerId").toString(), "471 928 530");
}

// The main window's root is a plain QQuickWindow subclass, not QML's own Window: like that one it
// shows itself only once the whole window is made, so `visible: true` in QML never shows a
// window whose content is half made.
TEST(WindowContract, TheMainWindowShownFromQmlAppearsOnlyOnceComplete) {
  QQmlEngine engine;
  qk::ui::prepareEngine(engine);
  QQmlComponent c(&engine, QUrl(QStringLiteral("qrc:/Quelmark/Ui/MainWindow.qml")));
  std::unique_ptr<QObject> object(c.beginCreate(engine.rootContext()));
  ASSERT_TRUE(object) << c.errorString().toStdString();
  auto* window = qobject_cast<QQuickWindow*>(object.get());
  ASSERT_TRUE(window);
  ASSERT_TRUE(object->setProperty("visible", true));
  EXPECT_FALSE(window->isVisible());
  c.completeCreate();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(object->property("visible").toBool());
  // Once made, the property shows and hides it at once.
  ASSERT_TRUE(object->setProperty("visible", false));
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace qk_ui::shell
