#pragma once
// The typed base of the account view (AccountView.qml): what its screens read through their
// `view` — the view's mirrors of the main window's account values, which the view binds, and
// the texts typed into its forms, which go with the view — and the view's callbacks. Runs on
// the UI thread only.
#include <QtQml/qqmlregistration.h>
#include <QQuickItem>
#include <QString>
#include <QVariant>

namespace qk::ui {

// The view's values: name and type.
#define QK_ACCOUNT_VIEW_VALUES(V)  \
  V(accountAwaitingApproval, bool) \
  V(accountShowCreate, bool)       \
  V(totpEnrolling, bool)           \
  V(totpUnattended, bool)          \
  V(signedIn, bool)                \
  V(accountMessage, QString)       \
  V(totpSecret, QString)           \
  V(totpUri, QString)              \
  V(accountName, QString)          \
  V(savedConnections, QVariant)    \
  V(enrolCode, QString)            \
  V(createUsername, QString)       \
  V(createPassword, QString)       \
  V(signInUsername, QString)       \
  V(signInPassword, QString)       \
  V(signInCode, QString)

class AccountViewBase : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

#define QK_ACCOUNT_VIEW_VALUE(name, type) Q_PROPERTY(type name MEMBER name##_ NOTIFY name##Changed)
  QK_ACCOUNT_VIEW_VALUES(QK_ACCOUNT_VIEW_VALUE)
#undef QK_ACCOUNT_VIEW_VALUE

 public:
  explicit AccountViewBase(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

 Q_SIGNALS:
#define QK_ACCOUNT_VIEW_VALUE(name, type) void name##Changed();
  QK_ACCOUNT_VIEW_VALUES(QK_ACCOUNT_VIEW_VALUE)
#undef QK_ACCOUNT_VIEW_VALUE

  // The view's callbacks, which AccountView.qml passes on to the window.
  void clearEnrolment();
  void closeAccount();
  void copyText(const QString& text);
  void createAccount(const QString& username, const QString& password);
  void signIn(const QString& username, const QString& password, const QString& code);
  void signOut();
  void showCreateAccount();
  void backToSignIn();
  void verifyTotp(const QString& code);
  void finishUnattended();

 private:
#define QK_ACCOUNT_VIEW_VALUE(name, type) type name##_{};
  QK_ACCOUNT_VIEW_VALUES(QK_ACCOUNT_VIEW_VALUE)
#undef QK_ACCOUNT_VIEW_VALUE
};

}  // namespace qk::ui
