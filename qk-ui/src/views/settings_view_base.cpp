/*
 * Keeps this view's values and the same-named properties of a linked window equal, using property
 * and signal indices instead of code per value. setLinkedWindow builds two index maps and copies
 * the window's values in; afterwards windowValueChanged carries changes in and ownValueChanged
 * carries them out, both finding the property from the index of the signal that called them. Equal
 * values are not written back, which ends the round trip.
 */
#include "settings_view_base.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QVariantList>

namespace qk::ui {

namespace {

// The index of the no-argument slot `signature` of SettingsViewBase.
QMetaMethod own_slot(const char* signature) {
  const QMetaObject& mo = SettingsViewBase::staticMetaObject;
  return mo.method(mo.indexOfSlot(signature));
}

}  // namespace

SettingsViewBase::SettingsViewBase(QQuickItem* parent) : QQuickItem(parent) {
  const QMetaObject& mo = staticMetaObject;
  const QMetaMethod slot = own_slot("ownValueChanged()");
  for (const QString& name : linkedNames()) {
    const QMetaProperty p = mo.property(mo.indexOfProperty(name.toUtf8().constData()));
    connect(this, p.notifySignal(), this, slot);
  }
}

QStringList SettingsViewBase::linkedNames() const {
  static const QStringList NAMES = {
#define QK_SETTINGS_VIEW_VALUE(name, type) QStringLiteral(#name),
      QK_SETTINGS_VIEW_VALUES
#undef QK_SETTINGS_VIEW_VALUE
  };
  return NAMES;
}

void SettingsViewBase::setLinkedWindow(QObject* window) {
  if (window == window_) return;
  if (window_) disconnect(window_, nullptr, this, nullptr);
  window_ = window;
  // The indices hold only for the former window's meta object, so they go before new ones are
  // entered.
  toWindow_.clear();
  fromWindow_.clear();
  if (window) {
    const QMetaObject& own = *metaObject();
    const QMetaObject& other = *window->metaObject();
    const QMetaMethod slot = own_slot("windowValueChanged()");
    for (const QString& name : linkedNames()) {
      const QByteArray utf8 = name.toUtf8();
      const int mine = own.indexOfProperty(utf8.constData());
      const int theirs = other.indexOfProperty(utf8.constData());
      if (theirs < 0) continue;
      const QMetaProperty p = other.property(theirs);
      toWindow_.insert(mine, theirs);
      // Without a notify signal the value is still copied in once and written out on change, but
      // later changes in the window are not followed.
      if (p.hasNotifySignal()) {
        fromWindow_.insert(p.notifySignalIndex(), mine);
        connect(window, p.notifySignal(), this, slot);
      }
    }
    // The window's values come in; none of this view's goes out.
    for (auto it = toWindow_.cbegin(); it != toWindow_.cend(); ++it)
      own.property(it.key()).write(this, other.property(it.value()).read(window));
  }
  Q_EMIT linkedWindowChanged();
}

void SettingsViewBase::windowValueChanged() {
  QObject* from = sender();
  if (!from || from != window_) return;
  auto it = fromWindow_.constFind(senderSignalIndex());
  if (it == fromWindow_.cend()) return;
  const int mine = *it;
  const QMetaProperty own = metaObject()->property(mine);
  own.write(this, window_->metaObject()->property(toWindow_.value(mine)).read(window_));
}

void SettingsViewBase::ownValueChanged() {
  if (!window_) return;
  // One slot serves all linked values and tells them apart by this index, so it must be reached
  // through a signal, not called directly.
  const int signal = senderSignalIndex();
  const QMetaObject& mo = *metaObject();
  for (auto it = toWindow_.cbegin(); it != toWindow_.cend(); ++it) {
    const QMetaProperty own = mo.property(it.key());
    if (own.notifySignalIndex() != signal) continue;
    const QVariant value = own.read(this);
    const QMetaProperty theirs = window_->metaObject()->property(it.value());
    // When the change came from the window, both sides already agree here and nothing is written.
    if (theirs.read(window_) != value) theirs.write(window_, value);
    return;
  }
}

void SettingsViewBase::emitFileSettings() {
  // Emitting settingsDirtyChanged runs ownValueChanged at once, so a linked window with that
  // property has the flag before the file values go out.
  if (!settingsDirty_) {
    settingsDirty_ = true;
    Q_EMIT settingsDirtyChanged();
  }
  const QVariantList types = {fileAllowPdf_, fileAllowDocx_, fileAllowXlsx_, fileAllowPng_,
                              fileAllowJpg_, fileAllowZip_,  fileAllowExe_,  fileAllowAll_};
  Q_EMIT fileSettingsChanged(fileTransferEnabled_, fileMaxSizeIndex_, QVariant(types));
}

}  // namespace qk::ui
